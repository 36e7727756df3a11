// The radio devices window against the simulated device in its service mode, in simulated
// time, with the main window that owns the current card and the radio devices store; and
// the main window's two service buttons.
#include "ctrlForm/ctrlForm.h"
#include "devsim/device_model.h"
#include "devsim/service_mode.h"
#include "link/checksums.h"
#include "link/sim_cable_driver.h"
#include "main/card_store.h"
#include "main/main.h"
#include "main/messages.h"
#include "prog/prog.h"
#include "radio/radio.h"
#include "tests/support/served_device.h"
#include "tests/support/service_cable.h"
#include "tests/support/test_support.h"
#include "tests/support/window_checks.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHideEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <QShowEvent>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest/qtestspontaneevent.h>
#include <functional>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

using namespace k7t;

// Lets gtest print QString values in failure messages, as quoted UTF-8 text, instead of as raw
// bytes.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

constexpr int kCardCode = 1234; // D2 04 00 00 on the wire
const QString kFile = QStringLiteral("RadioSensors.K7T");
// The caption that every warning box of the radio window is expected to carry, checked against the
// shown messages.
const QString kAttention = QStringLiteral("Внимание");

// A 120-byte table with the given slots set (slot, code, type); code bytes least significant first.
struct SlotSpec {
    int slot;
    uint32_t code;
    uint8_t type;
};
// Each slot takes 5 bytes at slot * 5: four code bytes, then the type byte. For example, {5,
// 0xDDCCBBAA, 9} puts AA BB CC DD at bytes 25 to 28 and 9 at byte 29, which the grid shows as "AA
// BB CC DD " in row 6. Slots left out stay zero, which reads as "Не установлен".
QByteArray tableOf(std::initializer_list<SlotSpec> slots)
{
    QByteArray t(kRadioTableSize, '\0');
    for (const SlotSpec& s : slots) {
        for (int i = 0; i < 4; ++i)
            t[s.slot * 5 + i] = char((s.code >> (8 * i)) & 0xFF);
        t[s.slot * 5 + 4] = char(s.type);
    }
    return t;
}

// Appends the CRC16 of bytes, low byte first and then high byte. So for a 120-byte payload the
// check sits at indices 120 and 121, and index 121 is its high byte.
QByteArray withCrc(const QByteArray& bytes)
{
    const uint16_t crc = crc16(reinterpret_cast<const uint8_t*>(bytes.constData()), int(bytes.size()));
    return bytes + QByteArray(1, char(crc & 0xFF)) + QByteArray(1, char(crc >> 8));
}

// A command packet as the device takes it: the bytes given and their check byte, in hexadecimal.
QByteArray cmd(const char* hex)
{
    // The result is upper-case hex text, the same form that cable->commands() records. For the
    // table read, the hex log below expects 51 11 D2 04 00 00 followed by C8 as its check byte.
    const QByteArray bytes = QByteArray::fromHex(hex);
    const uint8_t check = negSum8(reinterpret_cast<const uint8_t*>(bytes.constData()), int(bytes.size()));
    return (bytes + char(check)).toHex().toUpper();
}

// A whole radio devices file whose table for card slot 0 is table.
QByteArray fileWith(const QByteArray& table, int size = int(kRadioFileSize))
{
    // Zero-filled, so every card slot other than 0 has an empty table. The copy is capped at size,
    // so a file made shorter than a table still gets a valid prefix.
    QByteArray file(size, '\0');
    std::memcpy(file.data(), table.constData(), std::size_t(std::min<qsizetype>(table.size(), size)));
    return file;
}

// Each test runs in its own temporary folder, with message boxes answered by script and the device
// reached through a simulated service cable. Both windows are created lazily by open() or
// startMain(), so a test can first arrange files or device state.
class RadioForm : public ::testing::Test {
protected:
    // Card slot 0 carries the same code as the device, so reads for the first card pass the code
    // check. Card slot 1 (code 777) gives a second card with data for the store tests.
    RadioForm()
    {
        CardDatabase db;
        db.slot(0) = test::fullCard(kCardCode); // radio support on
        db.slot(1) = test::fullCard(777);
        db.save();
        cable->device.service().setDeviceCode(kCardCode);
    }
    ~RadioForm() override
    {
        // The cable is released before the window is destroyed, so the window's link thread, which
        // runs on the simulated clock, can end while the window is torn down.
        cable->release();
        form.reset();
    }

    // A new device, main window and radio window, as at a new start of the program (the
    // link threads of the old ones can only end once their clock runs freely).
    void restart()
    {
        // The order matters: release first so the old link threads can finish, then destroy the
        // radio window before the main window it was given, and only then drop the cable whose
        // clock they used.
        cable->release();
        form.reset();
        form1.reset();
        cable.reset();
        // The new device gets the card's code again, because each fresh ServiceCable starts with
        // its own device.
        cable = std::make_unique<test::ServiceCable>();
        cable->device.service().setDeviceCode(kCardCode);
    }

