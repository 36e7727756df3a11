/*
 * Exercises the card database file on disk. The free functions load and save a slot table plus one
 * trailing template record, and CardDatabase wraps them with startup handling. That handling takes
 * a per-database flock lock, keeps unreadable files aside, and removes temporary files left by
 * killed saves. Tests run in a temporary folder and compare exact byte images built by records().
 * Cases that change the user, resource limits or risk a hang run in a forked child, so the test
 * process itself is untouched.
 */
#include "main/atomic_file.h"
#include "main/card_store.h"
#include "main/messages.h"
#include "main/text1251.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <csignal>
#include <functional>
#include <cstring>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace k7t;

namespace {

// CardDatabase reads and writes this name in the current folder, as the save-then-readFile checks
// below show.
const QString kFile = QStringLiteral("ProgInfo_10.K7T");

// Record i of a fixture file: deviceCode i + 1, so every record is recognisable.
QByteArray records(int count)
{
    // Each record's changedAt of 40000 + i lies above the 0.001 threshold, so every fixture record
    // counts as a used slot.
    QByteArray out(count * int(kCardRecordSize), '\0');
    for (int i = 0; i < count; ++i) {
        CardRecord c{};
        c.deviceCode = i + 1;
        c.changedAt = 40000.0 + i;
        std::memcpy(out.data() + i * int(kCardRecordSize), &c, sizeof c);
    }
    return out;
}

struct Loaded {
    // The table is value-initialised to zeros and held on the heap, since kCardSlots records of
    // 829 bytes come to about 7.4 MB.
    std::unique_ptr<CardRecord[]> table{new CardRecord[kCardSlots]()};
    CardRecord tmpl{};
    LoadReport report;
    int used() const
    {
        int n = 0;
        for (int i = 0; i < kCardSlots; ++i)
            n += isEmptySlot(table[i]) ? 0 : 1;
        return n;
    }
};

Loaded loadFile(const QByteArray& bytes)
{
    test::writeFile(kFile, bytes);
    Loaded l;
    // A failed load leaves the template alone, so -1 tells whether the load wrote it.
    l.tmpl.deviceCode = -1; // marks "untouched"
    l.report = loadCardDatabaseReport(kFile, l.table.get(), kCardSlots, &l.tmpl);
    return l;
}

} // namespace

TEST(CardDatabaseLoad, FilesOfEverySize)
{
    test::InTempDir dir;
    struct Case { int bytes; bool ok; int slots; int templateCode; };
    const int rec = int(kCardRecordSize);
    // Only exact multiples of the record size load. The last whole record read is the template,
    // and the records before it fill slots in order. One record gives only a template, and 9001
    // records give every slot plus the template.
    const Case cases[] = {
        {0, false, 0, -1},
        {1, false, 0, -1},
        {rec - 1, false, 0, -1},
        {rec, true, 0, 1},                     // only a template
        {rec + 1, false, 0, -1},
        {11 * rec, true, 10, 11},              // 9119 bytes: ten slots and the template
        {9001 * rec - 1, false, 0, -1},
        {9001 * rec, true, 9000, 9001},
        {9001 * rec + 1, false, 0, -1},
        {9002 * rec, true, 9000, 9001},        // the 9001st record is the template, not the last
    };
    for (const auto& tc : cases) {
        // A full 9002-record image is cut with left() so every size shares the same record
        // contents.
        const QByteArray all = records(9002);
        Loaded l = loadFile(all.left(tc.bytes));
        EXPECT_EQ(l.report.outcome == LoadOutcome::Loaded, tc.ok) << tc.bytes;
        EXPECT_EQ(l.used(), tc.slots) << tc.bytes;
        EXPECT_EQ(l.tmpl.deviceCode, tc.templateCode) << tc.bytes;
        if (tc.slots > 0) {
            // The last used slot holds the code equal to the slot count, which shows the records
            // landed in file order.
            EXPECT_EQ(l.table[tc.slots - 1].deviceCode, tc.slots);
        }
    }
}

