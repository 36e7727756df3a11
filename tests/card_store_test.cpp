#include "main/card_store.h"
#include "main/messages.h"
#include "main/text1251.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace k7t;

namespace {

const QString kFile = QStringLiteral("ProgInfo_10.K7T");

// Record i of a fixture file: deviceCode i + 1, so every record is recognisable.
QByteArray records(int count)
{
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
        const QByteArray all = records(9002);
        Loaded l = loadFile(all.left(tc.bytes));
        EXPECT_EQ(l.report.outcome == LoadOutcome::Loaded, tc.ok) << tc.bytes;
        EXPECT_EQ(l.used(), tc.slots) << tc.bytes;
        EXPECT_EQ(l.tmpl.deviceCode, tc.templateCode) << tc.bytes;
        if (tc.slots > 0) {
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
    EXPECT_EQ(info.size(), 7461829);
    struct stat st {};
    ASSERT_EQ(::stat(kFile.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(QDir().entryList(QDir::Files).size(), 1) << "no temporary file stays behind";

    Loaded l = loadFile(test::readFile(kFile));
    EXPECT_EQ(l.report.outcome, LoadOutcome::Loaded);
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
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        MessageScript script;
        const bool saved = db.save();
        const bool told = script.texts() == QStringList{QStringLiteral("Ошибка записи на диск")};
        ::_exit(!saved && told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::readFile(kFile), before);
    EXPECT_EQ(QDir().entryList(QDir::Files).size(), 1);
}

TEST(CardDatabaseStartup, DamagedFileIsKeptAsideOnce)
{
    struct Case { int bytes; bool keptAside; };
    const int rec = int(kCardRecordSize);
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
    ASSERT_TRUE(QDir().mkdir(kFile)); // exists, cannot be read as a file
    CardDatabase db;
    EXPECT_EQ(db.load().outcome, LoadOutcome::OpenFailed);
    EXPECT_TRUE(db.openFailed());
    EXPECT_TRUE(db.openFailureText().contains(QStringLiteral("ProgInfo_10.K7T")));
    EXPECT_TRUE(db.keptAsidePath().isEmpty());
}
