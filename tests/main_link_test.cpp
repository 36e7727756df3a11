// Programming and reading from the main window: buttons, workers, reports, the card stamp
// and the save, against the simulated device (simulated time) and once over a real
// pseudo-terminal in real time.
#include "devsim/device_model.h"
#include "ftiDialog/ftiDialog.h"
#include "link/cable_driver.h"
#include "link/checksums.h"
#include "link/device_image.h"
#include "link/sim_cable_driver.h"
#include "main/main.h"
#include "main/messages.h"
#include "main/stop_signals.h"
#include "read_frm/read_frm.h"
#include "tests/support/served_device.h"
#include "tests/support/test_support.h"
#include "tests/support/window_checks.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QElapsedTimer>
#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QEventLoop>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

using namespace k7t;

namespace {

// Serial under which every simulated device is published; `driver.hostBytes`, `openCount` and
// `isOpen` are looked up by it, and a run that uses the device must leave it in `chosenSerial` and
// in the journal's `cable_serial` column.
const QByteArray kSerial = "K7TSIM01";
// Refusal expected when the selected slot holds no card; `RefusalsSendNothing` reaches it by
// selecting slot 5, since the fixture fills only slots 0 and 1.
const QString kEmptyText = QStringLiteral("Текущая запись НЕ СОДЕРЖИТ ДАННЫХ!\nВыберите запись с данными или создайте новую");
// Exact text after a successful programming; runs with the check on append "\n\n" and one line
// about the check's outcome to it.
const QString kSuccessText = QStringLiteral("Программирование произведено успешно!\n\nВыключите УОО и снимите перемычку "
                                            "программирования.\nНа ПЦН удалите и снова поставьте УОО на обслуживание!");

// Keeps the window's events running (or, when told, holds them back) until done() holds,
// at most 20 s of real time.
enum class Events { Run, Hold };
// Polls `done` in a loop. With `Run`, each pass processes queued events for up to 5 ms, so a
// worker's report can reach the window and run. With `Hold`, it only sleeps 1 ms and processes
// nothing, so a flag set by the worker thread is seen while its report still waits in the queue.
// Gives up and returns false after 20000 ms measured by `QElapsedTimer`, which is real time
// whatever clock the link uses.
template <typename Pred> bool waitUntil(Pred done, Events events = Events::Run)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        // `done` is tested before the time limit, so a condition that already holds returns true
        // at once, even with no events processed.
        if (t.elapsed() > 20000)
            return false;
        if (events == Events::Run)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        else
            QThread::msleep(1);
    }
    return true;
}

// Looks the button up by object name. A missing button records a non-fatal failure naming it, and
// the null pointer is still returned to the caller.
QAbstractButton* button(TForm1& form, const char* name)
{
    auto* b = form.findChild<QAbstractButton*>(QLatin1String(name));
    EXPECT_TRUE(b) << name;
    return b;
}
// No check here: a missing widget simply comes back null.
QWidget* widget(TForm1& form, const char* name)
{
    return form.findChild<QWidget*>(QLatin1String(name));
}
// The progress bar and the check box are found by the object names "Progress" and "verifyCheck".
QProgressBar* progress(TForm1& form)
{
    return form.findChild<QProgressBar*>(QStringLiteral("Progress"));
}
QCheckBox* verifyCheck(TForm1& form)
{
    return form.findChild<QCheckBox*>(QStringLiteral("verifyCheck"));
}

// The journal's rows from the first-th on as kind:result, oldest first.
QStringList journalKinds(int first = 0)
{
    // Kind and result are joined as text, so a row of kind 2 with result 0 reads "2:0". Passing
    // `first` as the journal's size taken before a run leaves only that run's rows, even when
    // earlier cases of a table added their own.
    QStringList kinds;
    for (const QVariantMap& row : test::journalRows().mid(first))
        kinds << row.value("kind").toString() + ':' + row.value("result").toString();
    return kinds;
}

// Turns a fault text such as "error=frame:4" into a spec with `parseDeviceFault`. Text that does
// not parse records a non-fatal failure naming it, and the default-constructed spec is returned
// anyway.
DeviceFaultSpec fault(const char* text)
{
    DeviceFaultSpec wanted;
    EXPECT_TRUE(parseDeviceFault(QString::fromLatin1(text), &wanted)) << text;
    return wanted;
}

// A cable of its own with a device that has the fault (none when null), for one case of a table.
struct FaultyDevice {
    // The members are built in declaration order, so `model` exists before `cables.addCable` is
    // given it, and `use` is built last around the finished driver. They are destroyed in reverse,
    // so `use` goes first and `model` last. With `attached` false, no cable carries `kSerial`,
    // which is how the "cable not found" case is made.
    FaultyDevice(SimClock& clock, const char* faultText, bool attached = true) : cables(clock), use(cables)
    {
        if (faultText)
            model.addFault(fault(faultText));
        if (attached)
            cables.addCable(kSerial, model);
    }
    DeviceModel model;
    SimCableDriver cables;
    ScopedCableDriver use;
};

// The members are built in declaration order. `dir` comes first, so every file the test writes
// lands in a fresh temporary folder, and it is removed after everything else. The window holds
// pointers to `clock` and `form2`.
class MainLink : public ::testing::Test {
protected:
    // The constructor body runs after all members exist. The two cards are saved to disk before
    // the window is created, so the window starts from them. In these tests grid row n shows slot
    // n-1, so row 1 is slot 0, the card with code 101.
    MainLink() : driver(clock), scoped(driver)
    {
        CardDatabase db;
        db.slot(0) = test::fullCard(101);
        db.slot(1) = test::fullCard(202);
        db.save();
        form = std::make_unique<TForm1>();
        form->linkClock = &clock;
        // The read-data window that reading opens. Tests close it through `Button1Click`, as a
        // user would.
        form->Form2 = &form2;
        form->selectGridRow(1);
        // Programming as it always was; the tests of the check turn it on.
        verifyCheck(*form)->setChecked(false);
    }
    // Destroying the window here, before any member goes, ends its workers while the clock,
    // driver, `form2` and `messages` it uses are all still alive.
    ~MainLink() override
    {
        form.reset();
    }
    // Publishes the fixture's `device` on `driver`. Tests that want a misbehaving device add the
    // fault before calling this, or use a `FaultyDevice` instead.
    void attach() { driver.addCable(kSerial, device); }
    // Rereads the file on each call and cuts out slot n's record: bytes n*829 to n*829+828, so
    // slot 1 is bytes 829 to 1657. Tests compare it with a `CardRecord`'s raw 829 bytes, which
    // assumes the record is stored exactly as laid out in memory.
    QByteArray savedSlot(int slot) const
    {
        return test::readFile(QStringLiteral("ProgInfo_10.K7T")).mid(slot * 829, 829);
    }
    // Pumps events until the window reports no link activity. The tests below expect the report,
    // the journal rows and the restored buttons to be in place by then.
    void runUntilIdle() { ASSERT_TRUE(waitUntil([this] { return !form->linkBusy(); })); }