TEST(CardDatabaseLoad, MissingFileChangesNothing)
{
    test::InTempDir dir;
    CardRecord table[3] = {};
    table[1].deviceCode = 77;
    CardRecord tmpl{};
    tmpl.deviceCode = 5;
    // A failed load must leave the caller's table and template exactly as they were.
    EXPECT_FALSE(loadCardDatabase(kFile, table, 3, &tmpl));
    EXPECT_EQ(table[1].deviceCode, 77);
    EXPECT_EQ(tmpl.deviceCode, 5);
}

TEST(CardDatabaseSave, WritesWholeFileOwnerOnlyAndReadsBack)
{
    test::InTempDir dir;
    std::unique_ptr<CardRecord[]> table(new CardRecord[kCardSlots]());
    table[0] = test::fullCard(1);
    table[8999] = test::fullCard(8999);
    CardRecord tmpl = test::fullCard(0);
    tmpl.changedAt = 0;
    ASSERT_TRUE(saveCardDatabase(kFile, table.get(), kCardSlots, &tmpl));
    QFileInfo info(kFile);
    // 7461829 bytes is 9001 × 829: all 9000 slots followed by the template.
    EXPECT_EQ(info.size(), 7461829);
    struct stat st {};
    ASSERT_EQ(::stat(kFile.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(QDir().entryList(QDir::Files).size(), 1) << "no temporary file stays behind";

    Loaded l = loadFile(test::readFile(kFile));
    EXPECT_EQ(l.report.outcome, LoadOutcome::Loaded);
    // The comparisons are byte for byte, padding included, so every field survives the round trip.
    EXPECT_EQ(std::memcmp(&l.table[0], &table[0], kCardRecordSize), 0);
    EXPECT_EQ(std::memcmp(&l.table[8999], &table[8999], kCardRecordSize), 0);
    EXPECT_EQ(std::memcmp(&l.tmpl, &tmpl, kCardRecordSize), 0);
}

TEST(CardDatabaseSave, DeleteThenSaveLeavesZeroSlotsAndTheTemplate)
{
    test::InTempDir dir;
    CardDatabase db;
    db.slot(3) = test::fullCard(3);
    db.cardTemplate() = test::fullCard(0);
    db.cardTemplate().changedAt = 0;
    ASSERT_TRUE(db.save());
    // clearCard zeroes the whole record, so after the second save the slot area is 9000 × 829 zero
    // bytes and only the template remains nonzero.
    clearCard(db.slot(3));
    ASSERT_TRUE(db.save());
    const QByteArray bytes = test::readFile(kFile);
    ASSERT_EQ(bytes.size(), 7461829);
    EXPECT_EQ(bytes.left(9000 * 829).count('\0'), 9000 * 829);
    EXPECT_EQ(bytes.mid(9000 * 829), QByteArray(reinterpret_cast<const char*>(&db.cardTemplate()), 829));
}

TEST(CardDatabaseSave, FailureKeepsOldFileAndTellsTheInstaller)
{
    test::InTempDir dir;
    // A folder path under a regular file cannot be created, even by root.
    test::writeFile(QStringLiteral("plain"), "x");
    std::unique_ptr<CardRecord[]> table(new CardRecord[kCardSlots]());
    CardRecord tmpl{};
    // While it exists, MessageScript collects the messages the save shows, so their text, caption
    // and buttons can be checked.
    MessageScript script;
    EXPECT_FALSE(saveCardDatabase(QStringLiteral("plain/ProgInfo_10.K7T"), table.get(), kCardSlots, &tmpl));
    ASSERT_EQ(script.shown().size(), 1);
    EXPECT_EQ(script.shown()[0].text, QStringLiteral("Ошибка записи на диск"));
    EXPECT_EQ(script.shown()[0].caption, QStringLiteral("Ошибка"));
    EXPECT_EQ(script.shown()[0].buttons, MsgButtons::Ok);
}

TEST(CardDatabaseSave, WriteCutShortByFileSizeLimitLeavesPreviousFile)
{
    test::InTempDir dir;
    CardDatabase db;
    db.slot(0) = test::fullCard(1);
    ASSERT_TRUE(db.save());
    const QByteArray before = test::readFile(kFile);

    db.slot(1) = test::fullCard(2);
    // The fork keeps the file-size limit out of the test process. SIGXFSZ is ignored so an
    // oversized write fails with an error instead of killing the child. The 1 MiB limit lies below
    // the 7.1 MB file.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        MessageScript script;
        const bool saved = db.save();
        // The child reports through its exit status. _exit skips the test framework's teardown,
        // which belongs to the parent.
        const bool told = script.texts() == QStringList{QStringLiteral("Ошибка записи на диск")};
        ::_exit(!saved && told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The previous file must be byte-identical, and no partial or temporary file may remain beside
    // it.
    EXPECT_EQ(test::readFile(kFile), before);
    EXPECT_EQ(QDir().entryList(QDir::Files).size(), 1);
}

TEST(CardDatabaseStartup, DamagedFileIsKeptAsideOnce)
{
    struct Case { int bytes; bool keptAside; };
    const int rec = int(kCardRecordSize);
    // A size that is not a whole number of records and a file with more records than a database
    // holds are both kept aside. Whole files of 11 and 9001 records are loaded in place. In
    // neither case does load set openFailed.
    const Case cases[] = {{9001 * rec + 1, true}, {5, true}, {9002 * rec, true}, {11 * rec, false}, {9001 * rec, false}};
    for (const auto& tc : cases) {
        test::InTempDir dir;
        const QByteArray original = records(9002).left(tc.bytes);
        test::writeFile(kFile, original);
        CardDatabase db;
        db.load();
        EXPECT_FALSE(db.openFailed());
        EXPECT_EQ(!db.keptAsidePath().isEmpty(), tc.keptAside) << tc.bytes;
        EXPECT_EQ(!db.startupNotice().isEmpty(), tc.keptAside) << tc.bytes;
        if (tc.keptAside) {
            EXPECT_TRUE(QFileInfo(db.keptAsidePath()).fileName().startsWith(QStringLiteral("ProgInfo_10.K7T.unreadable-")));
            EXPECT_EQ(test::readFile(db.keptAsidePath()), original);
            EXPECT_TRUE(db.startupNotice().contains(db.keptAsidePath()));
            // Saving after a keep-aside overwrites the damaged file. The copy must keep the
            // original bytes.
            ASSERT_TRUE(db.save()); // the save may now replace the damaged file
            EXPECT_EQ(test::readFile(db.keptAsidePath()), original);
        } else {
            EXPECT_EQ(QDir().entryList(QDir::Files).size(), 1);
        }
    }
}

TEST(CardDatabaseStartup, UnopenableFileStopsTheProgram)
{
    test::InTempDir dir;
    // A folder at the database path exists but cannot be opened as a file. The result is
    // OpenFailed with no copy kept aside.
    ASSERT_TRUE(QDir().mkdir(kFile)); // exists, cannot be read as a file
    CardDatabase db;
    EXPECT_EQ(db.load().outcome, LoadOutcome::OpenFailed);
    EXPECT_TRUE(db.openFailed());
    EXPECT_TRUE(db.openFailureText().contains(QStringLiteral("ProgInfo_10.K7T")));
    EXPECT_TRUE(db.keptAsidePath().isEmpty());
}

// ---------------------------------------------------------------------------- one program per database

namespace {

// True while some other open of the folder's lock file holds it.
bool lockIsHeld()
{
    const int fd = ::open(QFile::encodeName(CardDatabase::lockFilePath()).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

template <typename Pred> bool waitFor(Pred done)
{
    // Polls every 10 ms for at most 6000 rounds, about 60 seconds, then reports the final state.
    for (int i = 0; i < 6000 && !done(); ++i)
        ::usleep(10000);
    return done();
}

} // namespace

TEST(CardDatabaseLock, ASecondProgramInTheFolderIsRefusedUntilTheFirstDies)
{
#ifndef K7T_UTILITY_PATH
    GTEST_SKIP() << "the program is not built";
#else
    test::InTempDir dir;
    CardDatabase cards;
    cards.slot(0) = test::fullCard(7);
    ASSERT_TRUE(cards.save());

    // The program itself runs first in the folder.
    QProcess first;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program start without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    first.setProcessEnvironment(env);
    first.setWorkingDirectory(dir.path());
    first.start(QStringLiteral(K7T_UTILITY_PATH), {});
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(waitFor([] { return lockIsHeld(); }));

    // Then this one: refused, nothing read, nothing written.
    const QByteArray before = test::readFile(kFile);
    CardDatabase second;
    // The second instance must get InUse and leave its table empty and the file unchanged.
    EXPECT_EQ(second.load().outcome, LoadOutcome::InUse);
    EXPECT_TRUE(second.openFailed());
    EXPECT_TRUE(isEmptySlot(second.slot(0)));
    EXPECT_TRUE(second.openFailureText().startsWith(QStringLiteral("База карточек ")));
    EXPECT_TRUE(second.openFailureText().contains(QStringLiteral("уже открыта другой копией программы")));
    EXPECT_EQ(test::readFile(kFile), before);

    // A killed program leaves no lock behind.
    ::kill(pid_t(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished());
    CardDatabase third;
    EXPECT_EQ(third.load().outcome, LoadOutcome::Loaded);
    EXPECT_FALSE(third.openFailed());
    EXPECT_EQ(third.slot(0).deviceCode, 7);
    EXPECT_TRUE(lockIsHeld());
#endif
}

TEST(CardDatabaseFiles, ALinkedDatabaseIsWrittenThroughToItsTarget)
{
    test::InTempDir dir;
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("store")));
    CardDatabase original;
    original.slot(3) = test::fullCard(3);
    ASSERT_TRUE(saveCardDatabase(QStringLiteral("store/cards.K7T"), original.table(), kCardSlots,
                                 &original.cardTemplate()));
    // The link is relative. The save must replace the target's contents and leave the link as a
    // link.
    ASSERT_TRUE(QFile::link(QStringLiteral("store/cards.K7T"), kFile)); // relative, as installers make them

    CardDatabase db;
    ASSERT_EQ(db.load().outcome, LoadOutcome::Loaded);
    EXPECT_EQ(db.slot(3).deviceCode, 3);
    db.slot(4) = test::fullCard(4);
    ASSERT_TRUE(db.save());

    EXPECT_TRUE(QFileInfo(kFile).isSymLink());
    EXPECT_EQ(QFileInfo(kFile).symLinkTarget(), QFileInfo(QStringLiteral("store/cards.K7T")).absoluteFilePath());
    const QByteArray saved = test::readFile(QStringLiteral("store/cards.K7T"));
    ASSERT_EQ(saved.size(), kCardFileSize);
    // Slot 4 starts at byte 4 × 829 of the target file.
    EXPECT_EQ(std::memcmp(saved.constData() + 4 * int(kCardRecordSize), &db.slot(4), kCardRecordSize), 0);
    EXPECT_EQ(QDir().entryList(QDir::Files | QDir::System).size(), 1) << "no file beside the link";
    EXPECT_EQ(QDir(QStringLiteral("store")).entryList(QDir::Files).size(), 1) << "no temporary file left";
    // The lock guards the database itself, wherever the link is.
    EXPECT_TRUE(CardDatabase::lockFilePath().endsWith(QStringLiteral("/store/.cards.K7T.lock")));
}

// The temporary files of the program's own saves of both its files, and of copies aside.
TEST(CardDatabaseFiles, LeftoversOfAKilledSaveAreRemovedAtTheNextStart)
{
    test::InTempDir dir;
    CardDatabase cards;
    cards.slot(0) = test::fullCard(1);
    ASSERT_TRUE(cards.save());
    test::writeFile(QStringLiteral("RadioSensors.K7T"), QByteArray(1080000, 'R'));
    struct Case { const char* name; bool removed; };
    // From these cases, a leftover is removed only when it is one of the program's file names
    // followed by .tmp- and one to eight lowercase hex digits. Uppercase, other text, nine digits
    // and other base names stay. A killed copy aside is removed, but a finished copy is kept.
    const Case cases[] = {
        {"ProgInfo_10.K7T.tmp-1a2b3c4d", true},
        {"ProgInfo_10.K7T.tmp-0", true},
        {"ProgInfo_10.K7T.tmp-notours", false},   // not a name a save makes
        {"ProgInfo_10.K7T.tmp-123456789", false}, // longer than a save's number
        {"RadioSensors.K7T.tmp-1a2b", true},      // a save of the radio devices file
        {"RadioSensors.K7T.tmp-1A2B", false},
        {"Other.K7T.tmp-1a2b", false},            // another file's save
        {"ProgInfo_10.K7T.unreadable-20261201-102030", false},
        {"ProgInfo_10.K7T.unreadable-20261201-102030.tmp-9f", true}, // a copy aside that was killed
    };
    for (const Case& c : cases)
        test::writeFile(QString::fromLatin1(c.name), QByteArray(4096, 'P'));
    // Another user's file of the same name is not ours to remove (only root can make one).
    const bool root = ::geteuid() == 0;
    // When running as root, a leftover owned by user 4242 must survive the cleanup even though its
    // name matches.
    const QByteArray foreign = "RadioSensors.K7T.tmp-77";
    if (root) {
        test::writeFile(QString::fromLatin1(foreign), "x");
        ASSERT_EQ(::chown(foreign.constData(), 4242, 4242), 0);
    }

    CardDatabase next;
    ASSERT_EQ(next.load().outcome, LoadOutcome::Loaded);
    for (const Case& c : cases)
        EXPECT_EQ(QFileInfo::exists(QString::fromLatin1(c.name)), !c.removed) << c.name;
    if (root) {
        EXPECT_TRUE(QFileInfo::exists(QString::fromLatin1(foreign)));
    }
    EXPECT_EQ(next.slot(0).deviceCode, 1);
    // The radio devices file itself stays whole. Only its temporary leftovers go.
    EXPECT_EQ(QFileInfo(QStringLiteral("RadioSensors.K7T")).size(), 1080000);
}

TEST(CardDatabaseStartup, ALargeDamagedFileIsCopiedAsideInPieces)
{
    test::InTempDir dir;
    constexpr qint64 kSize = 64ll << 20; // far more than a database, and not a whole number of records
    {
        QFile big(kFile);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(kSize));
        // Markers at the start, just past the middle and near the end make a misplaced or missing
        // piece in the copy show up when the two files are compared.
        for (qint64 at : {qint64(0), kSize / 2 + 3, kSize - 8}) {
            big.seek(at);
            big.write("K7T-DATA");
        }
    }
    // The start's peak memory tells whether the file went through memory whole.
    const long grownKiB = test::keepAsidePeakGrowthKiB();
    ASSERT_GE(grownKiB, 0) << "not kept aside";
    // Peak growth must stay below half the file size in KiB, 32768 KiB here, so the copy cannot
    // have held the whole 64 MiB in memory.
    EXPECT_LT(grownKiB, (kSize >> 10) / 2);

    const QStringList aside = QDir().entryList({QStringLiteral("ProgInfo_10.K7T.unreadable-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile original(kFile), copy(aside[0]);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    ASSERT_EQ(copy.size(), kSize);
    while (!original.atEnd())
        ASSERT_EQ(copy.read(1 << 20), original.read(1 << 20));
}

// ---------------------------------------------------------------------------- files that must not hang or be lost

namespace {

// Lock file name for kFile: a dot, the database name and .lock, in the same folder.
const QString kLock = QStringLiteral(".ProgInfo_10.K7T.lock");

int fileMode(const QString& path)
{
    struct stat st {};
    // lstat reports a link itself rather than its target. All permission bits including setuid,
    // setgid and sticky are kept. -1 means nothing is there.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QStringList keptAside()
{
    // Hidden and System are included so that copies which are links or special files are counted
    // too.
    return QDir().entryList({QStringLiteral("ProgInfo_10.K7T.unreadable-*")}, QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace

// Whatever keeps the lock from being taken refuses the start; nothing is read, made or written.
TEST(CardDatabaseLock, ALockThatCannotBeTakenRefusesTheStart)
{
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"a folder", [] { ASSERT_TRUE(QDir().mkdir(kLock)); }, nullptr},
        {"a link to a file elsewhere", [] { ASSERT_TRUE(QFile::link(QStringLiteral("elsewhere"), kLock)); },
         "на его месте символическая ссылка"},
        {"a FIFO", [] { ASSERT_EQ(::mkfifo(QFile::encodeName(kLock).constData(), 0644), 0); }, "это не обычный файл"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::InTempDir dir;
        test::writeFile(kFile, records(9001));
        c.plant();
        // Each case runs in a child so that a hang or a failed assertion stays out of this
        // process. A null reason checks only the common prefix of the message and the lock path.
        const int result = test::runInChild([&] {
            CardDatabase db;
            const LoadReport report = db.load();
            const QString text = db.openFailureText();
            const bool told = text.startsWith(QStringLiteral("Не удалось проверить, не открыта ли база карточек ")) &&
                              text.contains(CardDatabase::lockFilePath()) &&
                              (!c.reason || text.contains(QString::fromUtf8(c.reason)));
            return report.outcome == LoadOutcome::LockFailed && db.openFailed() && isEmptySlot(db.slot(0)) && told ? 0 : 1;
        });
        EXPECT_EQ(result, 0);
        // No file may appear at the link's target, and the database must stay byte for byte as
        // written.
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("elsewhere"))) << "no file made through the link";
        EXPECT_EQ(test::readFile(kFile), records(9001));
    }
}

// Users who share a folder share its lock: the file is readable by all, which is all the lock
// needs, whoever made it and whatever the umask.
TEST(CardDatabaseLock, UsersWhoShareAFolderShareItsLock)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user is played by root only";
    test::InTempDir dir;
    // A sticky world-writable folder lets user nobody create and open files there. umask 077 shows
    // that the lock still gets mode 0644.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
    const mode_t umask = ::umask(077);
    const auto otherUserStarts = [] {
        return test::runInChild([] { return int(CardDatabase().load().outcome); }, test::kNobody);
    };
    {
        CardDatabase first;
        ASSERT_EQ(first.load().outcome, LoadOutcome::NoFile);
        EXPECT_EQ(fileMode(kLock), 0644);
        // Leaving this scope destroys first and releases its lock, so the next start by the other
        // user is no longer refused.
        EXPECT_EQ(otherUserStarts(), int(LoadOutcome::InUse)) << "refused while the first runs";
    }
    EXPECT_EQ(otherUserStarts(), int(LoadOutcome::NoFile)) << "taken once the first has ended";
    // A lock file the other user may not open (left owner-only by an earlier run) is a refusal.
    ASSERT_EQ(::chmod(QFile::encodeName(kLock).constData(), 0600), 0);
    EXPECT_EQ(otherUserStarts(), int(LoadOutcome::LockFailed));
    // The next start of its owner opens it to the others again.
    ASSERT_EQ(CardDatabase().load().outcome, LoadOutcome::NoFile);
    EXPECT_EQ(fileMode(kLock), 0644);
    EXPECT_EQ(otherUserStarts(), int(LoadOutcome::NoFile));
    ::umask(umask);
}

// A FIFO in the database's place (or a link to one) would block the open for ever.
TEST(CardDatabaseStartup, AFifoIsRefusedWithoutWaiting)
{
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link);
        test::InTempDir dir;
        const QString fifo = link ? QStringLiteral("fifo") : kFile;
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        if (link)
            ASSERT_TRUE(QFile::link(fifo, kFile));
        // The open runs in a child so that a blocking FIFO would show up as a hung child. Per the
        // message below, -1 marks a start that hung. Both a FIFO in place and a link to one must
        // be refused without any copy kept aside.
        const int result = test::runInChild([] {
            CardDatabase db;
            const bool refused = db.load().outcome == LoadOutcome::OpenFailed && db.openFailed();
            return refused && db.openFailureText().contains(QStringLiteral("это не обычный файл")) ? 0 : 1;
        });
        EXPECT_EQ(result, 0) << "-1: the start hung";
        EXPECT_TRUE(keptAside().isEmpty());
    }
}

// A damaged file that stays as it is gets one copy, not one at every start; a file damaged
// anew gets its own.
TEST(CardDatabaseStartup, ADamagedFileStartedTwiceIsKeptAsideOnce)
{
    test::InTempDir dir;
    test::writeFile(kFile, records(9002).left(9001 * int(kCardRecordSize) + 1));
    QString firstCopy;
    for (int start = 0; start < 2; ++start) {
        CardDatabase db;
        db.load();
        // An unchanged damaged file reuses the first copy. The second start's notice says the copy
        // was made on an earlier run, and the copy keeps the file's modification time.
        ASSERT_EQ(keptAside().size(), 1);
        if (start == 0)
            firstCopy = db.keptAsidePath();
        EXPECT_EQ(db.keptAsidePath(), firstCopy);
        EXPECT_TRUE(db.startupNotice().contains(firstCopy));
        EXPECT_EQ(db.startupNotice().contains(QStringLiteral("при одном из прошлых запусков")), start == 1);
        EXPECT_EQ(QFileInfo(firstCopy).lastModified(), QFileInfo(kFile).lastModified()) << "the copy bears the file's time";
    }
    // 4000 bytes differ in size from the first damaged file, so this counts as new damage and gets
    // a second copy.
    const QByteArray anew = records(5).left(4000); // damaged anew: another size
    test::writeFile(kFile, anew);
    CardDatabase db;
    db.load();
    EXPECT_NE(db.keptAsidePath(), firstCopy);
    EXPECT_EQ(keptAside().size(), 2);
    EXPECT_EQ(test::readFile(db.keptAsidePath()), anew);
}

// A copy the disk cannot hold is not begun (free space is checked first) or is removed when
// the disk fills up all the same; either way saves are refused, so the damaged file stays.
TEST(CardDatabaseStartup, NoRoomForTheCopyRefusesSavesAndLeavesNoPart)
{
    QString reason;
    EXPECT_TRUE(hasRoomFor(QStringLiteral("."), 1, &reason));
    // 2^60 bytes exceeds any disk, so the check fails and fills in the reason text.
    EXPECT_FALSE(hasRoomFor(QStringLiteral("."), qint64(1) << 60, &reason));
    EXPECT_TRUE(reason.startsWith(QStringLiteral("на диске свободно "))) << reason.toStdString();

    test::InTempDir dir;
    // The damaged file is just over 2 MiB, more than the child's 1 MiB limit, so copying it aside
    // runs out of room partway.
    const QByteArray damaged = records(9002).left(2 * 1024 * 1024 + 5);
    test::writeFile(kFile, damaged);
    const int result = test::runInChild([] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1 << 20, 1 << 20}; // the disk is full after 1 MiB
        ::setrlimit(RLIMIT_FSIZE, &limit);
        CardDatabase db;
        db.load();
        // MessageScript collects the refused save's message instead of letting it show.
        MessageScript script;
        const bool refused = db.keptAsidePath().isEmpty() &&
                             db.startupNotice().contains(QStringLiteral("сохранить его копию не удалось")) && !db.save();
        return refused ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(keptAside().isEmpty());
    // Only the lock and the damaged database remain. The partial copy was removed and the damaged
    // file was not overwritten.
    EXPECT_EQ(QDir().entryList(QDir::Files | QDir::Hidden), (QStringList{kLock, kFile})) << "no part of a copy";
    EXPECT_EQ(test::readFile(kFile), damaged);
}