    // Making the main window loads the card database and the radio devices file, so tests that
    // prepare a file must do that before this call.
    void startMain() { form1 = std::make_unique<TForm1>(); }
    // Shows the window as the main window does; its timer is then driven by the test.
    void open()
    {
        // Windows are reused once made, so a test can hide and show the same radio window again
        // and keep its stored state.
        if (!form1)
            startMain();
        if (!form)
            form = std::make_unique<TRadioForm>(form1.get(), nullptr, cable->clock);
        form->show();
        // The window's own timer is stopped so that no real-time ticks interleave with the
        // simulated time that pass() drives.
        form->Timer1->stop();
    }
    void pass(uint64_t ms, uint64_t step = 50)
    {
        // The loop advances the simulated cable by step milliseconds and then runs one timer tick,
        // so pass(800) gives 16 ticks of 50 ms and pass(900, 10) gives 90 ticks. A remainder
        // shorter than step still gets a whole step.
        for (uint64_t t = 0; t < ms; t += step) {
            cable->run(step);
            form->Timer1Timer();
        }
    }
    void openAndRead(const QByteArray& deviceTable)
    {
        // The device is given its table before the window shows, because showing starts the read.
        // 800 ms is enough here for the read's exchange to finish.
        cable->device.service().setRadioTable(deviceTable);
        open();
        pass(800);
    }

    template <class T> T* w(const char* name) const
    {
        // A missing widget records a test failure that names it.
        T* p = form->findChild<T*>(QLatin1String(name));
        EXPECT_NE(p, nullptr) << name;
        return p;
    }
    QPushButton* button(const char* name) const { return w<QPushButton>(name); }
    QTableWidget* grid() const { return w<QTableWidget>("radioGrid"); }
    // r is 1-based, as the installer counts rows. The cells are N, code and device type.
    QStringList row(int r) const
    {
        QStringList cells;
        for (int c = 0; c < 3; ++c)
            cells << grid()->item(r - 1, c)->text();
        return cells;
    }
    void selectRow(int r)
    {
        // A timer tick follows the selection because the button states are only updated on the
        // tick.
        grid()->selectRow(r - 1);
        form->Timer1Timer();
    }
    QStringList texts() const
    {
        QStringList out;
        const QString all = w<QPlainTextEdit>("log")->toPlainText();
        for (const QString& line : all.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out << line.mid(11);
        return out;
    }
    // The file's first table, which belongs to card slot 0, the card selected when the main window
    // starts.
    QByteArray storedTable() const { return test::readFile(kFile).left(kRadioTableSize); }
    // Enabled states of the five operation buttons: link, read, delete one, delete all, cancel.
    QString buttons() const
    {
        QString s;
        for (const char* name : {"startLinkBtn", "readTableBtn", "delSensorBtn", "delAllBtn", "cancelBtn"})
            s += button(name)->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
        return s;
    }

    test::InTempDir dir;
    MessageScript messages;
    std::unique_ptr<test::ServiceCable> cable = std::make_unique<test::ServiceCable>();
    std::unique_ptr<TForm1> form1;
    std::unique_ptr<TRadioForm> form;
};

} // namespace

TEST_F(RadioForm, ShowsTheDeviceTableAndKeepsItForTheCard)
{
    const QByteArray table = tableOf({{0, 0x04030201, 1}, {5, 0xDDCCBBAA, 9}, {23, 0x00000100, 8}});
    openAndRead(table);
    EXPECT_EQ(grid()->horizontalHeaderItem(0)->text(), QStringLiteral("N"));
    EXPECT_EQ(grid()->horizontalHeaderItem(1)->text(), QStringLiteral("Код"));
    EXPECT_EQ(grid()->horizontalHeaderItem(2)->text(), QStringLiteral("Тип устройства"));
    // Slot 0 has type 1, shown as "Тревожная кнопка". The code bytes are shown in wire order, each
    // followed by a space.
    EXPECT_EQ(row(1), (QStringList{"9", "01 02 03 04 ", QStringLiteral("Тревожная кнопка")}));
    EXPECT_EQ(row(2), (QStringList{"10", "", QStringLiteral("Не установлен")}));
    EXPECT_EQ(row(6), (QStringList{"14", "AA BB CC DD ", QStringLiteral("Тип 9")}));
    EXPECT_EQ(row(24), (QStringList{"32", "00 01 00 00 ", QStringLiteral("Входной СМК")}));
    // Showing the window sends exactly one command, the table read for the card's code 1234.
    EXPECT_EQ(cable->commands(), QByteArrayList{cmd("5111D2040000")});
    EXPECT_EQ(texts(), (QStringList{QStringLiteral("Чтение таблицы радио-устройств..."),
                                    QStringLiteral("Получена таблица устройств")}));
    // Stored for the card and written to the file at once.
    EXPECT_EQ(test::readFile(kFile).size(), kRadioFileSize);
    EXPECT_EQ(storedTable(), table);
    EXPECT_TRUE(messages.shown().isEmpty());

    // Closing stops the link; showing again starts from the stored table.
    form->hide();
    // 100 ms of simulated time lets the link notice the hide and close the cable.
    pass(100);
    EXPECT_FALSE(cable->driver.isOpen(test::ServiceCable::kSerial));
    // The device is emptied, so the grid first shows the old stored table and then the device's
    // empty one once the fresh read answers.
    cable->device.service().setRadioTable(tableOf({}));
    form->show();
    form->Timer1->stop();
    EXPECT_EQ(row(1)[1], QStringLiteral("01 02 03 04 "));
    pass(800);
    EXPECT_EQ(row(1)[1], QString());
    EXPECT_EQ(storedTable(), tableOf({}));
}

