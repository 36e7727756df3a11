// The journal on real files: the rows as stored, the owner-only file, a journal that cannot
// be written, a damaged file moved aside, a full disk, and the rows a programming run leaves.
#include "devsim/device_model.h"
#include "journal/journal_model.h"
#include "journal/journal_store.h"
#include "link/cable_driver.h"
#include "link/device_image.h"
#include "link/sim_cable_driver.h"
#include "main/text1251.h"
#include "main/workers.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSysInfo>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace k7t;
using namespace k7t::journal;

namespace {

const QString kJournal = QStringLiteral("K7TJournal.sqlite");


// Returns only the permission bits (st_mode masked with 0777, so owner read and write is 0600) or
// -1 when stat fails, as for a missing file; QFile::encodeName turns the path into the file
// system's encoding so non-Latin paths reach stat intact.
int fileMode(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// A pragma of the journal, read through a connection of its own.
QVariant pragma(const char* name)
{
    QVariant value;
    {
        // The connection has a name of its own so it disturbs neither the default connection nor
        // any the journal code holds; the inner block destroys the QSqlDatabase and QSqlQuery
        // handles before removeDatabase, as Qt needs no handle to be alive when a connection is
        // removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("pragma"));
        db.setDatabaseName(kJournal);
        if (db.open()) {
            QSqlQuery query(QStringLiteral("PRAGMA ") + QLatin1String(name), db);
            if (query.next())
                value = query.value(0);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("pragma"));
    return value;
}

TEST(JournalStore, RowsAreStoredAsGivenInAnOwnerOnlyWalFile)
{
    test::InTempDir dir;
    // With the mask at zero, a file created without a mode of its own would come out readable by
    // everyone, so the 0600 check below proves the journal narrows the mode itself; the old mask
    // is restored right after the two writes.
    const mode_t oldMask = ::umask(0); // the mode is the journal's own, not the umask's
    Entry reading; // no card, nothing known: NULLs
    reading.result = kNotOpened;
    reading.reason = QStringLiteral("Кабель FTDI не найден.");
    // An empty string from recordRun means success; the two runs store two entries and then one,
    // which gives the three rows checked below.
    EXPECT_EQ(recordRun({test::programmingEntry(), reading}), QString());
    EXPECT_EQ(recordRun({test::programmingEntry()}), QString());
    ::umask(oldMask);

    EXPECT_EQ(fileMode(kJournal), 0600);
    // The -wal file is present only while SQLite keeps it, so its mode is checked only when it
    // exists.
    if (QFile::exists(kJournal + "-wal"))
        EXPECT_EQ(fileMode(kJournal + "-wal"), 0600);
    // user_version must carry the schema version the code wrote, and journal_mode must read back
    // as wal, showing write-ahead logging is kept in the file itself.
    EXPECT_EQ(pragma("user_version").toInt(), kSchemaVersion);
    EXPECT_EQ(pragma("journal_mode").toString(), QStringLiteral("wal"));

    // rows[0] and rows[1] are the first run's entries in the order given, so journalRows lists
    // rows in the order they were stored.
    const auto rows = test::journalRows();
    ASSERT_EQ(rows.size(), 3);
    const QVariantMap& p = rows[0];
    EXPECT_EQ(p.value("kind").toInt(), int(Kind::Programming));
    EXPECT_EQ(p.value("result").toInt(), 0);
    EXPECT_EQ(p.value("reason").toString(), QString());
    EXPECT_EQ(p.value("slot").toInt(), 4);
    EXPECT_EQ(p.value("device_code").toInt(), 31999);
    EXPECT_EQ(p.value("card_number").toString(), QStringLiteral("0007"));
    EXPECT_EQ(p.value("object_name").toString(), test::programmingEntry().objectName);
    EXPECT_EQ(p.value("cable_serial").toString(), QStringLiteral("FT12AB"));
    EXPECT_EQ(p.value("firmware").toString(), QStringLiteral("2.10.0"));
    EXPECT_EQ(p.value("image_crc").toInt(), 0xBEEF);
    EXPECT_EQ(p.value("prog_id").toInt(), 0xBEEF);
    EXPECT_EQ(p.value("block").toByteArray(), QByteArray(300, '\x5A'));
    EXPECT_EQ(p.value("host").toString(), QSysInfo::machineHostName());
    // The local time is stored as text with milliseconds and no offset, for example
    // 2026-01-01T08:00:00.000, while the UTC time marks itself with a trailing Z.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"))
                    .match(p.value("local_time").toString()).hasMatch())
        << p.value("local_time").toString().toStdString();
    EXPECT_TRUE(p.value("utc_time").toString().endsWith('Z'));

    const QVariantMap& r = rows[1];
    EXPECT_EQ(r.value("result").toInt(), kNotOpened);
    EXPECT_EQ(r.value("reason").toString(), reading.reason);
    // Each card column of the failed reading must read back as NULL, which the row map holds as an
    // invalid QVariant rather than an empty string or a zero.
    for (const char* column : {"slot", "device_code", "card_number", "object_name", "cable_serial", "firmware",
                               "image_crc", "prog_id", "block"})
        EXPECT_FALSE(r.value(column).isValid()) << column;

    // Every row has a uuid of its own: three rows must give three distinct strings, and 36
    // characters is the length of a textual UUID with its four hyphens.
    QSet<QString> uuids;
    for (const QVariantMap& row : rows)
        uuids.insert(row.value("uuid").toString());
    EXPECT_EQ(uuids.size(), 3);
    EXPECT_EQ(uuids.begin()->size(), 36);
}

TEST(JournalStore, AnExistingJournalIsNarrowedToItsOwner)
{
    test::InTempDir dir;
    ASSERT_EQ(recordRun({test::programmingEntry()}), QString());
    // The journal is widened to also be readable by others (0604); the next run must narrow it
    // back to 0600, so the mode is enforced on a file that already exists, not only when it is
    // created.
    ASSERT_TRUE(QFile::setPermissions(kJournal, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    ASSERT_EQ(recordRun({test::programmingEntry()}), QString());
    EXPECT_EQ(fileMode(kJournal), 0600);
}

// Whatever stands in the way, the reason is told and nothing is written or replaced.
TEST(JournalStore, AJournalThatCannotBeWritten)
{
    test::InTempDir dir;
    struct Case {
        const char* what;
        std::function<QString()> arrange; // returns the folder to write into
        QString reason;
    };
    // The obstacles are a folder named like the journal, a plain file used as the folder, which
    // the system reports as not a directory, and a journal whose user_version of 7 is above the
    // schema version, which must be refused with that version named.
    const Case cases[] = {
        {"a folder in its place", [&] { QDir().mkdir(kJournal); return dir.path(); },
         QStringLiteral("на месте файла журнала %1 папка").arg(dir.file(kJournal))},
        {"its folder is a file",
         [&] { test::writeFile(dir.file("plain"), "x"); return dir.file("plain"); },
         QStringLiteral("Not a directory")},
        {"a later version's journal",
         [&] {
             QDir().mkdir("later");
             // A sound journal with one row is written first, and its user_version is then raised
             // to 7 through a separate connection.
             EXPECT_EQ(recordRun({test::programmingEntry()}, dir.file("later")), QString());
             QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("later"));
             db.setDatabaseName(dir.file("later/" + kJournal));
             db.open();
             QSqlQuery(QStringLiteral("PRAGMA user_version=7"), db);
             db.close();
             // The handle is emptied before removeDatabase so that no copy of the connection is
             // still alive when it is removed.
             db = QSqlDatabase();
             QSqlDatabase::removeDatabase(QStringLiteral("later"));
             return dir.file("later");
         },
         QStringLiteral("журнал записан более новой версией программы (версия 7)")},
    };
    for (const auto& tc : cases) {
        const QString folder = tc.arrange();
        EXPECT_EQ(recordRun({test::programmingEntry()}, folder), tc.reason) << tc.what;
        // An empty answer from prepareJournal means it found nothing to move aside, so none of
        // these obstacles is taken for a damaged journal.
        EXPECT_EQ(prepareJournal(folder), QString()) << tc.what; // nothing moved aside
    }
    // The later version's journal still holds only the row from its own setup, so the refused run
    // added nothing to it.
    EXPECT_EQ(test::journalRows(dir.file("later")).size(), 1);
}

TEST(JournalStore, ADamagedJournalIsMovedAsideOnceAndANewOneBegun)
{
    test::InTempDir dir;
    // The repeated text gives 21 × 300 = 6300 bytes that are not an SQLite database.
    const QByteArray garbage = QByteArray("not a journal at all ").repeated(300);
    test::writeFile(kJournal, garbage);
    // A leftover write-ahead log lies beside the damaged file, so its handling can be checked once
    // the file is moved.
    test::writeFile(kJournal + "-wal", "stale");
    // prepareJournal alone, before any run, detects the damage, renames the file with an
    // ".unreadable-" suffix and returns a notice for the installer.
    const QString notice = prepareJournal();
    const QStringList aside = QDir().entryList({kJournal + ".unreadable-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1) << notice.toStdString();
    const QString moved = aside.value(0);
    EXPECT_EQ(test::readFile(moved), garbage);
    // Nothing of the old file's write-ahead log is left to be replayed into the new journal.
    EXPECT_NE(test::readFile(kJournal + "-wal"), QByteArray("stale"));
    // The notice must begin with the journal's full path and must also name the full path of the
    // file that was moved aside.
    EXPECT_TRUE(notice.contains(dir.file(moved))) << notice.toStdString();
    EXPECT_TRUE(notice.startsWith(QStringLiteral("Журнал обменов %1 повреждён").arg(dir.file(kJournal))));

    EXPECT_EQ(recordRun({test::programmingEntry()}), QString());
    EXPECT_EQ(test::journalRows().size(), 1);
    // Calling it again on the new sound journal must return no notice and must leave the set of
    // ".unreadable-" files unchanged.
    EXPECT_EQ(prepareJournal(), QString()); // a sound journal stays where it is
    EXPECT_EQ(QDir().entryList({kJournal + ".unreadable-*"}, QDir::Files), aside);
    EXPECT_EQ(fileMode(kJournal), 0600);
}

// A file-size limit in a child process stands for a full disk: the run's rows are not
// written, the reason is told, and the rows written before stay readable.
TEST(JournalStore, AFullDiskLosesOnlyTheRunsRows)
{
    test::InTempDir dir;
    ASSERT_EQ(recordRun({test::programmingEntry()}), QString());
    // Four hundred entries, each holding a 300-byte block, are far more than 4096 extra bytes can
    // hold.
    QVector<Entry> many(400, test::programmingEntry());
    // The fork confines the file-size limit to the child, so the parent's later writes run without
    // it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
        // process, so recordRun can return its reason.
        std::signal(SIGXFSZ, SIG_IGN);
        const QFileInfo info(kJournal);
        // The limit is the current size plus 4096; a journal of 12288 bytes, for example, may grow
        // to 16384 and no further.
        const rlim_t size = rlim_t(info.size()) + 4096;
        rlimit limit{size, size};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The exit code is 0 for either of the two disk reasons, 1 if the run claimed success and
        // 2 for any other reason; _exit leaves the forked copy's static destructors and Qt state
        // alone.
        const QString reason = recordRun(many);
        ::_exit(reason == QStringLiteral("диск заполнен") || reason == QStringLiteral("ошибка записи на диск") ? 0
                : reason.isEmpty()                                                                           ? 1
                                                                                                             : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Still one row after the limited run: the 400 rows were lost together and none was kept in
    // part.
    EXPECT_EQ(test::journalRows().size(), 1);
    // Without the limit, a later run writes normally, showing the earlier rows and the file stayed
    // sound.
    EXPECT_EQ(recordRun({test::programmingEntry()}), QString());
    EXPECT_EQ(test::journalRows().size(), 2);
}

TEST(JournalStore, DifferingBytes)
{
    const QByteArray a(300, 'a');
    QByteArray b = a;
    EXPECT_EQ(differingBytes(a, b), 0);
    b[0] = 'b';
    b[299] = 'c';
    EXPECT_EQ(differingBytes(a, b), 2);
    // When the arrays differ in length, the bytes missing from the shorter one count as differing:
    // 300 against 298 gives 2.
    EXPECT_EQ(differingBytes(a, a.left(298)), 2);
}

} // namespace

namespace {

// A programming with the check on a device that held another card's settings: the row of its
// former settings names the card its block holds (as a plain reading does), never the card
// about to be written.
TEST(JournalRun, FormerSettingsNameTheCardTheirBlockHolds)
{
    test::InTempDir dir;
    SimClock clock;
    SimCableDriver driver(clock);
    ScopedCableDriver scoped(driver);
    DeviceModel device;
    // The device starts with card 202's settings under the number Б-202, so its former settings
    // name a card other than the one being written.
    CardRecord before = test::fullCard(202);
    setText(before.cardNumber, QStringLiteral("Б-202"));
    uint8_t image[kImageSize] = {};
    uint16_t crc = 0;
    // buildDeviceImage must fill the whole image; that block becomes the simulated device's memory
    // behind cable K7TRUN01.
    ASSERT_EQ(buildDeviceImage(&before, image, &crc), kImageSize);
    device.setBlock(QByteArray(reinterpret_cast<const char*>(image), kImageSize));
    driver.addCable("K7TRUN01", device);

    CardRecord card = test::fullCard(101);
    setText(card.cardNumber, QStringLiteral("А-101"));
    WorkResults results;
    QObject receiver;
    bool reported = false;
    // The thread is given the same cable serial; its callback sets reported, and the loop pumps
    // events in 5 ms slices until then, after which wait joins the thread.
    TProgThread run(card, QStringLiteral("K7TRUN01"), results, &receiver, [&] { reported = true; }, clock);
    run.setVerification(true);
    run.setSlot(0);
    run.start();
    while (!reported)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    run.wait();
    ASSERT_EQ(results.journalError, QString());

    const auto rows = test::journalRows();
    // The run leaves three rows: the first is the Before row of the device's former settings, and
    // the next names the card being written.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].value("kind").toInt(), int(Kind::Before));
    // The Before row stores no card columns of its own, so it cannot be taken to name the card
    // about to be written.
    for (const char* column : {"slot", "device_code", "card_number", "object_name"})
        EXPECT_FALSE(rows[0].value(column).isValid()) << column;
    EXPECT_EQ(rows[1].value("card_number").toString(), QStringLiteral("А-101"));

    JournalModel model;
    ASSERT_TRUE(model.open(QStringLiteral("K7TJournal.sqlite"), nullptr));
    ASSERT_EQ(model.rowCount(), 3);
    // The model lists rows newest first, so its row 2 is the Before row; the card number Б-202 and
    // the device code 202 are read from the header of that row's block.
    EXPECT_EQ(model.cellText(2, ColKind), QStringLiteral("Прежние настройки"));
    EXPECT_EQ(model.cellText(2, ColCardNumber), QStringLiteral("Б-202"));
    EXPECT_EQ(model.cellText(2, ColDeviceCode), QStringLiteral("202"));
    EXPECT_EQ(model.cellText(1, ColCardNumber), QStringLiteral("А-101"));
    EXPECT_EQ(model.cellText(1, ColDeviceCode), QStringLiteral("101"));
}

} // namespace