    test::InTempDir dir;
    SimClock clock;
    SimCableDriver driver;
    ScopedCableDriver scoped;
    DeviceModel device;
    TForm2 form2;
    MessageScript messages;
    std::unique_ptr<TForm1> form;
};

TEST_F(MainLink, ProgrammingStampsTheCardAndSavesBeforeTheMessage)
{
    attach();
    const CardRecord before = form->cards.slot(0);
    QByteArray savedWhenShown;
    // The hook runs the moment the message box appears. Capturing the slot from disk there shows
    // whether the save happened before the message or only after it.
    messages.onShow([&](const ShownMessage&) { savedWhenShown = savedSlot(0); });

    button(*form, "ProgBtn")->click();
    // Checked straight after the click, before any event runs: starting the worker swaps the
    // button's text and locks the other controls at once.
    EXPECT_EQ(button(*form, "ProgBtn")->text(), QStringLiteral("Остановить"));
    EXPECT_FALSE(button(*form, "SpeedButton1")->isEnabled());
    EXPECT_FALSE(widget(*form, "SetsGrid")->isEnabled());
    EXPECT_FALSE(progress(*form)->isHidden());
    runUntilIdle();

    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_EQ(messages.shown()[0].text, kSuccessText);
    EXPECT_EQ(messages.shown()[0].caption, QStringLiteral("Операция завершена"));
    EXPECT_EQ(form->chosenSerial, QString::fromLatin1(kSerial));

    // The device holds the card's configuration; the card holds the image's CRC.
    const QByteArray block = device.block();
    ASSERT_EQ(block.size(), kImageSize);
    // Only bytes 18 to 295 of the written image are compared with the same range of the card
    // before programming. The bytes outside that range are not checked here.
    EXPECT_EQ(std::memcmp(block.constData() + 18, cardBytes(before) + 18, 278), 0);
    const CardRecord& after = form->cards.slot(0);
    const auto* b = reinterpret_cast<const uint8_t*>(block.constData());
    // The new `progId` is the CRC16 of the first 298 bytes the device holds. The old value moves
    // to `prevProgId`, and the stamp leaves `changedAt` as it was.
    EXPECT_EQ(int(after.progId), crc16(b, 298));
    EXPECT_EQ(int(after.prevProgId), int(before.progId));
    EXPECT_GT(double(after.programmedAt), 46000.0);
    EXPECT_EQ(double(after.changedAt), double(before.changedAt));

    // On disk by the time the message shows.
    EXPECT_EQ(savedWhenShown, QByteArray(reinterpret_cast<const char*>(&after), 829));
    EXPECT_EQ(savedSlot(0), QByteArray(reinterpret_cast<const char*>(&after), 829));
    EXPECT_EQ(button(*form, "ProgBtn")->text(), QStringLiteral("Программировать"));
    EXPECT_TRUE(button(*form, "SpeedButton1")->isEnabled());
    EXPECT_TRUE(widget(*form, "SetsGrid")->isEnabled());
    EXPECT_TRUE(progress(*form)->isHidden());

    // Without the check the device is never read; one row tells what was written.
    EXPECT_EQ(device.programmedCount(), 1);
    // `hostBytes` holds everything the host sent on this cable. With the check off, no "READ" may
    // appear in it.
    EXPECT_FALSE(driver.hostBytes(kSerial).contains("READ"));
    const auto rows = test::journalRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].value("kind").toInt(), int(journal::Kind::Programming));
    EXPECT_EQ(rows[0].value("result").toInt(), 0);
    EXPECT_EQ(rows[0].value("slot").toInt(), 0);
    EXPECT_EQ(rows[0].value("device_code").toInt(), 101);
    EXPECT_EQ(rows[0].value("cable_serial").toString(), QString::fromLatin1(kSerial));
    EXPECT_EQ(rows[0].value("prog_id").toInt(), int(after.progId));
    // With one programming, the journal's `image_crc` and `prog_id` are the same number, both
    // equal to the new `progId`.
    EXPECT_EQ(rows[0].value("image_crc").toInt(), int(after.progId));
    EXPECT_EQ(rows[0].value("block").toByteArray(), block);
}

// The stamp must follow the slot that was programmed, fixed when programming started, not the
// grid's selection at the time the report runs.
TEST_F(MainLink, StampGoesToTheProgrammedCardWhenTheSelectionMoves)
{
    attach();
    button(*form, "ProgBtn")->click();
    // Row 2 is slot 1, so a stamp sent to the current selection would land on card 202.
    form->selectGridRow(2); // as a search hit would, before the report runs
    runUntilIdle();
    EXPECT_NE(double(form->cards.slot(0).programmedAt), 0.0);
    EXPECT_EQ(double(form->cards.slot(1).programmedAt), 0.0);
}

TEST_F(MainLink, RefusalsSendNothing)
{
    attach();
    // Each case must be refused before any worker starts. Slot 5 holds no data. Slot 0 with
    // firmware byte 1 is not a version the window accepts.
    struct Case { int slot; uint8_t firmware; QString text; };
    const Case cases[] = {
        {5, 0, kEmptyText},
        {0, 1, QStringLiteral("В карточке указана неизвестная версия прошивки УОО.\n"
                              "Выберите версию \"56.00 и выше\", сохраните карточку и повторите программирование.")},
    };
    for (const auto& tc : cases) {
        messages.clear();
        // Only slot 0's firmware is changed; the first case selects slot 5, so there the value is
        // never looked at.
        form->cards.slot(0).firmwareVersion = tc.firmware;
        form->selectGridRow(tc.slot + 1);
        button(*form, "ProgBtn")->click();
        EXPECT_FALSE(form->linkBusy());
        EXPECT_FALSE(form->programmingOn);
        EXPECT_EQ(messages.texts(), QStringList{tc.text});
        EXPECT_EQ(messages.shown().value(0).caption, QStringLiteral("Внимание"));
    }
    // Checked once after both cases: neither refusal sent a single byte to the cable.
    EXPECT_TRUE(driver.hostBytes(kSerial).isEmpty());
}