TEST_F(RadioForm, HexLogShowsTheRawExchange)
{
    cable->device.service().setRadioTable(tableOf({}));
    open();
    w<QCheckBox>("hexLog")->click();
    pass(800);
    const QStringList logged = texts();
    // With hex logging on, the read adds a transmit line and a receive line between the two usual
    // messages.
    ASSERT_EQ(logged.size(), 4);
    EXPECT_EQ(logged[1], QStringLiteral("TX(7): 51 11 D2 04 00 00 C8 "));
    EXPECT_TRUE(logged[2].startsWith(QStringLiteral("RX(126): AE 11 7A 00 ")));
    EXPECT_EQ(logged[3], QStringLiteral("Получена таблица устройств"));
    // This button empties the log.
    button("Button1")->click();
    EXPECT_EQ(texts(), QStringList());
}

TEST_F(RadioForm, StoredTableShowsBeforeTheDeviceAnswersAndAShortFileIsIgnored)
{
    const QByteArray stored = tableOf({{0, 0x04030201, 1}});
    // The file is tried at its full length and one byte short. A fresh start loads it each time,
    // and only the full-length file fills the grid before any reply arrives.
    for (int size : {int(kRadioFileSize), int(kRadioFileSize) - 1}) {
        test::writeFile(kFile, fileWith(stored, size));
        restart();
        startMain();
        open();
        EXPECT_EQ(row(1)[1], size == kRadioFileSize ? QStringLiteral("01 02 03 04 ") : QString()) << size;
        form->hide();
    }
}

TEST_F(RadioForm, ButtonStatesFollowTheLinkTheTableAndTheSelection)
{
    openAndRead(tableOf({}));
    selectRow(1);
    EXPECT_EQ(buttons(), QStringLiteral("11000")); // free slot; nothing to delete
    button("readTableBtn")->click();
    // The tick is needed so the states reflect the read that was just queued.
    form->Timer1Timer();
    EXPECT_EQ(buttons(), QStringLiteral("00001")); // while the read waits, only "Отмена"
    pass(800);

    form->hide();
    // Slot 2 (row 3) is made occupied through a hide and show, which reads the table afresh.
    cable->device.service().setRadioTable(tableOf({{2, 0x11, 3}}));
    form->show();
    form->Timer1->stop();
    pass(800);
    selectRow(3);
    EXPECT_EQ(buttons(), QStringLiteral("01110")); // occupied slot
    selectRow(4);
    // Row 4 is a free slot, so linking is allowed, and the table still holds a device, so "delete
    // all" stays on.
    EXPECT_EQ(buttons(), QStringLiteral("11010"));
    // No row selected: nothing that needs a slot can be pressed.
    grid()->clearSelection();
    grid()->setCurrentIndex(QModelIndex());
    form->Timer1Timer();
    // With no current row, selectedRow() reports 0 and only read and "delete all" remain enabled.
    EXPECT_EQ(buttons(), QStringLiteral("01010"));
    EXPECT_EQ(form->selectedRow(), 0);
}

TEST_F(RadioForm, DeletingOneDeviceWritesTheTableWithOnlyItsSlotClearedAndReadsItBack)
{
    const QByteArray table = tableOf({{0, 0x01, 1}, {1, 0x02, 2}, {2, 0x03, 3}, {3, 0x04, 4}});
    openAndRead(table);
    selectRow(3);
    // The first confirmation is answered No. Row 3 is slot 2, so the question names N 11.
    messages.answer(MsgNo);
    button("delSensorBtn")->click();
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_EQ(messages.shown()[0].text, QStringLiteral("Удалить устройство N 11?"));
    EXPECT_EQ(messages.shown()[0].caption, kAttention);
    EXPECT_EQ(messages.shown()[0].buttons, MsgButtons::YesNo);
    pass(200);
    // The single command is the read sent when the window showed.
    EXPECT_EQ(cable->commands().size(), 1); // No: nothing sent

    messages.answer(MsgYes);
    button("delSensorBtn")->click();
    pass(1500);
    // Only slot 2 is zeroed; the other three slots keep their codes and types.
    const QByteArray expected = tableOf({{0, 0x01, 1}, {1, 0x02, 2}, {3, 0x04, 4}});
    EXPECT_EQ(cable->device.service().radioTable(), expected);
    const QByteArrayList sent = cable->commands();
    ASSERT_EQ(sent.size(), 3);
    // The write carries the whole new table followed by its CRC. The trailing two hex characters
    // are taken from the sent command itself, so only the bytes before them are checked.
    EXPECT_EQ(sent[1], "5110D20400007A" + withCrc(expected).toHex().toUpper() + sent[1].right(2));
    // After a successful write the table is read back, and that read updates the grid and the
    // file.
    EXPECT_EQ(sent[2], cmd("5111D2040000"));
    EXPECT_EQ(row(3), (QStringList{"11", "", QStringLiteral("Не установлен")}));
    EXPECT_EQ(storedTable(), expected);
    EXPECT_EQ(texts(), (QStringList{QStringLiteral("Удаление устройства..."), QStringLiteral("Данные устройств записаны успешно"),
                                    QStringLiteral("Получена таблица устройств")}));
}

