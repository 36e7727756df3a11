// The main window driven through its real widgets: start-up, the card list, the editor
// binding, edit mode, delete, search, validation and closing.
#include "main/card_store.h"
#include "main/editor_rules.h"
#include "main/grid_model.h"
#include "main/main.h"
#include "main/messages.h"
#include "main/ole_date.h"
#include "main/text1251.h"
#include "tests/support/test_support.h"
#include "tests/support/window_checks.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFocusEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>

using namespace k7t;

namespace {

// A full card that passes every check of a save.
CardRecord savableCard(int code)
{
    // SMS number 1 becomes eleven digits starting with 8, the form the save's SMS check accepts,
    // so this card goes through a save without a message.
    CardRecord c = test::fullCard(code);
    setText(c.smsNumber1, QStringLiteral("89001234567"));
    return c;
}

// The card database, named relative to the working folder.
const QString kFile = QStringLiteral("ProgInfo_10.K7T");

// Builds a whole database image of kCardFileSize zero bytes. Each card is copied to slot *
// kCardRecordSize, so slot 5 starts at 5 * kCardRecordSize. The template goes after the last slot,
// at kCardSlots * kCardRecordSize. Slots left out of the map stay all zero, which is how the
// delete test expects an emptied slot to look on disk.
QByteArray databaseBytes(const std::map<int, CardRecord>& slots, const CardRecord& tmpl = CardRecord{})
{
    QByteArray out(int(kCardFileSize), '\0');
    for (const auto& [slot, card] : slots)
        std::memcpy(out.data() + slot * int(kCardRecordSize), &card, sizeof card);
    std::memcpy(out.data() + kCardSlots * int(kCardRecordSize), &tmpl, sizeof tmpl);
    return out;
}

// Reads one slot straight from the file on disk. When the bytes read are not exactly
// kCardFileSize, the record stays all zero.
CardRecord slotInFile(int slot)
{
    CardRecord c{};
    const QByteArray bytes = test::readFile(kFile);
    if (bytes.size() == kCardFileSize)
        std::memcpy(&c, bytes.constData() + slot * int(kCardRecordSize), sizeof c);
    return c;
}

// Compares whole records byte by byte, padding included, so a difference in any field fails.
bool sameBytes(const CardRecord& a, const CardRecord& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every text field of a card with its width, to fill them all to their limits.
struct TextField {
    std::size_t offset;
    std::size_t width;
};
#define K7T_FIELD(name) TextField{offsetof(CardRecord, name), sizeof(CardRecord::name)}
// Used by the round trip to fill each text field through its raw offset to one character short of
// its byte width.
const TextField kTextFields[] = {
    K7T_FIELD(pin1), K7T_FIELD(pin2), K7T_FIELD(serverAddress1), K7T_FIELD(serverAddress2),
    K7T_FIELD(serverPort1), K7T_FIELD(serverPort2), K7T_FIELD(apn1), K7T_FIELD(apn2),
    K7T_FIELD(gsmLogin1), K7T_FIELD(gsmLogin2), K7T_FIELD(gsmPassword1), K7T_FIELD(gsmPassword2),
    K7T_FIELD(smsNumber1), K7T_FIELD(smsNumber2), K7T_FIELD(smsObjectName), K7T_FIELD(updateServer),
    K7T_FIELD(paramsPort), K7T_FIELD(updatePort), K7T_FIELD(cardNumber), K7T_FIELD(objectName),
    K7T_FIELD(objectAddress), K7T_FIELD(remark), K7T_FIELD(puk1), K7T_FIELD(simPhone1), K7T_FIELD(simId1),
    K7T_FIELD(puk2), K7T_FIELD(simPhone2), K7T_FIELD(simId2),
};
#undef K7T_FIELD

class MainWindow : public ::testing::Test {
public:
    // Declared first, so it is destroyed last, after the window and the message script, because
    // members are destroyed in reverse order.
    test::InTempDir dir;
    // Records each message the window shows and supplies the answers queued with answer(). It is
    // declared before form, so it outlives the window.
    MessageScript messages;
    std::unique_ptr<TForm1> form;

    void start()
    {
        // Without the reset, make_unique would build the new window while the old one still
        // exists, since the assignment destroys the old one only afterwards.
        form.reset(); // one program per database folder
        form = std::make_unique<TForm1>();
    }
    void startWith(const std::map<int, CardRecord>& slots, const CardRecord& tmpl = CardRecord{})
    {
        // The file is written first because the window reads the database while it is being built.
        test::writeFile(kFile, databaseBytes(slots, tmpl));
        start();
    }

    template <class T>
    T* w(const char* name) const
    {
        // Looks the widget up by object name. A missing name is recorded as a failure that names
        // the widget.
        T* p = form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(p, nullptr) << name;
        return p;
    }
    QLineEdit* edit(const char* name) const { return w<QLineEdit>(name); }
    QString text(const char* name) const { return edit(name)->text(); }
    void type(const char* name, const QString& value) const { edit(name)->setText(value); }
    QComboBox* combo(const char* name) const { return w<QComboBox>(name); }
    QCheckBox* check(const char* name) const { return w<QCheckBox>(name); }
    QAbstractButton* button(const char* name) const { return w<QAbstractButton>(name); }
    QTableView* grid() const { return w<QTableView>("SetsGrid"); }
    // Rows are counted from 1, as in the grid's number column, so cell(9000, 0) reads model row
    // 8999.
    QString cell(int row, int column) const { return grid()->model()->index(row - 1, column).data().toString(); }
    void setChecked(const char* name, bool on) const
    {
        // Goes through click() rather than setChecked, so the window reacts as to a user click. It
        // clicks only when the state differs, because a click toggles.
        if (check(name)->isChecked() != on)
            check(name)->click();
    }
    void clickSave() const { button("BitBtn2")->click(); }
    // BitBtn1 toggles edit mode, and a click while editing asks whether to cancel, so it is
    // clicked only in view mode.
    void enterEditMode() const
    {
        if (!form->editMode)
            button("BitBtn1")->click();
    }
    ShownMessage lastMessage() const
    {
        // With nothing shown, an empty message is returned, so failure output can print its text
        // in any case.
        const auto shown = messages.shown();
        return shown.isEmpty() ? ShownMessage{} : shown.last();
    }
    void sendKey(QWidget* target, int key) const
    {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
    }
    void leave(QWidget* target, Qt::FocusReason reason = Qt::TabFocusReason) const
    {
        // The reason matters to the search box: it keeps empty text when focus goes to another
        // window, but shows its prompt after a tab.
        QFocusEvent out(QEvent::FocusOut, reason);
        QApplication::sendEvent(target, &out);
    }
};

// ---------------------------------------------------------------------------- start-up

TEST_F(MainWindow, StartsWithoutFileOnEmptyTableAndShowsTemplateView)
{
    start();
    EXPECT_FALSE(form->startFailed());
    EXPECT_TRUE(messages.shown().isEmpty());
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Утилита программирования УОО K7T - Версия 1.10"));
    // 974 x 580, wider only where the default font needs room for the texts.
    EXPECT_EQ(form->height(), 580);
    EXPECT_GE(form->width(), 974);
    // Starting without a database leaves the folder without one.
    EXPECT_FALSE(QFileInfo::exists(kFile)) << "starting writes nothing";

    QAbstractItemModel* model = grid()->model();
    // One row per card slot, 9000 in all, and six columns with the row number first.
    ASSERT_EQ(model->rowCount(), 9000);
    ASSERT_EQ(model->columnCount(), 6);
    const QStringList headers = {QString(), QStringLiteral("Код УО"), QStringLiteral("№ карточки"),
                                 QStringLiteral("Объект"), QStringLiteral("Дата изменений"),
                                 QStringLiteral("Дата программирования")};
    // Expected pixel widths of the six columns, in order.
    const int widths[] = {64, 59, 101, 435, 144, 131};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(model->headerData(c, Qt::Horizontal).toString(), headers[c]);
        EXPECT_EQ(model->headerData(c, Qt::Horizontal, Qt::ToolTipRole).toString(), headers[c]);
        // Only the last column may grow, so the first five are checked exactly.
        if (c < 5)
            EXPECT_EQ(grid()->columnWidth(c), widths[c]);
        else // the last column takes what room the window has beyond the others
            EXPECT_GE(grid()->columnWidth(c), widths[c]);
    }
    // The first column numbers rows from 1, while slots count from 0.
    EXPECT_EQ(cell(1, 0), QStringLiteral("1"));
    EXPECT_EQ(cell(9000, 0), QStringLiteral("9000"));
    // A slot never written shows nothing in any data column, for example row 4321.
    for (int c = 1; c < 6; ++c)
        EXPECT_EQ(cell(4321, c), QString());
    EXPECT_EQ(grid()->selectionBehavior(), QAbstractItemView::SelectRows);

    // Slot 0 is shown from the all-zero template.
    EXPECT_EQ(form->currentSlot, 0);
    // gridCurrentRow and searchRow count from 1, currentSlot from 0, so slot 0 is row 1.
    EXPECT_EQ(form->gridCurrentRow(), 1);
    EXPECT_EQ(form->searchRow, 1);
    for (const char* name : {"NCardEdit", "CodeUoo", "Edit1", "FIOEdit", "RemarkEdit", "Pin1Edit", "Pin2Edit",
                             "Ip1GsmEdit", "Port1GsmEdit", "APN1Edit", "LoginGsm2Edit", "PassGsm2Edit",
                             "PUK1_Edit", "SIM_ID2_Edit", "Number1_Edit", "smsNumber1Edit", "smsObjNameEdit"})
        EXPECT_EQ(text(name), QString()) << name;
    // The entry delay shows 0, not empty text, for the all-zero template.
    EXPECT_EQ(text("timePassEdit"), QStringLiteral("0"));
    for (const char* name : {"Cord1", "RelayComboBox1", "radioCombo", "redIndicCombo", "VersionCombo"})
        EXPECT_EQ(combo(name)->currentIndex(), 0) << name;
    for (const char* name : {"batCheck", "powerCtrlOffCheck", "allowUpdateCheck", "allowParamsUpdate",
                             "sendSMS1Check", "sendSMS2Check", "smsGuardModeCheck", "smsFireCheck",
                             "smsKtcCheck", "smsAlarmCheck", "saveSMSCheck"})
        EXPECT_FALSE(check(name)->isChecked()) << name;
    // Both SIM boxes read as checked although the template's bytes are all zero.
    EXPECT_TRUE(check("UseSim1")->isChecked());
    EXPECT_TRUE(check("UseSim2")->isChecked());
    // The update server and both ports show their default values although the template is all
    // zero.
    EXPECT_EQ(text("ipUpdateEdit"), QLatin1String(kDefaultUpdateServer));
    EXPECT_EQ(text("portUpdateEdit"), QStringLiteral("25001"));
    EXPECT_EQ(text("portParamsEdit"), QStringLiteral("25002"));
    EXPECT_EQ(w<QLabel>("Label40")->text(), QStringLiteral("Зуммер всегда выключен"));
    // Programming ids show as four digits, padded with zeros.
    EXPECT_EQ(text("ProgID1"), QStringLiteral("0000"));
    EXPECT_EQ(text("ProgID2"), QStringLiteral("0000"));
    // The radio button is off while the shown slot holds no card. ListsTheCardsOfTheFile shows it
    // turning on for a slot with a card.
    EXPECT_FALSE(button("radioBtn")->isEnabled());
    // At start the prompt reads "(Поиск)", while an empty box left by tab later reads
    // "(Поиск...)".
    EXPECT_EQ(text("SearchEdit"), QStringLiteral("(Поиск)"));

    // View mode.
    EXPECT_FALSE(form->editMode);
    // In view mode the editor groups, the tab pages and the save and delete buttons are disabled,
    // while the list, the search and the tool buttons stay usable.
    for (const char* name : {"GroupBox1", "MainGSM_Sheet", "Add_GSM_Sheet", "SMS_Sheet", "UpdateSheet", "TabSheet1",
                             "BitBtn2", "BitBtn3"})
        EXPECT_FALSE(w<QWidget>(name)->isEnabled()) << name;
    for (const char* name : {"GroupBox5", "GroupBox7", "PageControl1", "PageControl2", "SetsGrid", "SearchEdit",
                             "SpeedButton3", "ProgBtn", "SpeedButton1", "ctrlWinBtn", "BitBtn1"})
        EXPECT_TRUE(w<QWidget>(name)->isEnabled()) << name;
    EXPECT_EQ(button("BitBtn1")->text(), QStringLiteral("Включить редактирование"));
}

TEST_F(MainWindow, AssistiveTechnologyHearsWhatIsShown)
{
    startWith({{0, savableCard(17)}});
    test::expectAccessibleNames(form.get());
    QAbstractButton* edit = button("BitBtn1");
    EXPECT_EQ(test::accessibleName(edit), QStringLiteral("Включить редактирование"));
    EXPECT_EQ(test::accessibleDescription(edit), QStringLiteral("Включить режим редактирования"));
    EXPECT_EQ(test::accessibleName(button("SpeedButton3")), QStringLiteral("Далее"));
    EXPECT_EQ(test::accessibleDescription(button("SpeedButton3")), QStringLiteral("Искать далее..."));
    EXPECT_EQ(test::accessibleName(w<QLineEdit>("Edit1")), QStringLiteral("Объект"));

    // The button's accessible name follows its caption into edit mode, while its description stays
    // the same.
    edit->click();
    EXPECT_EQ(test::accessibleName(edit), QStringLiteral("Отменить редактирование"));
    EXPECT_EQ(test::accessibleDescription(edit), QStringLiteral("Включить режим редактирования"));
    combo("RelayComboBox1")->setCurrentIndex(1);
    test::expectAccessibleNames(form.get()); // the profile description is heard as it now reads
    // Leaving edit mode asks whether to drop the changes, so Yes is queued before the click.
    messages.answer(MsgYes);
    edit->click();
    EXPECT_EQ(test::accessibleName(edit), QStringLiteral("Включить редактирование"));
}

TEST_F(MainWindow, TextsShowWholeAndLongValuesFromTheirStart)
{
    CardRecord card = savableCard(17);
    card.loop1Type = 4; // the longest loop entry
    const QString longName = QStringLiteral("Магазин \"Продукты 24 часа\" на углу улицы Ленина и проспекта Мира, вход со двора");
    setText(card.objectName, longName);
    startWith({{0, card}});
    // Showing the window gives the widgets real sizes for the fit check to measure.
    form->show();
    auto* pages = w<QTabWidget>("PageControl1");
    for (int page = 0; page < pages->count(); ++page) {
        // Each tab page is made current and its events processed before measuring, so every page
        // is laid out in turn.
        pages->setCurrentIndex(page);
        QApplication::processEvents();
        test::expectTextsFit(form.get());
    }
    EXPECT_EQ(combo("Cord1")->currentText(), QStringLiteral("Входной охранный шлейф"));
    EXPECT_EQ(edit("Edit1")->text(), longName);
    EXPECT_EQ(edit("Edit1")->cursorPosition(), 0) << "shown from its start";
    // The grid's object cell carries the full name as its tool tip.
    EXPECT_EQ(grid()->model()->index(0, 3).data(Qt::ToolTipRole).toString(), longName);
}

TEST_F(MainWindow, ListsTheCardsOfTheFile)
{
    CardRecord a = test::fullCard(17);
    // Only this card gets a programming date, so the programming column has a value to show in row
    // 1.
    a.programmedAt = toOleDate(QDateTime(QDate(2026, 12, 15), QTime(9, 30, 0)));
    CardRecord b = test::fullCard(4000000000u & 0x7FFFFFFF);
    b.deviceCode = -1; // shown as an unsigned number
    CardRecord tmpl{};
    setText(tmpl.serverAddress1, QStringLiteral("10.0.0.1"));
    // Slots 0, 5 and 8999 appear as rows 1, 6 and 9000. The template's first server address is
    // what empty slots will show.
    startWith({{0, a}, {5, b}, {8999, test::fullCard(31999)}}, tmpl);

    EXPECT_TRUE(messages.shown().isEmpty());
    EXPECT_EQ(cell(1, 1), QStringLiteral("17"));
    EXPECT_EQ(cell(1, 2), getText(a.cardNumber));
    EXPECT_EQ(cell(1, 3), getText(a.objectName));
    EXPECT_EQ(cell(1, 4), oleDateText(a.changedAt));
    EXPECT_FALSE(cell(1, 4).isEmpty());
    EXPECT_EQ(cell(1, 5), oleDateText(a.programmedAt));
    // Device code -1 is read as an unsigned 32-bit number: 2^32 - 1 = 4294967295.
    EXPECT_EQ(cell(6, 1), QStringLiteral("4294967295"));
    EXPECT_EQ(cell(6, 5), QString()) << "never programmed";
    EXPECT_EQ(cell(9000, 1), QStringLiteral("31999"));
    // Row 2 is slot 1, which was never written.
    EXPECT_EQ(cell(2, 1), QString());

    // The first row's card is shown; an empty slot shows the template.
    EXPECT_EQ(text("CodeUoo"), QStringLiteral("17"));
    EXPECT_EQ(text("ProgID1"), QStringLiteral("1234"));
    EXPECT_TRUE(button("radioBtn")->isEnabled());
    // Row 3 is the empty slot 2, so the editor shows the template: its server address and no
    // device code, with the radio button off.
    form->selectGridRow(3);
    EXPECT_EQ(form->currentSlot, 2);
    EXPECT_EQ(text("Ip1GsmEdit"), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(text("CodeUoo"), QString());
    EXPECT_FALSE(button("radioBtn")->isEnabled());
}

TEST_F(MainWindow, StartUpProblemsWithTheFile)
{
    // A file that cannot be opened: the installer is told and the window is not used.
    QDir().mkdir(kFile);
    // A folder in place of the file cannot be read as a file. The start fails with an error that
    // names the file.
    start();
    EXPECT_TRUE(form->startFailed());
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_EQ(lastMessage().caption, QStringLiteral("Ошибка"));
    EXPECT_TRUE(lastMessage().text.contains(kFile));
    // The window is destroyed before the folder is removed.
    form.reset();
    QDir().rmdir(kFile);

    // A link that leads nowhere is no missing file: the system's reason, and nothing is written.
    messages.clear();
    // The link points into a folder that does not exist, so opening it fails with ENOENT, and the
    // message carries the system's text for that error.
    ASSERT_TRUE(QFile::link(QStringLiteral("gone/ProgInfo_10.K7T"), kFile));
    start();
    EXPECT_TRUE(form->startFailed());
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_EQ(lastMessage().caption, QStringLiteral("Ошибка"));
    EXPECT_TRUE(lastMessage().text.contains(QString::fromLocal8Bit(std::strerror(ENOENT)))) << lastMessage().text.toStdString();
    form.reset();
    // The link is still a link afterwards, so the failed start did not put a file in its place.
    EXPECT_TRUE(QFileInfo(kFile).isSymLink());
    QFile::remove(kFile);

    // A file of a wrong size is kept aside and the installer is told once.
    messages.clear();
    // 1000 bytes is not kCardFileSize, so the start goes on with an empty table and shows the
    // store's startup notice as a warning.
    test::writeFile(kFile, QByteArray(1000, '\x01'));
    start();
    EXPECT_FALSE(form->startFailed());
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_EQ(lastMessage().caption, QStringLiteral("Внимание"));
    EXPECT_EQ(lastMessage().text, form->cards.startupNotice());
    EXPECT_EQ(cell(1, 1), QString());
    form.reset();

    // So is a radio devices file that cannot be loaded, after the card database's notice.
    messages.clear();
    // Two messages are expected, the card notice first and the radio file's warning last.
    test::writeFile(QStringLiteral("RadioSensors.K7T"), QByteArray(1000, '\x02'));
    start();
    EXPECT_FALSE(form->startFailed());
    ASSERT_EQ(messages.shown().size(), 2);
    EXPECT_EQ(lastMessage().caption, QStringLiteral("Внимание"));
    EXPECT_TRUE(lastMessage().text.startsWith(QStringLiteral("Файл радиоустройств RadioSensors.K7T не удалось прочитать")))
        << lastMessage().text.toStdString();
}

// ---------------------------------------------------------------------------- card and editor

TEST_F(MainWindow, ShowAndCollectRoundTripEveryBoundControl)
{
    CardRecord full = test::fullCard(1234);
    // programmedAt and prevProgId get nonzero values, so the byte comparison covers them with real
    // data.
    full.programmedAt = 46000.25;
    full.prevProgId = 0x0A0B;

    CardRecord other{}; // the other bit and selector values, every text at its limit
    for (const TextField& f : kTextFields) {
        // One character fewer than the field's byte width, all Cyrillic, written into the raw
        // bytes at the field's offset.
        const QString value = QString(int(f.width - 1), QChar(0x0416)); // "Ж"
        writeTextField(reinterpret_cast<char*>(cardBytes(other)) + f.offset, f.width, value);
    }
    other.deviceCode = 0;
    other.loop1Type = 1;
    other.buzzerProfile = 0;
    other.entryDelay = 120;
    other.modeFlags = ModePowerCheckOff | ModeAllowParamsUpdate;
    other.radioSupport = 3;
    other.smsFlags = SmsToNumber2 | SmsGuardMode | SmsKtc | SmsAlarm;
    other.changedAt = 45000.5;
    other.progId = 0xFFFF;

    // For each card, a fresh window starts on a file holding only that card in slot 0. The
    // editor's controls are then read back over a copy of the card.
    for (const CardRecord& card : {full, other}) {
        messages.clear();
        startWith({{0, card}});
        CardRecord collected = card;
        // collectCard stamps changedAt with the current time, so it must not be earlier than the
        // moment before the call, less a small allowance for rounding.
        const double before = oleNow();
        form->collectCard(collected);
        EXPECT_GE(double(collected.changedAt), before - 1e-6);
        // changedAt is put back so that the byte comparison covers every other field.
        collected.changedAt = card.changedAt;
        EXPECT_TRUE(sameBytes(collected, card)) << "code " << int(card.deviceCode);
        // After collectCard, the store's template equals the template made from this card,
        // although the file held an all-zero template.
        EXPECT_TRUE(sameBytes(form->cards.cardTemplate(), makeCardTemplate(card)));
    }
}

TEST_F(MainWindow, ForeignSelectorCodesShowWithoutSelection)
{
    CardRecord card = test::fullCard(5);
    // Codes with no entry in their selectors leave those selectors without a current entry and the
    // profile description empty.
    card.loop1Type = 0x1F;
    card.radioSupport = 7;
    card.buzzerProfile = 9;
    CardRecord kts = test::fullCard(6);
    kts.loop1Type = 0x13;
    startWith({{0, card}, {1, kts}});

    EXPECT_EQ(combo("Cord1")->currentIndex(), -1);
    EXPECT_EQ(combo("radioCombo")->currentIndex(), -1);
    EXPECT_EQ(combo("RelayComboBox1")->currentIndex(), -1);
    EXPECT_EQ(w<QLabel>("Label40")->text(), QString());
    // The radio button still follows whether the slot holds a card.
    EXPECT_TRUE(button("radioBtn")->isEnabled());

    form->selectGridRow(2);
    // loop1Type 0x13 is shown as entry 3, and collecting gives 3, not 0x13.
    EXPECT_EQ(combo("Cord1")->currentIndex(), 3);
    CardRecord collected = form->cards.slot(1);
    form->collectCard(collected);
    EXPECT_EQ(collected.loop1Type, 3);
}

TEST_F(MainWindow, ANewCardStartsFromTheTemplateOfTheLastSave)
{
    // An empty database: every slot and the template start all zero.
    startWith({});
    enterEditMode();
    type("NCardEdit", QStringLiteral("К-1"));
    type("CodeUoo", QStringLiteral("0x1F"));
    type("Pin1Edit", QStringLiteral("1111"));
    type("Pin2Edit", QStringLiteral("2222"));
    type("Ip1GsmEdit", QStringLiteral("10.1.1.1"));
    type("Ip2GsmEdit", QStringLiteral("10.2.2.2"));
    type("Port1GsmEdit", QStringLiteral("6001"));
    type("Port2GsmEdit", QStringLiteral("6002"));
    type("APN1Edit", QStringLiteral("apn.one"));
    type("APN2Edit", QStringLiteral("apn.two"));
    type("LoginGsm1Edit", QStringLiteral("user"));
    type("PassGsm1Edit", QStringLiteral("pass"));
    type("timePassEdit", QStringLiteral("45"));
    combo("Cord1")->setCurrentIndex(4);
    combo("RelayComboBox1")->setCurrentIndex(2);
    combo("radioCombo")->setCurrentIndex(1);
    combo("redIndicCombo")->setCurrentIndex(1);
    setChecked("batCheck", true);
    setChecked("allowUpdateCheck", true);
    setChecked("sendSMS1Check", true);
    type("smsNumber1Edit", QStringLiteral("89001234567"));
    type("smsObjNameEdit", QStringLiteral("Склад"));
    setChecked("smsFireCheck", true);
    clickSave();
    ASSERT_TRUE(messages.shown().isEmpty()) << lastMessage().text.toStdString();
    EXPECT_FALSE(form->editMode);
    EXPECT_TRUE(form->cardsSaved);
    // "0x1F" is stored as 31 and the grid shows 31, while the editor keeps the typed text.
    EXPECT_EQ(int(form->cards.slot(0).deviceCode), 31);
    EXPECT_EQ(text("CodeUoo"), QStringLiteral("0x1F")) << "the editor keeps what was typed";
    EXPECT_EQ(cell(1, 1), QStringLiteral("31"));
    EXPECT_EQ(cell(1, 2), QStringLiteral("К-1"));
    EXPECT_TRUE(sameBytes(slotInFile(0), form->cards.slot(0))) << "saved at once";

    // Row 2 is an empty slot, so it shows the template of the card just saved. Server, port,
    // access point, login, password, entry delay and selector settings carry over. Code, PINs,
    // card number and the SMS settings come back empty or off.
    form->selectGridRow(2);
    EXPECT_EQ(text("Ip1GsmEdit"), QStringLiteral("10.1.1.1"));
    EXPECT_EQ(text("Port2GsmEdit"), QStringLiteral("6002"));
    EXPECT_EQ(text("APN2Edit"), QStringLiteral("apn.two"));
    EXPECT_EQ(text("LoginGsm1Edit"), QStringLiteral("user"));
    EXPECT_EQ(text("PassGsm1Edit"), QStringLiteral("pass"));
    EXPECT_EQ(text("timePassEdit"), QStringLiteral("45"));
    EXPECT_EQ(combo("Cord1")->currentIndex(), 4);
    EXPECT_EQ(combo("RelayComboBox1")->currentIndex(), 2);
    EXPECT_EQ(w<QLabel>("Label40")->text(), buzzerProfileText(2));
    EXPECT_EQ(combo("radioCombo")->currentIndex(), 1);
    EXPECT_EQ(text("CodeUoo"), QString());
    EXPECT_EQ(text("Pin1Edit"), QString());
    EXPECT_EQ(text("Pin2Edit"), QString());
    EXPECT_EQ(text("NCardEdit"), QString());
    EXPECT_EQ(text("smsNumber1Edit"), QString());
    EXPECT_EQ(text("smsObjNameEdit"), QString());
    EXPECT_FALSE(check("sendSMS1Check")->isChecked());
    EXPECT_FALSE(check("smsFireCheck")->isChecked());
    EXPECT_FALSE(check("smsFireCheck")->isEnabled());
    EXPECT_FALSE(edit("smsNumber1Edit")->isEnabled());
    // A new card never inherits the mode flags.
    EXPECT_FALSE(check("batCheck")->isChecked());
    EXPECT_FALSE(check("allowUpdateCheck")->isChecked());
    EXPECT_EQ(combo("redIndicCombo")->currentIndex(), 0);
    EXPECT_FALSE(edit("ipUpdateEdit")->isEnabled());
}

TEST_F(MainWindow, FieldBehaviours)
{
    start();
    enterEditMode();
    // SMS boxes follow their check boxes and keep their contents.
    setChecked("sendSMS1Check", true);
    type("smsNumber1Edit", QStringLiteral("89000000001"));
    setChecked("smsAlarmCheck", true);
    // With SMS 1 on, its number box and the alarm box are usable.
    EXPECT_TRUE(edit("smsNumber1Edit")->isEnabled());
    // The second number box stays off while its own check box is off.
    EXPECT_FALSE(edit("smsNumber2Edit")->isEnabled());
    EXPECT_TRUE(check("smsAlarmCheck")->isEnabled());
    // Turning SMS 1 off disables its number box and the alarm box, but both keep their contents
    // and check state.
    setChecked("sendSMS1Check", false);
    EXPECT_FALSE(edit("smsNumber1Edit")->isEnabled());
    EXPECT_FALSE(check("smsAlarmCheck")->isEnabled());
    EXPECT_EQ(text("smsNumber1Edit"), QStringLiteral("89000000001"));
    EXPECT_TRUE(check("smsAlarmCheck")->isChecked());
    setChecked("sendSMS2Check", true);
    // Turning SMS 2 on enables its number box and the guard mode box.
    EXPECT_TRUE(check("smsGuardModeCheck")->isEnabled());
    EXPECT_TRUE(edit("smsNumber2Edit")->isEnabled());

    // Update boxes follow their check box; the default button fills all three anyway.
    type("ipUpdateEdit", QString());
    type("portUpdateEdit", QStringLiteral("1"));
    type("portParamsEdit", QString());
    // The default button writes the default server and both ports even while updates are off, and
    // leaves the check box unchanged.
    button("defaultUpdSettings")->click();
    EXPECT_EQ(text("ipUpdateEdit"), QLatin1String(kDefaultUpdateServer));
    EXPECT_EQ(text("portUpdateEdit"), QStringLiteral("25001"));
    EXPECT_EQ(text("portParamsEdit"), QStringLiteral("25002"));
    EXPECT_FALSE(edit("ipUpdateEdit")->isEnabled());
    EXPECT_FALSE(check("allowUpdateCheck")->isChecked());
    // Checking the box enables the server and update port boxes.
    setChecked("allowUpdateCheck", true);
    EXPECT_TRUE(edit("ipUpdateEdit")->isEnabled());
    EXPECT_TRUE(edit("portUpdateEdit")->isEnabled());

    // The profile description follows the selector at once.
    combo("RelayComboBox1")->setCurrentIndex(1);
    EXPECT_EQ(w<QLabel>("Label40")->text(), buzzerProfileText(1));
}

TEST_F(MainWindow, TextBoxesTakeOnlyWhatTheCodePageHoldsAndCutAtTheirLimit)
{
    start();
    enterEditMode();
    QLineEdit* object = edit("Edit1");
    // Characters outside the code page are dropped one by one. The emoji and the check mark
    // vanish, their surrounding spaces stay, and "№" is kept.
    object->insert(QStringLiteral("Дом 😀 №5 ✓ ok"));
    EXPECT_EQ(object->text(), QStringLiteral("Дом  №5  ok"));
    object->clear();
    // Tab, escape, carriage return, line feed and DEL are all dropped.
    object->insert(QStringLiteral("a\tb\x1b" "c\r\nd\x7f" "e"));
    EXPECT_EQ(object->text(), QStringLiteral("abcde")) << "control characters never reach a card";
    QLineEdit* number = edit("NCardEdit");
    // Text is cut at the box's limit: fourteen letters go in and the first ten stay.
    number->insert(QStringLiteral("АБВГДЕЁЖЗИЙКЛМ"));
    EXPECT_EQ(number->text(), QStringLiteral("АБВГДЕЁЖЗИ"));
    struct Limit {
        const char* name;
        int max;
    };
    // The maximum length of each box, in characters.
    for (const Limit& l : {Limit{"CodeUoo", 9}, Limit{"timePassEdit", 3}, Limit{"Pin1Edit", 4},
                           Limit{"Ip2GsmEdit", 24}, Limit{"Port1GsmEdit", 5}, Limit{"PassGsm2Edit", 19},
                           Limit{"smsNumber2Edit", 11}, Limit{"smsObjNameEdit", 10}, Limit{"ipUpdateEdit", 18},
                           Limit{"portParamsEdit", 5}, Limit{"RemarkEdit", 39}, Limit{"FIOEdit", 99},
                           Limit{"Number2_Edit", 14}, Limit{"SIM_ID1_Edit", 24}, Limit{"PUK2_Edit", 19}})
        EXPECT_EQ(edit(l.name)->maxLength(), l.max) << l.name;
}

// ---------------------------------------------------------------------------- edit, cancel, delete

TEST_F(MainWindow, EditAndCancel)
{
    startWith({{0, test::fullCard(17)}});
    button("BitBtn1")->click();
    EXPECT_TRUE(form->editMode);
    EXPECT_EQ(button("BitBtn1")->text(), QStringLiteral("Отменить редактирование"));
    // Edit mode turns view mode's enabled states around. The editor and the save and delete
    // buttons come on, and the list, search and tool buttons go off.
    for (const char* name : {"GroupBox1", "MainGSM_Sheet", "UpdateSheet", "TabSheet1", "BitBtn2", "BitBtn3"})
        EXPECT_TRUE(w<QWidget>(name)->isEnabled()) << name;
    for (const char* name : {"SetsGrid", "SearchEdit", "SpeedButton3", "ProgBtn", "SpeedButton1", "ctrlWinBtn"})
        EXPECT_FALSE(w<QWidget>(name)->isEnabled()) << name;

    type("Edit1", QStringLiteral("Другой объект"));
    combo("RelayComboBox1")->setCurrentIndex(1);
    EXPECT_EQ(w<QLabel>("Label40")->text(), buzzerProfileText(1));

    // Answering No to the cancel question keeps edit mode and the typed text.
    messages.answer(MsgNo);
    button("BitBtn1")->click();
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_EQ(lastMessage().text, QStringLiteral("Все изменения будут утеряны. Отменить редактирование?"));
    EXPECT_EQ(lastMessage().caption, QStringLiteral("Внимание"));
    EXPECT_EQ(lastMessage().buttons, MsgButtons::YesNo);
    EXPECT_TRUE(form->editMode);
    EXPECT_EQ(text("Edit1"), QStringLiteral("Другой объект"));

    // With Yes, the editor is filled again from the stored card. The object name and the profile
    // selector return to the values of fullCard(17).
    messages.answer(MsgYes);
    button("BitBtn1")->click();
    EXPECT_FALSE(form->editMode);
    EXPECT_EQ(text("Edit1"), getText(test::fullCard(17).objectName));
    EXPECT_EQ(combo("RelayComboBox1")->currentIndex(), 2);
    EXPECT_EQ(w<QLabel>("Label40")->text(), buzzerProfileText(2));
    EXPECT_FALSE(w<QWidget>("GroupBox1")->isEnabled());
    EXPECT_TRUE(grid()->isEnabled());
    // The file written at start must still hold code 17 in slot 0.
    EXPECT_FALSE(QFileInfo::exists(kFile) && slotInFile(0).deviceCode != 17) << "cancelling writes nothing";
}

TEST_F(MainWindow, DeleteEmptiesTheRowAndWritesTheFileAtOnce)
{
    CardRecord tmpl{};
    setText(tmpl.apn1, QStringLiteral("template.apn"));
    startWith({{0, test::fullCard(17)}, {1, test::fullCard(18)}}, tmpl);
    // The file is emptied after the window has read it, so any later write shows as a change in
    // size.
    test::writeFile(kFile, QByteArray()); // any write shows in the file
    enterEditMode();

    messages.answer(MsgNo);
    button("BitBtn3")->click();
    // No keeps edit mode and writes nothing, so the file stays empty.
    EXPECT_EQ(lastMessage().text, QStringLiteral("Вы точно хотите удалить запись безвозвратно?"));
    EXPECT_EQ(lastMessage().caption, QStringLiteral("Внимание"));
    EXPECT_TRUE(form->editMode);
    EXPECT_EQ(test::readFile(kFile).size(), 0);

    messages.answer(MsgYes);
    button("BitBtn3")->click();
    // Yes leaves edit mode, clears row 1 and writes the whole file. Slot 0 becomes all zero bytes,
    // while slot 1 keeps code 18.
    EXPECT_FALSE(form->editMode);
    EXPECT_EQ(cell(1, 1), QString());
    EXPECT_EQ(cell(1, 3), QString());
    EXPECT_EQ(cell(2, 1), QStringLiteral("18"));
    EXPECT_EQ(test::readFile(kFile).size(), kCardFileSize);
    EXPECT_TRUE(sameBytes(slotInFile(0), CardRecord{}));
    EXPECT_EQ(int(slotInFile(1).deviceCode), 18);
    EXPECT_EQ(text("APN1Edit"), QStringLiteral("template.apn")) << "the emptied slot shows the template";
    EXPECT_EQ(text("CodeUoo"), QString());

    // The deleted card's code can be used again at once.
    form->selectGridRow(3);
    // Row 3 is slot 2. Code 17 belonged to the slot 0 card deleted above, so the save must not
    // report it as taken.
    enterEditMode();
    type("NCardEdit", QStringLiteral("N"));
    type("CodeUoo", QStringLiteral("17"));
    // Fills every field the save requires.
    for (const char* name : {"Pin1Edit", "Pin2Edit"})
        type(name, QStringLiteral("1234"));
    for (const char* name : {"Ip1GsmEdit", "Ip2GsmEdit", "APN1Edit", "APN2Edit"})
        type(name, QStringLiteral("a"));
    for (const char* name : {"Port1GsmEdit", "Port2GsmEdit"})
        type(name, QStringLiteral("5000"));
    // The delete question is cleared, so only messages from this save are counted.
    messages.clear();
    clickSave();
    EXPECT_TRUE(messages.shown().isEmpty()) << lastMessage().text.toStdString();
    EXPECT_EQ(cell(3, 1), QStringLiteral("17"));
}

// ---------------------------------------------------------------------------- search

TEST_F(MainWindow, SearchPasses)
{
    CardRecord shop = test::fullCard(100);
    setText(shop.objectName, QStringLiteral("Кафе РОМАШКА"));
    CardRecord sim = test::fullCard(200);
    setText(sim.simId2, QStringLiteral("AbC-77"));
    CardRecord far = test::fullCard(300);
    setText(far.cardNumber, QStringLiteral("N-AbC-77"));
    CardRecord onlyFirst = test::fullCard(400);
    setText(onlyFirst.remark, QStringLiteral("x"));
    setText(onlyFirst.puk1, QStringLiteral("Единственный"));
    // The cards sit in rows 1, 4, 11 and 51. PUK 1 of row 1, SIM id 2 of row 4, the object name of
    // row 11 and the card number of row 51 hold the texts searched for.
    startWith({{0, onlyFirst}, {3, sim}, {10, shop}, {50, far}});
    QLineEdit* box = edit("SearchEdit");

    // Typing searches from row 1 on every keystroke; grid columns ignore letter case.
    box->setText(QStringLiteral("ромашка"));
    // Lower-case text finds the upper-case object name in row 11. The row, the current slot and
    // searchRow move together.
    EXPECT_EQ(form->gridCurrentRow(), 11);
    EXPECT_EQ(form->currentSlot, 10);
    EXPECT_EQ(form->searchRow, 11);
    EXPECT_EQ(text("CodeUoo"), QStringLiteral("100"));

    // SIM fields need the same letter case.
    box->setText(QStringLiteral("abc-77"));
    // SIM id "AbC-77" in row 4 is not matched by "abc-77", but row 51's card number, a grid
    // column, is.
    EXPECT_EQ(form->gridCurrentRow(), 51) << "only the card number in the grid matches";
    box->setText(QStringLiteral("AbC-77"));
    EXPECT_EQ(form->gridCurrentRow(), 51) << "a grid match further down wins over a card match";
    // Find next goes on past row 51, wraps and finds the SIM match in row 4. Return in the box
    // does the same and comes back to row 51.
    button("SpeedButton3")->click();
    EXPECT_EQ(form->gridCurrentRow(), 4) << "wrapped round to the card match";
    sendKey(box, Qt::Key_Return);
    EXPECT_EQ(form->gridCurrentRow(), 51);

    // The shown row as the only match: find-next keeps the selection.
    box->setText(QStringLiteral("РОМАШ"));
    EXPECT_EQ(form->gridCurrentRow(), 11);
    button("SpeedButton3")->click();
    EXPECT_EQ(form->gridCurrentRow(), 11);
    EXPECT_EQ(form->searchRow, 11);

    // Nothing found: nothing changes.
    box->setText(QStringLiteral("нет такого"));
    // A search that finds nothing keeps the row and slot, but searchRow becomes 0, as the next
    // check shows.
    EXPECT_EQ(form->gridCurrentRow(), 11);
    EXPECT_EQ(form->currentSlot, 10);

    // A click on the row already selected: the search goes on from that row.
    EXPECT_EQ(form->searchRow, 0);
    // The window must be shown for the grid to have row geometry to click on.
    form->show();
    // Column 2 of model row 10, the card number cell of row 11.
    const QRect shown = grid()->visualRect(grid()->model()->index(10, 2));
    ASSERT_FALSE(shown.isEmpty());
    // A press and release on the row already selected sets searchRow back to that row.
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent click(type, shown.center(), grid()->viewport()->mapToGlobal(shown.center()), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(grid()->viewport(), &click);
    }
    EXPECT_EQ(form->searchRow, 11);
    EXPECT_EQ(form->currentSlot, 10);

    // With searchRow 1 the passes from row 1 are skipped.
    box->setText(QStringLiteral("Единственный"));
    // "Единственный" is only in PUK 1 of slot 0, so it is found in row 1 and searchRow becomes 1.
    EXPECT_EQ(form->gridCurrentRow(), 1);
    EXPECT_EQ(form->searchRow, 1);
    // Selecting a row sets searchRow to that row.
    form->selectGridRow(5);
    EXPECT_EQ(form->searchRow, 5);
    form->selectGridRow(1);
    // From row 1, find next stays at row 1, with searchRow still 1.
    button("SpeedButton3")->click();
    EXPECT_EQ(form->gridCurrentRow(), 1);
    EXPECT_EQ(form->searchRow, 1);

    // Leaving an empty box puts the prompt back; clicking into the box selects its text.
    box->setText(QString());
    leave(box, Qt::ActiveWindowFocusReason);
    EXPECT_EQ(box->text(), QString()) << "switching to another window does not leave the box";
    leave(box);
    EXPECT_EQ(box->text(), QStringLiteral("(Поиск...)"));
    // A mouse release in the box selects its whole text, here the prompt.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(box, &release);
    EXPECT_EQ(box->selectedText(), box->text());
    // No search, whether it found something or not, showed a message.
    EXPECT_TRUE(messages.shown().isEmpty());
}

// ---------------------------------------------------------------------------- validation

struct SaveCase {
    // Label shown in the failure trace.
    const char* what;
    // Change made to the filled editor before the save.
    std::function<void(MainWindow&)> change;
    QString message; // empty: the save goes through
};

// The parameter indexes kSaveCases, and each case starts a fresh window.
class Validation : public MainWindow, public ::testing::WithParamInterface<int> {
protected:
    // A card in slot 1 with every required field valid; slot 0 holds code 17.
    void startEditing()
    {
        // Slot 0 holds code 17, so duplicate codes can be tested. Editing is done in row 2, the
        // empty slot 1.
        startWith({{0, test::fullCard(17)}});
        form->selectGridRow(2);
        enterEditMode();
        type("NCardEdit", QStringLiteral("К-2"));
        type("CodeUoo", QStringLiteral("18"));
        type("Pin1Edit", QStringLiteral("1234"));
        type("Pin2Edit", QStringLiteral("0000"));
        type("Ip1GsmEdit", QStringLiteral("10.0.0.1"));
        type("Ip2GsmEdit", QStringLiteral("10.0.0.2"));
        type("Port1GsmEdit", QStringLiteral("5000"));
        type("Port2GsmEdit", QStringLiteral("65535"));
        type("APN1Edit", QStringLiteral("apn1"));
        type("APN2Edit", QStringLiteral("apn2"));
        // Login and password 1 are emptied. The first case still saves, so these fields are not
        // required.
        type("LoginGsm1Edit", QString());
        type("PassGsm1Edit", QString());
        type("timePassEdit", QStringLiteral("60"));
    }
};

// Text that follows the list of bad fields in the port and PIN message.
const QString kWrongPortsTail = QStringLiteral("\n\n*Номера портов должны быть от 5000 до 65535\n*PIN-коды должны быть 4х-значные");
QString wrongPorts(const QString& list) { return QStringLiteral("Ошибочные данные в полях:\n\n") + list + kWrongPortsTail; }
// Expected for any code outside 0 to 31999, text that is no number included.
const QString kWrongCode = QStringLiteral("Ошибочные данные в полях:\n\nКод УО\n\n\nКод УОО должен быть в диапазоне 0 - 31999");
const QString kWrongDelay = QStringLiteral("Задержка входного шлейфа должна бьть в интервале 0-120 сек.");
const QString kWrongUpdate = QStringLiteral("Неверные значения IP или порта сервера обновлений.");
const QString kWrongParams = QStringLiteral("Неверное значение порта управления параметрами.");
QString wrongSms(const QString& list)
{
    return QStringLiteral("Неверные данные в полях:\n\n") + list +
           QStringLiteral("\nВсе используемые номера телефонов должны содержать 11 цифр и начинаться с 8");
}

// Returns a change that sets a line edit's text by object name. Only the pointers are copied, so
// name and value must outlive the case, as string literals do.
auto set(const char* name, const char* value)
{
    return [=](MainWindow& m) {
        m.form->findChild<QLineEdit*>(QString::fromLatin1(name))->setText(QString::fromUtf8(value));
    };
}
// Runs a, then b. Nest it for more than two changes.
auto both(std::function<void(MainWindow&)> a, std::function<void(MainWindow&)> b)
{
    return [=](MainWindow& m) { a(m); b(m); };
}
// Checks a box by clicking it, only when it is unchecked.
auto checked(const char* name)
{
    return [=](MainWindow& m) {
        auto* box = m.form->findChild<QCheckBox*>(QString::fromLatin1(name));
        if (!box->isChecked())
            box->click();
    };
}

// Each case changes the valid card in one way. The code takes hexadecimal, so "0x1F" (31) saves
// and "$11" (17) is a duplicate, but ports do not: "$1388" is 5000 yet is rejected. Blank-only
// text counts as missing. An SMS number is checked only while its box is on, and must be 8
// followed by ten digits. The update server and port, 1000 to 65535, are checked only while
// updates are allowed, the parameter port even without that.
const SaveCase kSaveCases[] = {
    {"valid as filled", [](MainWindow&) {}, {}},
    {"empty card number and PIN2", both(set("NCardEdit", ""), set("Pin2Edit", "")),
     QStringLiteral("Заполните ВСЕ необходимые поля перед сохранением!\nПропущенные поля:\n\nНомер карточки\nPIN2\n")},
    {"every required field empty",
     [](MainWindow& m) {
         // The missing fields are listed in a fixed order, in which APN 2 comes before port 2.
         for (const char* n : {"NCardEdit", "CodeUoo", "Pin1Edit", "Ip1GsmEdit", "Port1GsmEdit", "APN1Edit",
                               "Pin2Edit", "Ip2GsmEdit", "APN2Edit", "Port2GsmEdit"})
             m.type(n, QString());
     },
     QStringLiteral("Заполните ВСЕ необходимые поля перед сохранением!\nПропущенные поля:\n\nНомер карточки\nКод УО\n"
                    "PIN1\nIP Адрес МС (WAN1)\nПорт МС (WAN1)\nТочка доступа 1\nPIN2\nIP Адрес МС (WAN2)\n"
                    "Точка доступа 2\nПорт МС (WAN2)\n")},
    {"empty logins and passwords", both(set("LoginGsm2Edit", ""), set("PassGsm2Edit", "")), {}},
    {"card number and access point of blanks only", both(set("NCardEdit", "   "), set("APN1Edit", " ")),
     QStringLiteral("Заполните ВСЕ необходимые поля перед сохранением!\nПропущенные поля:\n\nНомер карточки\nТочка доступа 1\n")},
    {"selectors without an entry",
     [](MainWindow& m) {
         // Index -1 leaves a selector without an entry, which the save reports as missing.
         for (const char* n : {"Cord1", "radioCombo", "RelayComboBox1"})
             m.combo(n)->setCurrentIndex(-1);
     },
     QStringLiteral("Заполните ВСЕ необходимые поля перед сохранением!\nПропущенные поля:\n\nШлейф 1\n"
                    "Поддержка радио-устройств\nПрофиль зуммера\n")},
    {"port 4999", set("Port1GsmEdit", "4999"), wrongPorts(QStringLiteral("Порт МС (WAN1)\n"))},
    {"port 65536", set("Port2GsmEdit", "65536"), wrongPorts(QStringLiteral("Порт МС (WAN2)\n"))},
    {"port in hexadecimal", set("Port1GsmEdit", "$1388"), wrongPorts(QStringLiteral("Порт МС (WAN1)\n"))},
    {"PIN of 3 digits and a port too low", both(set("Pin1Edit", "123"), set("Port2GsmEdit", "80")),
     wrongPorts(QStringLiteral("PIN1\nПорт МС (WAN2)\n"))},
    {"PIN with a letter", set("Pin2Edit", "12a4"), wrongPorts(QStringLiteral("PIN2\n"))},
    {"PIN with a sign", set("Pin1Edit", "-123"), wrongPorts(QStringLiteral("PIN1\n"))},
    {"code -5", set("CodeUoo", "-5"), kWrongCode},
    {"code abc", set("CodeUoo", "abc"), kWrongCode},
    {"code 32000", set("CodeUoo", "32000"), kWrongCode},
    {"code 31999", set("CodeUoo", "31999"), {}},
    {"code 0x1F", set("CodeUoo", "0x1F"), {}},
    {"code of another card", set("CodeUoo", "17"), QStringLiteral("Такой код УО уже есть в базе")},
    {"code 17 in hexadecimal", set("CodeUoo", "$11"), QStringLiteral("Такой код УО уже есть в базе")},
    {"SMS number starting with 7", both(checked("sendSMS1Check"), set("smsNumber1Edit", "79001234567")),
     wrongSms(QStringLiteral("Номер 1 для отправки SMS\n"))},
    {"both SMS numbers wrong",
     both(both(checked("sendSMS1Check"), set("smsNumber1Edit", "8900")),
          both(checked("sendSMS2Check"), set("smsNumber2Edit", ""))),
     wrongSms(QStringLiteral("Номер 1 для отправки SMS\nНомер 2 для отправки SMS\n"))},
    {"SMS number of 11 digits starting with 8", both(checked("sendSMS2Check"), set("smsNumber2Edit", "89001234567")), {}},
    {"SMS number 8 and ten other characters", both(checked("sendSMS2Check"), set("smsNumber2Edit", "8-900-12345")),
     wrongSms(QStringLiteral("Номер 2 для отправки SMS\n"))},
    {"SMS number 8 and letters", both(checked("sendSMS1Check"), set("smsNumber1Edit", "8abcdefghij")),
     wrongSms(QStringLiteral("Номер 1 для отправки SMS\n"))},
    {"SMS number unused", set("smsNumber1Edit", "junk"), {}},
    {"entry delay 0", set("timePassEdit", "0"), {}},
    {"entry delay 120", set("timePassEdit", "120"), {}},
    {"entry delay 121", set("timePassEdit", "121"), kWrongDelay},
    {"entry delay empty", set("timePassEdit", ""), kWrongDelay},
    {"update server empty while unused", set("ipUpdateEdit", ""), {}},
    {"update server empty", both(checked("allowUpdateCheck"), set("ipUpdateEdit", "")), kWrongUpdate},
    {"update port 999", both(checked("allowUpdateCheck"), set("portUpdateEdit", "999")), kWrongUpdate},
    {"update port 65536", both(checked("allowUpdateCheck"), set("portUpdateEdit", "65536")), kWrongUpdate},
    {"update port 1000", both(checked("allowUpdateCheck"), set("portUpdateEdit", "1000")), {}},
    {"parameter port 999", set("portParamsEdit", "999"), kWrongParams},
    {"parameter port empty", set("portParamsEdit", ""), kWrongParams},
};

TEST_P(Validation, SaveChecksInTheirOrder)
{
    const SaveCase& c = kSaveCases[GetParam()];
    SCOPED_TRACE(c.what);
    startEditing();
    c.change(*this);
    // Every line edit's text is recorded before the save, so a rejected save can be shown to
    // change none of them.
    QStringList before;
    for (QLineEdit* e : form->findChildren<QLineEdit*>())
        before << e->text();

    clickSave();
    // An empty message means the save must go through: edit mode ends, and slot 1 is stored and
    // written to the file.
    if (c.message.isEmpty()) {
        EXPECT_TRUE(messages.shown().isEmpty()) << lastMessage().text.toStdString();
        EXPECT_FALSE(form->editMode);
        EXPECT_TRUE(form->cardsSaved);
        EXPECT_FALSE(isEmptySlot(form->cards.slot(1)));
        EXPECT_TRUE(sameBytes(slotInFile(1), form->cards.slot(1)));
        return;
    }
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_EQ(lastMessage().text, c.message);
    // The caption of a rejected save carries an exclamation mark, unlike the question boxes.
    EXPECT_EQ(lastMessage().caption, QStringLiteral("Внимание!"));
    EXPECT_EQ(lastMessage().buttons, MsgButtons::Ok);
    EXPECT_TRUE(form->editMode);
    EXPECT_FALSE(form->cardsSaved);
    EXPECT_TRUE(button("BitBtn2")->isEnabled());
    // The store and the file are both left as startWith made them.
    EXPECT_TRUE(isEmptySlot(form->cards.slot(1)));
    EXPECT_EQ(test::readFile(kFile), databaseBytes({{0, test::fullCard(17)}}));
    QStringList after;
    for (QLineEdit* e : form->findChildren<QLineEdit*>())
        after << e->text();
    EXPECT_EQ(after, before);
}

// One test instance per row of kSaveCases.
INSTANTIATE_TEST_SUITE_P(Cases, Validation, ::testing::Range(0, int(std::size(kSaveCases))));

TEST_F(MainWindow, SavingACardKeepsItsCodeAndProgrammingHistory)
{
    CardRecord card = savableCard(17);
    card.programmedAt = 46001.5;
    card.prevProgId = 0x4321;
    startWith({{0, card}});
    enterEditMode();
    clickSave(); // its own code does not count as a duplicate
    EXPECT_TRUE(messages.shown().isEmpty()) << lastMessage().text.toStdString();
    const CardRecord& saved = form->cards.slot(0);
    // The programming date and both ids come through unchanged. Only changedAt moves forward, and
    // the grid shows its new text.
    EXPECT_EQ(double(saved.programmedAt), 46001.5);
    EXPECT_EQ(int(saved.progId), 0x1234);
    EXPECT_EQ(int(saved.prevProgId), 0x4321);
    EXPECT_GT(double(saved.changedAt), double(card.changedAt));
    EXPECT_EQ(cell(1, 4), oleDateText(saved.changedAt));
}

// ---------------------------------------------------------------------------- closing

TEST_F(MainWindow, ClosingInEditModeAsksFirst)
{
    start();
    enterEditMode();
    messages.answer(MsgNo);
    // With No, close() returns false, and the window stays in edit mode with its editor enabled.
    EXPECT_FALSE(form->close());
    EXPECT_EQ(lastMessage().text,
              QStringLiteral("Включен режим редактирования. Хотите выйти из программы без сохранения текущей записи?"));
    EXPECT_EQ(lastMessage().caption, QStringLiteral("Внимание"));
    EXPECT_TRUE(form->editMode);
    EXPECT_TRUE(w<QWidget>("GroupBox1")->isEnabled());

    messages.answer(MsgYes);
    // With Yes, the exit button closes the window after a second question.
    button("ExitBtn")->click();
    EXPECT_EQ(messages.shown().size(), 2);
    EXPECT_FALSE(QFileInfo::exists(kFile)) << "nothing was saved in this run";
}

TEST_F(MainWindow, ClosingWritesTheTableOnceMoreAfterASave)
{
    startWith({{0, test::fullCard(17)}});
    EXPECT_TRUE(form->close()) << "view mode closes without a question";
    EXPECT_TRUE(messages.shown().isEmpty());
    form.reset();
    QFile::remove(kFile);

    startWith({{0, savableCard(17)}});
    enterEditMode();
    clickSave();
    ASSERT_TRUE(form->cardsSaved);
    // The file is removed after the save, so its reappearance shows the write made on closing.
    QFile::remove(kFile);
    EXPECT_TRUE(form->close());
    // Closing writes the whole table, with slot 0 matching the store.
    EXPECT_EQ(test::readFile(kFile).size(), kCardFileSize);
    EXPECT_TRUE(sameBytes(slotInFile(0), form->cards.slot(0)));
}

} // namespace

namespace {

// The real message box, as the installer sees it: the answers are Russian words whatever
// translations the system has, and the box has no icon.
TEST(MessageBox, AsksInRussianWithoutIcon)
{
    QStringList captions;
    bool iconless = false;
    // The zero-delay timer fires inside the message box's own event loop, once the box is the
    // active modal widget, and inspects it there.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        iconless = box->icon() == QMessageBox::NoIcon;
        for (QAbstractButton* button : box->buttons())
            captions << button->text();
        // Clicking No ends the box, so showMessage returns MsgNo.
        box->button(QMessageBox::No)->click();
    });
    EXPECT_EQ(k7t::showMessage(QStringLiteral("Удалить запись?"), QStringLiteral("Внимание"), k7t::MsgButtons::YesNo),
              k7t::MsgNo);
    // The order of a message box's buttons depends on the platform's style, so the captions are
    // sorted before comparing.
    captions.sort();
    EXPECT_EQ(captions, QStringList({QStringLiteral("Да"), QStringLiteral("Нет")}));
    EXPECT_TRUE(iconless);
}

} // namespace