TEST_F(MainLink, ProgrammingFailuresLeaveCardAndFileAlone)
{
    // Each case gets its own `FaultyDevice`, destroyed at the end of its iteration. The table pins
    // which message each fault text brings, as `DeviceModel` acts on it, and `cable` false means
    // no device at all.
    struct Case { const char* fault; bool cable; QString reason; };
    const Case cases[] = {
        {nullptr, false, QStringLiteral("Кабель FTDI не найден.")},
        {"error=write", true, QStringLiteral("УОО вернул ошибку при программировании")},
        {"error=frame:4", true, QStringLiteral("УОО вернул ошибку при программировании")},
        {"silence=frame:2", true, QStringLiteral("УОО вернул ошибку при программировании")},
        {"pull=frame:3", true, QStringLiteral("Ошибка при обращении к устройству FTDI.")},
    };
    for (const auto& tc : cases) {
        FaultyDevice faulty(clock, tc.fault, tc.cable);
        // The file is read before the click so the test can later prove a failed programming saved
        // nothing.
        const QByteArray file = test::readFile(QStringLiteral("ProgInfo_10.K7T"));
        messages.clear();
        button(*form, "ProgBtn")->click();
        runUntilIdle();
        EXPECT_EQ(messages.texts(),
                  QStringList{QStringLiteral("Программирование НЕ проведено!\n\nПричина:\n") + tc.reason + "\n\n"})
            << tc.fault;
        EXPECT_EQ(double(form->cards.slot(0).programmedAt), 0.0);
        EXPECT_EQ(test::readFile(QStringLiteral("ProgInfo_10.K7T")), file);
        EXPECT_EQ(button(*form, "ProgBtn")->text(), QStringLiteral("Программировать"));
        EXPECT_FALSE(form->programmingOn);
    }
}

// A "silence" fault keeps the worker waiting, so the second click is sure to find it running. The
// stop message is shown at once, before the worker has ended, and no second message may follow
// when it does.
TEST_F(MainLink, StopShowsOneMessageAndRestoresTheButtons)
{
    device.addFault(fault("silence"));
    attach();
    button(*form, "ProgBtn")->click();
    ASSERT_TRUE(form->linkBusy());
    button(*form, "ProgBtn")->click();
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_EQ(messages.shown()[0].caption, QStringLiteral("Операция не завершена"));
    EXPECT_TRUE(messages.shown()[0].systemModal);
    EXPECT_TRUE(messages.shown()[0].text.startsWith(QStringLiteral("Программирование ОСТАНОВЛЕНО!")));
    runUntilIdle();
    EXPECT_EQ(messages.shown().size(), 1);
    EXPECT_EQ(button(*form, "ProgBtn")->text(), QStringLiteral("Программировать"));
    EXPECT_TRUE(button(*form, "SpeedButton1")->isEnabled());

    // Reading: the same for its button.
    messages.clear();
    button(*form, "SpeedButton1")->click();
    // While reading runs, the programming button is locked.
    EXPECT_FALSE(button(*form, "ProgBtn")->isEnabled());
    button(*form, "SpeedButton1")->click();
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_EQ(messages.shown()[0].text, QStringLiteral("Считывание ОСТАНОВЛЕНО!"));
    EXPECT_EQ(messages.shown()[0].caption, QStringLiteral("Внимание!"));
    EXPECT_TRUE(messages.shown()[0].systemModal);
    runUntilIdle();
    EXPECT_EQ(messages.shown().size(), 1);
    EXPECT_EQ(button(*form, "SpeedButton1")->text(), QStringLiteral("Считать"));
    EXPECT_TRUE(button(*form, "ProgBtn")->isEnabled());
}

// The stopped programming worker may still be ending when reading is started. The click must wait
// for it, so `progThread` is already cleared when `readThread` is set. `openCount` of 2 shows the
// cable was opened once for each run.
TEST_F(MainLink, RestartWhileAStoppedWorkerEndsWaitsForIt)
{
    device.addFault(fault("silence"));
    attach();
    button(*form, "ProgBtn")->click();
    button(*form, "ProgBtn")->click(); // stop
    button(*form, "SpeedButton1")->click(); // start reading at once
    EXPECT_TRUE(form->readThread);
    EXPECT_FALSE(form->progThread);
    button(*form, "SpeedButton1")->click();
    runUntilIdle();
    EXPECT_EQ(driver.openCount(kSerial), 2);
}

TEST_F(MainLink, AStaleReportLeavesTheNextRunAlone)
{
    device.addFault(fault("silence"));
    attach();
    // With no wait on a stop, the stopped reading worker is still alive after its message. Its
    // late report must not undo the state of the programming started next.
    form->stopWaitMs = 0; // the stopped reading reports only once the next run has begun
    button(*form, "SpeedButton1")->click();
    EXPECT_EQ(test::accessibleName(button(*form, "SpeedButton1")), QStringLiteral("Остановить"));
    button(*form, "SpeedButton1")->click();
    EXPECT_EQ(test::accessibleName(button(*form, "SpeedButton1")), QStringLiteral("Считать"));
    EXPECT_EQ(messages.texts(), QStringList{QStringLiteral("Считывание ОСТАНОВЛЕНО!")});
    ASSERT_TRUE(form->readThread) << "still ending";

    // Starting programming must dispose of the old reading worker (`readThread` becomes null) and
    // take over every control. All of the locked state is checked before any stale report could
    // run.
    button(*form, "ProgBtn")->click();
    ASSERT_TRUE(form->progThread);
    EXPECT_FALSE(form->readThread);
    EXPECT_EQ(button(*form, "ProgBtn")->text(), QStringLiteral("Остановить"));
    EXPECT_EQ(test::accessibleName(button(*form, "ProgBtn")), QStringLiteral("Остановить"));
    for (const char* name : {"SpeedButton1", "BitBtn1", "SetsGrid"})
        EXPECT_FALSE(widget(*form, name)->isEnabled()) << name;
    EXPECT_FALSE(progress(*form)->isHidden());
    // `Timer1` drives the progress bar, and it must run for the new programming.
    EXPECT_TRUE(form->Timer1->isActive());
    // The reading button is locked, so clicking it neither starts a worker nor waits for the old
    // one.
    button(*form, "SpeedButton1")->click(); // disabled: starts nothing, waits for nothing
    EXPECT_FALSE(form->readThread);

    messages.clear();
    // A stop wait in force again, so this stop can see the programming worker end and show exactly
    // one message.
    form->stopWaitMs = 3000;
    button(*form, "ProgBtn")->click();
    runUntilIdle();
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_TRUE(messages.shown()[0].text.startsWith(QStringLiteral("Программирование ОСТАНОВЛЕНО!")));
    EXPECT_TRUE(button(*form, "SpeedButton1")->isEnabled());
    EXPECT_EQ(test::accessibleName(button(*form, "ProgBtn")), QStringLiteral("Программировать"));
}