TEST_F(RadioForm, DeletingAllDevicesWritesAnEmptyTable)
{
    openAndRead(tableOf({{0, 0x01, 1}, {23, 0x02, 8}}));
    messages.answer(MsgYes);
    button("delAllBtn")->click();
    // "Delete all" asks a single confirmation, with no slot number in it.
    EXPECT_EQ(messages.texts(), QStringList{QStringLiteral("Удалить все устройства?")});
    pass(1500);
    EXPECT_EQ(cable->device.service().radioTable(), tableOf({}));
    EXPECT_EQ(storedTable(), tableOf({}));
    // With the table now empty, "delete all" has nothing left to clear.
    EXPECT_FALSE(button("delAllBtn")->isEnabled());
    EXPECT_EQ(texts().first(), QStringLiteral("Удаление всех устройств..."));
}

TEST_F(RadioForm, ASecondEntryDetectorIsRefusedAndNothingIsSent)
{
    // Slot 0 already holds type 8, shown as "Входной СМК" in the first test.
    openAndRead(tableOf({{0, 0x01, 8}}));
    selectRow(2);
    // The combo index is one less than the type (index 4 links type 5 in the next test), so index
    // 7 asks for a second device of type 8.
    w<QComboBox>("typeCombo")->setCurrentIndex(7);
    button("startLinkBtn")->click();
    EXPECT_EQ(messages.texts(), QStringList{QStringLiteral("Можно установить только 1 входной СМК!")});
    EXPECT_EQ(messages.shown()[0].caption, kAttention);
    EXPECT_EQ(messages.shown()[0].buttons, MsgButtons::Ok);
    pass(500);
    // Only the initial read was sent, and the refusal comes before any link command.
    EXPECT_EQ(cable->commands().size(), 1);
    EXPECT_FALSE(form->link->isLinking());
}

TEST_F(RadioForm, LinkingANewDeviceFillsItsSlotAndReadsTheTableBack)
{
    openAndRead(tableOf({{0, 0x01, 1}}));
    // The device will report code 0x44332211, but only after the first pass(1000) below, while the
    // window still shows the link as in progress.
    cable->device.service().setLinkResult(0x44332211, 2000);
    selectRow(2);
    w<QComboBox>("typeCombo")->setCurrentIndex(4);
    button("startLinkBtn")->click();
    pass(1000);
    EXPECT_EQ(cable->commands().last(), cmd("5112D2040000010105"));
    EXPECT_TRUE(form->link->isLinking());
    // While linking, only "Отмена" is enabled.
    EXPECT_EQ(buttons(), QStringLiteral("00001"));
    pass(2500);
    EXPECT_EQ(row(2), (QStringList{"10", "11 22 33 44 ", QStringLiteral("Пожарный датчик")}));
    EXPECT_EQ(texts(), (QStringList{QStringLiteral("Начало привязки радио-устройства..."),
                                    QStringLiteral("Привязано новое радио-устройство N10 тип 5 код 11 22 33 44 "),
                                    QStringLiteral("Получена таблица устройств")}));
    // The new device lands in slot 1 (row 2, N 10) with type 5, from combo index 4.
    EXPECT_EQ(storedTable(), tableOf({{0, 0x01, 1}, {1, 0x44332211, 5}}));
}

TEST_F(RadioForm, CancelSendsTheBreakOffAheadOfTheQueueAndEmptiesIt)
{
    openAndRead(tableOf({}));
    // Pressed while nothing is linked: nothing goes out.
    form->link->readDeviceTable();
    form->Timer1Timer();
    button("cancelBtn")->click();
    pass(500);
    // Still only the opening read was sent: with no linking, Cancel sends no break-off, and the
    // queued read was dropped as well.
    EXPECT_EQ(cable->commands().size(), 1);

    cable->device.service().setLinkResult(0, 0); // no radio device answers
    selectRow(1);
    button("startLinkBtn")->click();
    pass(500);
    ASSERT_TRUE(cable->device.service().isLinking());
    form->link->readDeviceTable(); // waits behind the link command
    form->Timer1Timer();
    button("cancelBtn")->click();
    // Cancel empties the queue at once, before any simulated time passes.
    EXPECT_EQ(form->link->pendingCount(), 0);
    pass(500);
    // After the opening read, only the link command and then the break-off went out. The read
    // queued behind the link never did.
    EXPECT_EQ(cable->commands().mid(1), (QByteArrayList{cmd("5112D2040000010001"), cmd("5112D2040000000000")}));
    EXPECT_FALSE(cable->device.service().isLinking());
    EXPECT_EQ(texts().last(), QStringLiteral("Процедура привязки прервана"));
    // The buttons return to the free-slot, no-link state of row 1.
    EXPECT_EQ(buttons(), QStringLiteral("11000"));
}

// However the window is closed during a linking, the device is told to break it off
// first, as "Отмена" does, and the window waits up to 1 s for its answer.
TEST_F(RadioForm, ClosingDuringALinkingBreaksItOffOnTheDevice)
{
    const QByteArray cancel = cmd("5112D2040000000000");
    struct Case {
        const char* name;
        std::function<void(TRadioForm&)> close;
        bool answered;
    };
    // The first three cases close the window through different paths and get an answer to the
    // break-off. The last closes normally but the device never answers, so the window must give up
    // on its own.
    const Case cases[] = {
        {"Esc", [](TRadioForm& f) {
             QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QCoreApplication::sendEvent(f.findChild<QTableWidget*>("radioGrid"), &esc);
         }, true},
        {"the title bar's close button", [](TRadioForm& f) { f.close(); }, true},
        {"the window manager", [](TRadioForm& f) {
             QCloseEvent close;
             QSpontaneKeyEvent::setSpontaneous(&close);
             QCoreApplication::sendEvent(&f, &close);
         }, true},
        {"a device that does not answer the break-off", [](TRadioForm& f) { f.close(); }, false},
    };
    // With no radio device answering, the linking stays open until it is broken off.
    cable->device.service().setLinkResult(0, 0); // no radio device answers
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same window is reused for every case; open() only shows it again and starts a fresh
        // read.
        openAndRead(tableOf({}));
        selectRow(1);
        button("startLinkBtn")->click();
        pass(500);
        ASSERT_TRUE(cable->device.service().isLinking());
        if (!c.answered)
            cable->device.service().setReplyOverride(18, QByteArray());
        c.close(*form);
        // The close is held back: the window stays visible with all five buttons off until the
        // break-off is settled.
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(buttons(), QStringLiteral("00000"));
        // Steps of 10 ms show timing closely. An answered break-off lets the window close within
        // 200 ms, while an unanswered one still holds it open after 900 ms.
        pass(c.answered ? 200 : 900, 10);
        EXPECT_EQ(cable->commands().last(), cancel);
        EXPECT_FALSE(cable->device.service().isLinking());
        EXPECT_EQ(form->isVisible(), !c.answered);
        // Another 200 ms takes the unanswered case past the 1 s wait, so the window closes in
        // every case and its link stops.
        pass(200, 10);
        EXPECT_FALSE(form->isVisible());
        EXPECT_FALSE(form->link->isRunning());
        // Time for the stopped link to settle before the next case opens the window again.
        pass(100);
    }
}

// Enter in the grid presses no button: no button of either service window is a default one.
TEST_F(RadioForm, EnterInTheGridStartsNothing)
{
    openAndRead(tableOf({}));
    selectRow(3);
    // The count is taken after the read and the selection, so any command that Enter caused would
    // raise it.
    const int sent = int(cable->commands().size());
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent enter(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(grid(), &enter);
    }
    pass(500);
    EXPECT_EQ(cable->commands().size(), sent);
    EXPECT_FALSE(form->link->isLinking());
    EXPECT_TRUE(form->isVisible());
    SimClock idle; // its link never runs
    // A control window is built here only to inspect its buttons.
    TForm4 control(nullptr, idle);
    for (QDialog* window : {static_cast<QDialog*>(form.get()), static_cast<QDialog*>(&control)})
        for (QPushButton* b : window->findChildren<QPushButton*>())
            EXPECT_FALSE(b->isDefault() || b->autoDefault()) << b->objectName().toStdString();
}

// Minimised during a linking: the linking goes on and its result is taken; restored, the
// log and the table are as they were and nothing is read again.
TEST_F(RadioForm, MinimisingKeepsALinkingAndTheLog)
{
    openAndRead(tableOf({}));
    cable->device.service().setLinkResult(0x44332211, 2000);
    selectRow(1);
    button("startLinkBtn")->click();
    pass(500);
    // The window manager's minimise is imitated: the state changes and a spontaneous hide event is
    // sent. This is unlike the hide() used elsewhere, which stops the link.
    form->setWindowState(Qt::WindowMinimized);
    QHideEvent hide;
    QSpontaneKeyEvent::setSpontaneous(&hide);
    QCoreApplication::sendEvent(form.get(), &hide);
    pass(500);
    EXPECT_TRUE(form->link->isLinking());
    EXPECT_TRUE(cable->device.service().isLinking());

    // The restore is delivered as a spontaneous show event, which must neither clear the log nor
    // start a new read.
    form->setWindowState(Qt::WindowNoState);
    QShowEvent show;
    QSpontaneKeyEvent::setSpontaneous(&show);
    QCoreApplication::sendEvent(form.get(), &show);
    EXPECT_EQ(texts(), QStringList{QStringLiteral("Начало привязки радио-устройства...")});
    pass(1500);
    EXPECT_EQ(row(1).at(1), QStringLiteral("11 22 33 44 "));
    EXPECT_EQ(cable->commands().count(cmd("5111D2040000")), 2) << "read once at the show, once after the linking";
}