TEST_F(MainLink, AStopThatRacesASuccessGivesOnlyTheSuccess)
{
    attach();
    // The `volatile` cast makes each poll read the flag afresh; the worker thread sets it.
    auto succeeded = [this] { return static_cast<volatile bool&>(form->work.workSucceeded); };
    button(*form, "ProgBtn")->click();
    // The device has answered "OK"; the report has not run yet when the stop comes.
    ASSERT_TRUE(waitUntil(succeeded, Events::Hold));
    button(*form, "ProgBtn")->click();
    EXPECT_EQ(messages.texts(), QStringList{kSuccessText});
    EXPECT_NE(double(form->cards.slot(0).programmedAt), 0.0);
    EXPECT_EQ(savedSlot(0), QByteArray(reinterpret_cast<const char*>(&form->cards.slot(0)), 829));
    runUntilIdle();
    EXPECT_EQ(messages.shown().size(), 1);

    // Reading: the data read is shown, and no stop message.
    messages.clear();
    int shown = 0;
    // Every 5 ms, if the read-data window is visible, counts it and presses its Button1, so the
    // reading can finish; `shown` must end at 1.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (form2.isVisible()) {
            ++shown;
            form2.Button1Click();
        }
    });
    closer.start(5);
    // The flag still holds true from the programming above; clearing it lets the next wait see the
    // reading's own success.
    form->work.workSucceeded = false; // no worker runs: the programming's outcome is done with
    button(*form, "SpeedButton1")->click();
    ASSERT_TRUE(waitUntil(succeeded, Events::Hold));
    button(*form, "SpeedButton1")->click();
    runUntilIdle();
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(messages.texts().isEmpty()) << messages.texts().join("|").toStdString();
    EXPECT_EQ(button(*form, "SpeedButton1")->text(), QStringLiteral("Считать"));
}

TEST_F(MainLink, AFailedSaveAfterProgrammingKeepsTheStampForTheSaveOnClose)
{
    attach();
    const QByteArray file = test::readFile(QStringLiteral("ProgInfo_10.K7T"));
    // The database becomes a link into a folder that cannot exist: a regular file stands in its way.
    test::writeFile(QStringLiteral("blocker"), "x");
    ASSERT_TRUE(QFile::rename(QStringLiteral("ProgInfo_10.K7T"), QStringLiteral("aside.K7T")));
    ASSERT_TRUE(QFile::link(QStringLiteral("blocker/ProgInfo_10.K7T"), QStringLiteral("ProgInfo_10.K7T")));

    button(*form, "ProgBtn")->click();
    runUntilIdle();
    // The failed save shows its error first, and the success message still follows.
    EXPECT_EQ(messages.texts(), (QStringList{QStringLiteral("Ошибка записи на диск"), kSuccessText}));
    const CardRecord stamped = form->cards.slot(0);
    EXPECT_NE(double(stamped.programmedAt), 0.0);
    // `cardsSaved` stays true after the failed save, so the window still treats the table as
    // holding unwritten changes.
    EXPECT_TRUE(form->cardsSaved) << "the table stays marked as changed";

    // The save on close writes the stamp once the way is clear.
    QFile::remove(QStringLiteral("ProgInfo_10.K7T"));
    ASSERT_TRUE(QFile::rename(QStringLiteral("aside.K7T"), QStringLiteral("ProgInfo_10.K7T")));
    messages.clear();
    EXPECT_TRUE(form->close());
    EXPECT_TRUE(messages.texts().isEmpty());
    EXPECT_EQ(savedSlot(0), QByteArray(reinterpret_cast<const char*>(&stamped), 829));
    EXPECT_NE(test::readFile(QStringLiteral("ProgInfo_10.K7T")), file);
}

TEST_F(MainLink, ClosingAfterAFailedSaveAsksFirst)
{
    // `cardsSaved` true makes the window treat the table as holding unwritten changes, so closing
    // first tries to save through the blocked path.
    form->cardsSaved = true;
    test::writeFile(QStringLiteral("blocker"), "x");
    QFile::remove(QStringLiteral("ProgInfo_10.K7T"));
    ASSERT_TRUE(QFile::link(QStringLiteral("blocker/ProgInfo_10.K7T"), QStringLiteral("ProgInfo_10.K7T")));
    // Answers are queued for the two boxes in turn: OK for the write error, then No to the yes/no
    // question, so the window stays open.
    messages.answer(MsgOk);
    messages.answer(MsgNo);
    EXPECT_FALSE(form->close());
    ASSERT_EQ(messages.shown().size(), 2);
    EXPECT_EQ(messages.shown()[1].buttons, MsgButtons::YesNo);
    EXPECT_TRUE(messages.shown()[1].text.startsWith(QStringLiteral("Изменения базы карточек не записаны на диск")));
    // The same two boxes again, now answered Yes, so the window may close with the changes left
    // unwritten.
    messages.answer(MsgOk);
    messages.answer(MsgYes);
    EXPECT_TRUE(form->close());
}