// A device that floods the line while a message box of the window is open: the window
// goes on taking replies inside it, names the flood, and shows one message box at a time.
TEST_F(RadioForm, AFloodIsTakenAlsoWhileAMessageBoxIsOpen)
{
    openAndRead(tableOf({}));
    auto& service = cable->device.service();
    // A reply the window treats as a refusal and shows in a message box.
    const QByteArray refusal = ServiceMode::replyPacket(225, {});
    size_t peak = 0;
    int inside = 0;
    // Only the first box pumps the link: while it is open, 2 s of simulated time are run and the
    // largest reply queue is recorded. A second box, if shown, returns at once.
    messages.onShow([&](const ShownMessage&) {
        if (inside++ > 0)
            return;
        service.sendUnsolicited(refusal); // another refusal, while the box is open
        for (int i = 0; i < 100; ++i) {   // 2 s
            cable->run(20);
            form->Timer1Timer();
            peak = std::max(peak, form->link->replyQueue.size());
        }
    });
    // The flood and one refusal start together; the first tick that takes the refusal opens the
    // box, and the callback above runs inside it.
    service.setFlood(true);
    service.sendUnsolicited(refusal);
    pass(300, 10);
    service.setFlood(false);
    pass(300, 10);
    // Two boxes were shown, one per refusal, one after the other, since the first had returned
    // before the second arrived.
    EXPECT_EQ(inside, 2) << "the second refusal waited for the first box";
    EXPECT_GT(service.floodPacketsSent(), 7000);
    // Over 7000 packets arrived, yet the queue stayed under 500, so replies were taken while the
    // box was open.
    EXPECT_LT(peak, 500u);
    EXPECT_EQ(texts().count(QStringLiteral("Устройство передаёт без остановки")), 1);
    // The flood is named once in the log, and no line reports dropped entries.
    EXPECT_EQ(texts().filter(QStringLiteral("пропущено записей")), QStringList());
}

// Long messages wrap at the log's width instead of being cut.
TEST_F(RadioForm, TheLogWrapsItsLines)
{
    open();
    auto* log = w<QPlainTextEdit>("log");
    form->logRadio(QStringLiteral("Ошибка: несоответствие кода УОО, и ещё много слов, чтобы строка была длинной"));
    // Events are processed so that the editor lays out the new line before it is measured.
    QCoreApplication::processEvents();
    EXPECT_EQ(log->horizontalScrollBar()->maximum(), 0);
    const QTextBlock last = log->document()->lastBlock();
    ASSERT_NE(last.layout(), nullptr);
    EXPECT_GT(last.layout()->lineCount(), 1);
}