// A stop signal ends the program with no window closed and nobody to ask: the changed
// table is written as on closing, or the reason it could not be is told in one line that
// says truly whether the changes are on disk, and the program's exit code is not 0.
TEST_F(MainLink, AStopSignalWritesTheChangedTableWithoutAQuestion)
{
    const QString blocked = QStringLiteral("blocker/ProgInfo_10.K7T");
    // Case 1: the write fails and nothing was written before. Case 2: the write fails after an
    // earlier quiet save succeeded. Case 3: the write succeeds and nothing is reported.
    struct Case {
        bool writable;
        bool savedEarlier; // the change was written by an earlier save
        int exitCode;
        const char* line;  // how the report begins; nullptr: nothing is reported
    };
    const Case cases[] = {
        {false, false, 1, "Изменения базы карточек ProgInfo_10.K7T не записаны на диск: "},
        {false, true, 1, "Последняя запись базы карточек ProgInfo_10.K7T не удалась: "},
        {true, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        const bool writable = c.writable;
        SCOPED_TRACE(c.line ? c.line : "written");
        // The window is rebuilt each case, after the previous one has been destroyed, so it starts
        // from the file on disk. No link clock is set, since no exchange runs.
        form.reset();
        const QByteArray before = test::readFile(QStringLiteral("ProgInfo_10.K7T"));
        form = std::make_unique<TForm1>();
        form->selectGridRow(2);
        // `BitBtn1` starts editing the selected card in slot 1, and the typed name must never
        // reach the file.
        button(*form, "BitBtn1")->click(); // a card is being edited: it stays as it was
        form->findChild<QLineEdit*>(QStringLiteral("FIOEdit"))->setText(QStringLiteral("Не сохранять"));
        form->cards.slot(0).deviceCode = 4321; // a change whose save failed, or was written
        form->cardsSaved = true;
        // The quiet save writes 4321 before the path is blocked, so the failing write is the
        // second one. Its line must then say the changes already reached the disk earlier.
        if (c.savedEarlier)
            ASSERT_TRUE(form->cards.saveQuietly(nullptr));
        // Captured after any earlier save, so it is what the file must still hold when a blocked
        // write has failed.
        const QByteArray onDisk = test::readFile(QStringLiteral("ProgInfo_10.K7T"));
        if (!writable) {
            test::writeFile(QStringLiteral("blocker"), "x");
            ASSERT_TRUE(QFile::rename(QStringLiteral("ProgInfo_10.K7T"), QStringLiteral("aside.K7T")));
            ASSERT_TRUE(QFile::link(blocked, QStringLiteral("ProgInfo_10.K7T")));
        }
        std::FILE* report = std::tmpfile();
        ASSERT_TRUE(report);
        // The signal lands while a modal window runs its own loop (a report's message box or
        // the read-data window): that loop ends too, so the report can return and the worker
        // end, and the closing work runs once the program's loop has returned, as the
        // program entry does it.
        bool modalLoopEnded = false;
        // The signal is raised twice inside a local event loop standing in for a modal window. The
        // test then checks that this loop ended as well as the main one. The 20 s timer ends the
        // main loop with 1 only if the signal never does, so a loop code of 0 shows the signal
        // ended it.
        quitOnStopSignals(form.get());
        QTimer::singleShot(0, [&] {
            QEventLoop modal;
            QTimer::singleShot(0, [] {
                ::raise(SIGTERM);
                ::raise(SIGTERM); // a second signal changes nothing
            });
            modal.exec();
            modalLoopEnded = true;
        });
        QTimer::singleShot(20000, [] { QCoreApplication::exit(1); });
        const int loopCode = QCoreApplication::exec();
        EXPECT_EQ(loopCode, 0);
        EXPECT_TRUE(modalLoopEnded);
        ASSERT_TRUE(stopSignalArrived());
        // `endOfRun` gets the loop's code and the report stream, and its result is the exit code:
        // 1 when the table could not be written, 0 otherwise.
        EXPECT_EQ(form->endOfRun(loopCode, report), c.exitCode); // as the program entry ends
        // Anything the shutdown queued gets its chance to run, and still no message box may
        // appear.
        QCoreApplication::processEvents();
        EXPECT_TRUE(messages.shown().isEmpty()) << messages.texts().join("|").toStdString();

        std::rewind(report);
        char text[4096] = {};
        // At most 4095 bytes are read into a buffer that starts zeroed, so `text` stays
        // zero-terminated for the failure output.
        const size_t n = std::fread(text, 1, sizeof text - 1, report);
        std::fclose(report);
        if (writable) {
            EXPECT_EQ(n, 0u) << text;
            EXPECT_EQ(savedSlot(0), QByteArray(reinterpret_cast<const char*>(&form->cards.slot(0)), 829));
            EXPECT_EQ(form->cards.slot(0).deviceCode, 4321);
            EXPECT_EQ(savedSlot(1), before.mid(829, 829)) << "the card being edited is not written";
        } else {
            const QString line = QString::fromLocal8Bit(text, int(n));
            EXPECT_TRUE(line.startsWith(QString::fromUtf8(c.line))) << text;
            EXPECT_EQ(line.contains(QStringLiteral("изменения уже были записаны на диск раньше")), c.savedEarlier) << text;
            EXPECT_TRUE(line.endsWith(QLatin1Char('\n')));
            // The report is exactly one line, ended by its single newline.
            EXPECT_EQ(line.count(QLatin1Char('\n')), 1);
            // Restoring the original shows the blocked write never touched the real file: it still
            // equals `onDisk`.
            QFile::remove(QStringLiteral("ProgInfo_10.K7T"));
            ASSERT_TRUE(QFile::rename(QStringLiteral("aside.K7T"), QStringLiteral("ProgInfo_10.K7T")));
            EXPECT_EQ(test::readFile(QStringLiteral("ProgInfo_10.K7T")), onDisk);
        }
    }
}

// The window goes while the device has just said "OK": the stamp is written all the same,
// and nothing is shown; at a stop signal, nothing either when the write fails.
TEST_F(MainLink, ASuccessReportedWhileTheProgramEndsIsSaved)
{
    attach();
    // The first pass destroys the window while success is recorded but unreported, and the stamp
    // must still be saved. The second pass ends through `endWithoutQuestions` with the path
    // blocked: the stamp stays in memory and a reason is written to the stream.
    for (const bool signal : {false, true}) {
        SCOPED_TRACE(signal);
        // The first pass destroyed the window, so the second builds a new one. This leaves the
        // file as the first pass saved it.
        if (!form) {
            form = std::make_unique<TForm1>();
            form->linkClock = &clock;
            form->selectGridRow(1);
        }
        // Cleared so the wait below sees this pass's own success and not a leftover true.
        form->work.workSucceeded = false;
        const QByteArray before = savedSlot(0);
        button(*form, "ProgBtn")->click();
        ASSERT_TRUE(waitUntil([this] { return static_cast<volatile bool&>(form->work.workSucceeded); }, Events::Hold));
        if (!signal) {
            form.reset();
            CardRecord saved;
            std::memcpy(&saved, savedSlot(0).constData(), 829);
            EXPECT_NE(double(saved.programmedAt), 0.0);
            EXPECT_NE(savedSlot(0), before);
        } else {
            test::writeFile(QStringLiteral("blocker"), "x");
            ASSERT_TRUE(QFile::rename(QStringLiteral("ProgInfo_10.K7T"), QStringLiteral("aside.K7T")));
            ASSERT_TRUE(QFile::link(QStringLiteral("blocker/ProgInfo_10.K7T"), QStringLiteral("ProgInfo_10.K7T")));
            std::FILE* report = std::tmpfile();
            ASSERT_TRUE(report);
            // Returns false when the table could not be written. `ftell` past 0 shows the reason
            // was written to the stream, and no message box appears.
            EXPECT_FALSE(form->endWithoutQuestions(report));
            EXPECT_NE(double(form->cards.slot(0).programmedAt), 0.0);
            EXPECT_GT(std::ftell(report), 0L) << "the reason is told";
            std::fclose(report);
        }
        EXPECT_TRUE(messages.shown().isEmpty()) << messages.texts().join("|").toStdString();
    }
}

TEST_F(MainLink, ReadingShowsTheDeviceBlock)
{
    const CardRecord card = test::fullCard(303);
    uint8_t image[kImageSize];
    uint16_t crc = 0;
    // `buildDeviceImage` returns the image length and fills `crc`; the journal's `image_crc` for
    // the reading must equal that `crc`.
    ASSERT_EQ(buildDeviceImage(&card, image, &crc), kImageSize);
    device.setBlock(QByteArray(reinterpret_cast<const char*>(image), kImageSize));
    attach();
    QString shownVersion;
    QTimer closer;
    // Copies the version field while the read-data window is open, then closes it so the reading
    // can end.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (form2.isVisible()) {
            shownVersion = form2.findChild<QLineEdit*>(QStringLiteral("versionEdit"))->text();
            form2.Button1Click();
        }
    });
    closer.start(5);
    button(*form, "SpeedButton1")->click();
    runUntilIdle();
    EXPECT_TRUE(messages.shown().isEmpty());
    EXPECT_EQ(shownVersion, QStringLiteral("2.10.0"));
    EXPECT_EQ(std::memcmp(form->work.readImage, image, kImageSize), 0);
    // Reading leaves the window out of editing.
    EXPECT_FALSE(form->editMode);
    EXPECT_EQ(button(*form, "SpeedButton1")->text(), QStringLiteral("Считать"));

    const auto rows = test::journalRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].value("kind").toInt(), int(journal::Kind::Reading));
    EXPECT_EQ(rows[0].value("result").toInt(), 0);
    // A reading is tied to no card, so its row has no slot value at all.
    EXPECT_FALSE(rows[0].value("slot").isValid());
    EXPECT_EQ(rows[0].value("firmware").toString(), QStringLiteral("2.10.0"));
    EXPECT_EQ(rows[0].value("image_crc").toInt(), int(crc));
    EXPECT_EQ(rows[0].value("block").toByteArray(), device.block());
}

TEST_F(MainLink, ReadingFailures)
{
    struct Case { const char* fault; QString reason; };
    const Case cases[] = {
        {"short", QStringLiteral("Получены неверные данные от УОО.")},
        {"badsum", QStringLiteral("УОО вернул ошибку при считывании")},
        {"error=read", QStringLiteral("УОО вернул ошибку при считывании")},
        {"pull=next:2", QStringLiteral("Ошибка при обращении к устройству FTDI.")},
    };
    for (const auto& tc : cases) {
        FaultyDevice faulty(clock, tc.fault);
        messages.clear();
        button(*form, "SpeedButton1")->click();
        runUntilIdle();
        EXPECT_EQ(messages.texts(),
                  QStringList{QStringLiteral("СЧИТЫВАНИЕ НЕ ПРОИЗВЕДЕНО\n\nПричина:\n") + tc.reason + "\n\n"})
            << tc.fault;
        EXPECT_FALSE(form->readingOn);
        // `value(size - 1)` picks the journal's last row, the one this case's reading added.
        const QVariantMap row = test::journalRows().value(-1 + test::journalRows().size());
        EXPECT_EQ(row.value("reason").toString(), tc.reason) << tc.fault;
        // The cable-access failure is recorded with result 1; the device's own errors and bad data
        // with result 3.
        EXPECT_EQ(row.value("result").toInt(), QString(tc.fault) == "pull=next:2" ? 1 : 3) << tc.fault;
        EXPECT_FALSE(row.value("block").isValid()) << tc.fault; // "short": 299 bytes are no block
    }
}