TEST_F(RadioForm, RefusalsAndBadRepliesLeaveTableGridAndFileAlone)
{
    struct Case {
        const char* name;
        std::function<void(test::ServiceCable&)> arrange;
        // Slot 2 is row 2's slot 1, which must stay empty after every case.
        bool link;           // the case starts a linking into slot 2; otherwise a table read
        const char* logged;  // the last line of the log
        const char* message; // the message shown, or none
    };
    const QByteArray table = tableOf({{0, 0x01, 1}});
    const Case cases[] = {
        {"code mismatch", [](test::ServiceCable& c) { c.device.service().setDeviceCode(999); }, false,
         "Ошибка: несоответствие кода УОО", "Код подключенного УО не соответствует коду УО в текущей записи!"},
        {"device already linked", [](test::ServiceCable& c) { c.device.service().setLinkResult(0x01, 100); }, true,
         "Ошибка: Код устройства уже есть в таблице", "Устройство с таким кодом уже есть в таблице!"},
        {"table of another length",
         [](test::ServiceCable& c) {
             // A 119-byte table with a valid CRC: well formed, but of another length than the
             // 120-byte table, so it is logged as received but dropped.
             const QByteArray payload = withCrc(QByteArray(119, '\x07'));
             c.device.service().setReplyOverride(17, ServiceMode::replyPacket(17, char(payload.size()) + payload));
         },
         false, "Получена таблица устройств", nullptr},
        {"table with a bad checksum",
         [](test::ServiceCable& c) {
             QByteArray payload = withCrc(QByteArray(120, '\x07'));
             // Flips one bit of the CRC's high byte, so the length is right but the check fails.
             payload[121] = char(payload[121] ^ 1);
             c.device.service().setReplyOverride(17, ServiceMode::replyPacket(17, char(payload.size()) + payload));
         },
         false, "Ошибка: неверная контрольная сумма таблицы", nullptr},
        {"link result for slot 24",
         [](test::ServiceCable& c) {
             c.device.service().setLinkResult(0x55, 100);
             // The result names slot 24, one past the 24 slots of the table, so the log shows N 33
             // (24 + 9) but neither grid nor file change.
             c.device.service().setReplyOverride(18, ServiceMode::replyPacket(18, QByteArray::fromHex("1855000000" "01")));
         },
         true, "Привязано новое радио-устройство N33 тип 1 код 55 00 00 00 ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same stored table and a fresh start that loads it, so the
        // earlier cases cannot leak into the later ones.
        test::writeFile(kFile, fileWith(table));
        restart();
        cable->device.service().setRadioTable(table);
        startMain();
        open();
        pass(800);
        // Messages from the start are cleared, so that only this case's message is counted.
        messages.clear();
        // Taken after the first read so that the check below counts only the case's own command.
        const int sent = cable->commands().size();
        c.arrange(*cable);
        if (c.link) {
            selectRow(2);
            button("startLinkBtn")->click();
        } else {
            button("readTableBtn")->click();
        }
        pass(1500);
        ASSERT_FALSE(texts().isEmpty());
        EXPECT_EQ(texts().last(), QString::fromUtf8(c.logged));
        EXPECT_EQ(messages.texts(), c.message ? QStringList{QString::fromUtf8(c.message)} : QStringList());
        if (c.message) {
            EXPECT_EQ(messages.shown()[0].caption, kAttention);
        }
        EXPECT_EQ(cable->commands().size(), sent + 1); // no read-back after a refused or ignored reply
        // Row 1 keeps slot 0's code and row 2 stays empty.
        EXPECT_EQ(row(1)[1], QStringLiteral("01 00 00 00 "));
        EXPECT_EQ(row(2)[1], QString());
        EXPECT_EQ(storedTable(), table);
        EXPECT_EQ(form->link->pendingCount(), 0);
        form->hide();
    }
}

TEST_F(RadioForm, AFailedFileWriteIsToldAndTheTableStaysInMemory)
{
    startMain(); // the folder comes after the start, whose load would refuse it at once
    // A folder with the file's name makes the write fail, since a folder cannot be replaced by a
    // file.
    ASSERT_TRUE(QDir().mkdir(kFile)); // cannot be replaced by a file
    const QByteArray table = tableOf({{4, 0xCAFE, 6}});
    openAndRead(table);
    EXPECT_EQ(messages.texts(), QStringList{QStringLiteral("Ошибка записи на диск")});
    EXPECT_EQ(messages.shown()[0].caption, QStringLiteral("Ошибка"));
    // The card's table in the main window's store still matches what the device sent.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(&form1->radioTables.table(0)), kRadioTableSize), table);
    // Slot 4 is row 5; 0xCAFE is shown least significant byte first.
    EXPECT_EQ(row(5)[1], QStringLiteral("FE CA 00 00 "));
}

TEST_F(RadioForm, OnlyACardWithDataKeepsATable)
{
    startMain();
    const QByteArray table = tableOf({{0, 0x99, 2}});
    // Hands the table to the main window for the selected card, with n as its length in bytes.
    auto put = [&](int n) { form1->putCardRadioTable(reinterpret_cast<const uint8_t*>(table.constData()), n); };
    // Grid rows map to card slots one lower, so row 3 is card slot 2, which holds no card.
    form1->selectGridRow(3); // an empty slot
    put(120);
    EXPECT_FALSE(QFile::exists(kFile));
    form1->selectGridRow(2);
    // Card slot 1 has data, but 119 bytes is not a whole table, so nothing is stored.
    put(119);
    EXPECT_FALSE(QFile::exists(kFile));
    put(120);
    // Card slot 1's table sits at offset kRadioTableSize in the file, after slot 0's.
    EXPECT_EQ(test::readFile(kFile).mid(kRadioTableSize, kRadioTableSize), table);
    // The buffer is filled with 0x55 so that a read which left it untouched would show.
    QByteArray back(kRadioTableSize, '\x55');
    form1->getCardRadioTable(reinterpret_cast<uint8_t*>(back.data()), kRadioTableSize);
    EXPECT_EQ(back, table);
    form1->selectGridRow(1);
    form1->getCardRadioTable(reinterpret_cast<uint8_t*>(back.data()), kRadioTableSize);
    // Card slot 0 never got a table here, so reading it gives all zeros and overwrites the 0x55
    // fill.
    EXPECT_EQ(back, tableOf({}));
}

TEST_F(RadioForm, MainWindowOpensBothServiceWindowsModallyAndTheRadioWindowOnlyOutsideEditMode)
{
    startMain();
    form = std::make_unique<TRadioForm>(form1.get(), nullptr, cable->clock);
    // The main window opens the radio window that it is handed here.
    form1->RadioForm = form.get();
    auto* radioBtn = form1->findChild<QPushButton*>(QStringLiteral("radioBtn"));
    auto* ctrlWinBtn = form1->findChild<QPushButton*>(QStringLiteral("ctrlWinBtn"));
    ASSERT_TRUE(radioBtn && ctrlWinBtn);
    EXPECT_TRUE(radioBtn->isEnabled());
    EXPECT_TRUE(ctrlWinBtn->isEnabled());

    // In edit mode the control window's button is disabled, but the radio button stays enabled and
    // refuses with a message.
    form1->findChild<QPushButton*>(QStringLiteral("BitBtn1"))->click(); // edit mode
    EXPECT_FALSE(ctrlWinBtn->isEnabled());
    radioBtn->click();
    EXPECT_EQ(messages.texts(),
              QStringList{QStringLiteral("Перед настройкой радио-устройств нужно закончить редактирование текущей записи!")});
    EXPECT_EQ(messages.shown()[0].caption, QStringLiteral("Внимание!"));
    EXPECT_FALSE(form->isVisible());

    messages.answer(MsgYes);
    form1->findChild<QPushButton*>(QStringLiteral("BitBtn1"))->click(); // back to view mode
    bool shown = false;
    // The single shot runs inside the modal loop that the click starts, checks the window there
    // and then closes it, so the click returns.
    QTimer::singleShot(0, form.get(), [&] {
        shown = form->isVisible() && form->isModal();
        form->reject();
    });
    radioBtn->click();
    EXPECT_TRUE(shown);
    EXPECT_FALSE(form->link->isRunning()); // closed: the link rests

    // The hardware control window opens modally from its button as well.
    TForm4 form4(nullptr, cable->clock);
    // The main window opens the control window it is handed; after rejecting it, the link must
    // stop.
    form1->Form4 = &form4;
    shown = false;
    QTimer::singleShot(0, &form4, [&] {
        shown = form4.isVisible() && form4.isModal() && form4.link->isRunning();
        form4.reject();
    });
    ctrlWinBtn->click();
    EXPECT_TRUE(shown);
    EXPECT_FALSE(form4.link->isRunning());
    cable->release(); // lets the link thread of form4 end
}

TEST(ServiceButtons, RestWhileARunHoldsTheCable)
{
    test::InTempDir dir;
    {
        CardDatabase db;
        db.slot(0) = test::fullCard(kCardCode);
        db.save();
    }
    SimClock clock;
    SimCableDriver driver(clock);
    ScopedCableDriver scoped(driver);
    DeviceModel device;
    // A silent device keeps each run busy until it is stopped, so the buttons can be checked
    // mid-run.
    device.addFault({DeviceFault::Silence, DeviceStep::Any, 0, 0});
    driver.addCable("K7TSIM01", device);
    MessageScript messages;
    TForm1 form1;
    // The main window's link runs on the simulated clock that the cable uses.
    form1.linkClock = &clock;
    auto* radioBtn = form1.findChild<QPushButton*>(QStringLiteral("radioBtn"));
    auto* ctrlWinBtn = form1.findChild<QPushButton*>(QStringLiteral("ctrlWinBtn"));
    auto* journalBtn = form1.findChild<QPushButton*>(QStringLiteral("journalBtn"));
    ASSERT_NE(journalBtn, nullptr);
    // Each run button is pressed once to start and again to stop. While the run holds the cable,
    // the three service buttons are disabled.
    for (const char* runButton : {"ProgBtn", "SpeedButton1"}) {
        form1.findChild<QAbstractButton*>(QLatin1String(runButton))->click();
        EXPECT_FALSE(radioBtn->isEnabled()) << runButton;
        EXPECT_FALSE(ctrlWinBtn->isEnabled()) << runButton;
        EXPECT_FALSE(journalBtn->isEnabled()) << runButton;
        form1.findChild<QAbstractButton*>(QLatin1String(runButton))->click(); // stop
        QElapsedTimer t;
        t.start();
        // The run ends on its link thread, so events are processed until it reports free, for at
        // most 20 s.
        while (form1.linkBusy() && t.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ASSERT_FALSE(form1.linkBusy()) << runButton;
        EXPECT_TRUE(radioBtn->isEnabled()) << runButton;
        EXPECT_TRUE(ctrlWinBtn->isEnabled()) << runButton;
        EXPECT_TRUE(journalBtn->isEnabled()) << runButton;
    }
}

TEST_F(RadioForm, BothWindowsNameEveryControlAsTheInstallerSeesItAndShowTheirTextsWhole)
{
    startMain();
    open();
    TForm4 form4(nullptr, cable->clock);
    form4.show();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Настройка радио-устройств"));
    EXPECT_EQ(form4.windowTitle(), QStringLiteral("Контроль"));
    for (QWidget* window : {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(&form4)}) {
        // Both windows get the same checks: every control has an accessible name and every text
        // fits its control.
        test::expectAccessibleNames(window);
        test::expectTextsFit(window);
    }
    cable->release(); // lets the link thread of form4 end
}

TEST(ServiceWindowsOverAPseudoTerminal, ReadTheTableAndTheStatusInRealTime)
{
    test::InTempDir dir;
    {
        CardDatabase db;
        db.slot(0) = test::fullCard(kCardCode);
        db.save();
    }
    // Here the device is served over a pseudo-terminal in real time, not in simulated time.
    DeviceModel device;
    device.service().setDeviceCode(kCardCode);
    device.service().setRadioTable(tableOf({{0, 0x04030201, 1}}));
    // The second value is shown in the control window as the resistance of loop 1.
    device.service().setStatus({0x03, 59999, 1250, 1320});
    test::ServedDevice served(device);
    MessageScript messages;
    TForm1 form1;
    // Real time here: waits for each window's own timer and link, for at most 20 s.
    auto waitUntil = [](auto done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    };
    {
        TRadioForm radio(&form1);
        radio.show();
        auto* grid = radio.findChild<QTableWidget*>(QStringLiteral("radioGrid"));
        EXPECT_TRUE(waitUntil([&] { return grid->item(0, 1)->text() == QStringLiteral("01 02 03 04 "); }));
        // The file's first 5 bytes are slot 0 of card slot 0's table: code 04030201 least
        // significant byte first, then type 1.
        EXPECT_EQ(test::readFile(kFile).left(5), QByteArray::fromHex("0102030401"));
        // Hiding before leaving the scope stops the link before the window is destroyed.
        radio.hide();
    }
    {
        TForm4 control(&form1);
        control.show();
        auto* cords = control.findChild<QTableWidget*>(QStringLiteral("cordsGrid"));
        // The status read fills the first cell of the loops grid from the second status value.
        EXPECT_TRUE(waitUntil([&] { return cords->item(0, 0)->text() == QStringLiteral("Шлейф 1: 59999 Ом"); }));
        control.hide();
    }
    EXPECT_TRUE(messages.shown().isEmpty());
}