// Programming with the check: the device is read before and after, the message and the
// stamp follow what it holds, and the run leaves three rows.
TEST_F(MainLink, VerificationOutcomes)
{
    // Every case whose device took the image starts its message with the success text, a blank
    // line, and then the check's outcome.
    const QString done = kSuccessText + QStringLiteral("\n\n");
    struct Case {
        const char* fault;
        QString text;
        bool stamped;
        QStringList rows; // kind:result of before, programming, verification
    };
    const Case cases[] = {
        {nullptr, done + QStringLiteral("Проверено: устройство хранит записанные настройки."), true, {"2:0", "0:0", "1:0"}},
        {"flip=120",
         QStringLiteral("Программирование НЕ подтверждено!\n\nПрочитанные настройки отличаются от записанных (1 байт). "
                        "Повторите программирование."),
         false, {"2:0", "0:0", "1:4"}},
        {"error=read", done + QStringLiteral("Проверка не выполнена: УОО вернул ошибку при считывании"), true,
         {"2:3", "0:0", "1:3"}},
        {"short", done + QStringLiteral("Проверка не выполнена: Получены неверные данные от УОО."), true,
         {"2:3", "0:0", "1:3"}},
    };
    // With the check on, each run leaves three rows: a reading before, the programming, and the
    // verification reading.
    verifyCheck(*form)->setChecked(true);
    for (const auto& tc : cases) {
        FaultyDevice faulty(clock, tc.fault);
        const DeviceModel& model = faulty.model;
        const int first = test::journalRows().size();
        // Cleared per case, so `stamped` reflects only this case's run.
        form->cards.slot(0).programmedAt = 0.0;
        messages.clear();
        button(*form, "ProgBtn")->click();
        runUntilIdle();
        ASSERT_EQ(messages.shown().size(), 1) << tc.fault << messages.texts().join("|").toStdString();
        EXPECT_EQ(messages.shown()[0].text, tc.text) << tc.fault;
        EXPECT_EQ(messages.shown()[0].caption,
                  tc.stamped ? QStringLiteral("Операция завершена") : QStringLiteral("Операция не завершена"));
        // Only "flip=120", where the data read back differs, withholds the stamp. A check that
        // could not read still keeps it, since the device confirmed the image.
        EXPECT_EQ(double(form->cards.slot(0).programmedAt) != 0.0, tc.stamped) << tc.fault;
        EXPECT_EQ(model.programmedCount(), 1);
        EXPECT_EQ(journalKinds(first), tc.rows) << tc.fault;
        const auto rows = test::journalRows().mid(first);
        ASSERT_EQ(rows.size(), 3);
        // The verification row keeps the block read whenever it came whole.
        EXPECT_EQ(rows[2].value("block").toByteArray(), tc.fault && QString(tc.fault) != "flip=120" ? QByteArray()
                                                                                                   : model.block());
        EXPECT_EQ(rows[1].value("block").toByteArray().size(), kImageSize);
        // Four characters of the card's `pin1` must never appear in any message shown.
        EXPECT_FALSE(messages.texts().join("").contains(QString::fromLatin1(form->cards.slot(0).pin1, 4)));
    }
}

// A clock that holds the worker in its first sleep after the device confirmed the image,
// until the connection is stopped: the stop lands in the middle of the check.
class HoldAfterSuccess : public SimClock {
public:
    // Runs on the worker thread on each sleep. Once the device has confirmed the image, it spins
    // while the programming link is still running, and sets `held` so the test knows the worker is
    // parked. After the stop it falls through to the simulated sleep.
    void sleepMs(uint32_t ms) override
    {
        // The worker's pointer is set before it starts and cleared only after it has ended.
        while (static_cast<volatile bool&>(form->work.workSucceeded) && form->progThread->link.running) {
            held = true;
            QThread::msleep(1);
        }
        SimClock::sleepMs(ms);
    }
    // Must be set before the window's link uses this clock; `sleepMs` reads it from the worker
    // thread.
    TForm1* form = nullptr;
    std::atomic<bool> held{false};
};

TEST_F(MainLink, AStopDuringTheCheckKeepsTheStamp)
{
    HoldAfterSuccess holding;
    holding.form = form.get();
    // Both the window and a driver of its own use the holding clock, and that driver serves the
    // device for this test.
    form->linkClock = &holding;
    SimCableDriver cables(holding);
    ScopedCableDriver use(cables);
    cables.addCable(kSerial, device);
    verifyCheck(*form)->setChecked(true);
    button(*form, "ProgBtn")->click();
    // The hold only starts after the device's success, so the stop click lands during the
    // verification reading.
    ASSERT_TRUE(waitUntil([&] { return holding.held.load(); }, Events::Hold));
    button(*form, "ProgBtn")->click();
    runUntilIdle();
    // The stamp is kept, and the check's line reports the stopped reading. The verification row's
    // result is 2.
    EXPECT_EQ(messages.texts(), QStringList{kSuccessText + QStringLiteral("\n\nПроверка не выполнена: Считывание ОСТАНОВЛЕНО!")});
    EXPECT_NE(double(form->cards.slot(0).programmedAt), 0.0);
    EXPECT_EQ(journalKinds(), (QStringList{"2:0", "0:0", "1:2"}));
}

TEST_F(MainLink, TheCheckSettingOutlivesTheWindow)
{
    // Each value is written through the check box, the window is destroyed, and a new window must
    // show it. Trying both true and false shows the value is really stored, not just a default.
    for (bool on : {true, false}) {
        verifyCheck(*form)->setChecked(on);
        form.reset();
        form = std::make_unique<TForm1>();
        EXPECT_EQ(verifyCheck(*form)->isChecked(), on);
    }
    EXPECT_EQ(test::accessibleName(verifyCheck(*form)), QStringLiteral("Проверять запись"));
}

// A journal that cannot be written never stops an exchange: one more message says so.
TEST_F(MainLink, AJournalThatCannotBeWrittenIsReportedOnce)
{
    attach();
    // The journal file already exists because the window created it at start; a folder of the same
    // name then stands in its way.
    ASSERT_TRUE(QFile::remove(QStringLiteral("K7TJournal.sqlite"))); // begun at start
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("K7TJournal.sqlite")));
    verifyCheck(*form)->setChecked(true);
    button(*form, "ProgBtn")->click();
    runUntilIdle();
    const QString journalText = QStringLiteral("Журнал обменов не записан: на месте файла журнала %1 папка")
                                    .arg(QDir::current().absoluteFilePath(QStringLiteral("K7TJournal.sqlite")));
    // The exchange still completes and stamps the card, and exactly one more message names the
    // full path of the blocked journal.
    EXPECT_EQ(messages.texts(),
              (QStringList{kSuccessText + QStringLiteral("\n\nПроверено: устройство хранит записанные настройки."),
                           journalText}));
    EXPECT_EQ(messages.shown().value(1).caption, QStringLiteral("Внимание"));
    EXPECT_NE(double(form->cards.slot(0).programmedAt), 0.0);
}

// Devices that misbehave, on a cable that delivers like a real one: the message the installer
// sees and what becomes of the card and its file. Only a device that took the whole image
// and answered the end frame gets the card stamped.
TEST_F(MainLink, DevicesThatMisbehave)
{
    // Each case uses a fresh device on its own driver, but the window and file carry over. So
    // `before` and `file` are taken per case, and only a run stamped by that case may change them.
    const QString programmingFailed = QStringLiteral("Программирование НЕ проведено!\n\nПричина:\n"
                                                     "УОО вернул ошибку при программировании\n\n");
    const QString readingFailed =
        QStringLiteral("СЧИТЫВАНИЕ НЕ ПРОИЗВЕДЕНО\n\nПричина:\nУОО вернул ошибку при считывании\n\n");
    struct Case {
        const char* fault;
        bool reading;
        QString message; // empty: the read-data window opens
    };
    const Case cases[] = {
        {"earlyok", false, programmingFailed},
        {"earlyok=10", false, programmingFailed},
        {"endnext", false, programmingFailed},
        {"boot", false, kSuccessText},
        {"split", true, readingFailed},
        {"junk", true, readingFailed},
        {"boot", true, QString()},
    };
    // Closes the read-data window whenever it opens, so the reading "boot" case can end with no
    // message.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (form2.isVisible())
            form2.Button1Click();
    });
    closer.start(5);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.fault);
        DeviceModel model;
        model.addFault(fault(tc.fault));
        SimCableDriver cables(clock);
        ScopedCableDriver use(cables);
        cables.addCable(kSerial, model);
        const QByteArray file = test::readFile(QStringLiteral("ProgInfo_10.K7T"));
        const CardRecord before = form->cards.slot(0);
        messages.clear();
        button(*form, tc.reading ? "SpeedButton1" : "ProgBtn")->click();
        runUntilIdle();
        EXPECT_EQ(messages.texts(), tc.message.isEmpty() ? QStringList() : QStringList{tc.message});
        // Only the programming "boot" case succeeds, and only there may the device count a
        // programming and the card and its file change.
        const bool programmed = !tc.reading && tc.message == kSuccessText;
        EXPECT_EQ(model.programmedCount(), programmed ? 1 : 0);
        EXPECT_EQ(std::memcmp(&form->cards.slot(0), &before, sizeof before) != 0, programmed);
        EXPECT_EQ(test::readFile(QStringLiteral("ProgInfo_10.K7T")) != file, programmed);
        // A reading with no message opened the read-data window, and the image it read must equal
        // the device's block.
        if (tc.reading && tc.message.isEmpty()) {
            EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(form->work.readImage), kImageSize), model.block());
        }
    }
}

TEST_F(MainLink, ProgressCyclesWhileRunning)
{
    QList<int> positions;
    // The tick is called directly 11 times on a fresh window. The bar's value steps from 1 to 9,
    // wraps to 0 and then returns to 1.
    for (int i = 0; i < 11; ++i) {
        form->Timer1Timer();
        positions << progress(*form)->value();
    }
    EXPECT_EQ(positions, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1}));
    EXPECT_EQ(form->Timer1->interval(), 100);
}

TEST_F(MainLink, NoLogFileNoWorker)
{
    attach();
    // A folder where the exchange log file should be created makes both buttons refuse before any
    // worker starts or any byte goes to the cable.
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("ProgLog.log")));
    button(*form, "ProgBtn")->click();
    EXPECT_FALSE(form->linkBusy());
    EXPECT_FALSE(form->programmingOn);
    EXPECT_EQ(button(*form, "ProgBtn")->text(), QStringLiteral("Программировать"));
    EXPECT_TRUE(widget(*form, "SetsGrid")->isEnabled());
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_TRUE(messages.shown()[0].text.startsWith(QStringLiteral("Не удалось создать файл журнала обмена ProgLog.log")));
    messages.clear();
    button(*form, "SpeedButton1")->click();
    EXPECT_FALSE(form->linkBusy());
    EXPECT_EQ(button(*form, "SpeedButton1")->text(), QStringLiteral("Считать"));
    EXPECT_TRUE(button(*form, "ProgBtn")->isEnabled());
    // After the clear, reading brings exactly one message of its own.
    EXPECT_EQ(messages.shown().size(), 1);
    EXPECT_TRUE(driver.hostBytes(kSerial).isEmpty());
}

TEST_F(MainLink, ClosingWhileAWorkerRunsEndsIt)
{
    device.addFault(fault("silence"));
    attach();
    button(*form, "ProgBtn")->click();
    ASSERT_TRUE(form->linkBusy());
    // Destroying the window while a silent device keeps the worker waiting must end the worker.
    // Afterwards the cable must be closed.
    form.reset(); // stops the worker and waits for it; must neither hang nor crash
    EXPECT_FALSE(driver.isOpen(kSerial));
}

// The whole road in real time: the program's own buttons, the serial-port driver, a
// pseudo-terminal, and the simulated device published as a virtual cable.
TEST(MainLinkOverPty, ProgramsAndReadsBack)
{
    test::InTempDir dir;
    DeviceModel model;
    // Publishes the model as a device on a pseudo-terminal. The window gets no link clock here, so
    // its link runs in real time through the serial-port driver.
    test::ServedDevice device(model);
    {
        CardDatabase db;
        db.slot(0) = test::fullCard(4242);
        db.save();
        MessageScript messages;
        TForm1 form;
        TForm2 form2;
        form.Form2 = &form2;
        form.selectGridRow(1);
        verifyCheck(form)->setChecked(true);
        button(form, "ProgBtn")->click();
        EXPECT_TRUE(waitUntil([&] { return !form.linkBusy(); }));
        EXPECT_EQ(messages.texts(),
                  QStringList{kSuccessText + QStringLiteral("\n\nПроверено: устройство хранит записанные настройки.")});
        EXPECT_EQ(std::memcmp(model.block().constData() + 18, cardBytes(form.cards.slot(0)) + 18, 278), 0);
        EXPECT_EQ(int(form.cards.slot(0).progId),
                  crc16(reinterpret_cast<const uint8_t*>(model.block().constData()), 298));

        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (form2.isVisible())
                form2.Button1Click();
        });
        closer.start(5);
        messages.clear();
        button(form, "SpeedButton1")->click();
        EXPECT_TRUE(waitUntil([&] { return !form.linkBusy(); }));
        EXPECT_TRUE(messages.texts().isEmpty()) << messages.texts().join("|").toStdString();
        // Reading back over the same cable must return exactly the block the programming left, and
        // its version text.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(form.work.readImage), kImageSize), model.block());
        EXPECT_EQ(form.work.readVersion, QStringLiteral("2.10.0"));
    }
}

} // namespace
