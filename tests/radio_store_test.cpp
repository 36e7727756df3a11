// The radio devices store and its file RadioSensors.K7T.
#include "main/messages.h"
#include "main/radio_store.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace k7t;

namespace {

const QString kFile = QString::fromLatin1(kRadioDevicesFile);

// A file whose every table k starts with the bytes of k, so a misplaced table shows.
QByteArray numberedFile(int size = int(kRadioFileSize))
{
    QByteArray bytes(size, '\0');
    for (int k = 0; k < kRadioStoreTables && (k + 1) * kRadioTableSize <= size; ++k) {
        bytes[k * kRadioTableSize] = char(k & 0xFF);
        bytes[k * kRadioTableSize + 1] = char(k >> 8);
        bytes[k * kRadioTableSize + 119] = char(0xA5);
    }
    return bytes;
}

} // namespace

TEST(RadioStore, FileNameAndTypeNames)
{
    EXPECT_EQ(kFile, QStringLiteral("RadioSensors.K7T"));
    struct Case { int type; const char* name; };
    const Case cases[] = {{0, "Не установлен"}, {1, "Тревожная кнопка"}, {2, "Тревожная кнопка (брелок)"},
                          {3, "Радиоключ (брелок)"}, {4, "Тревожная кнопка + ключ (брелок)"}, {5, "Пожарный датчик"},
                          {6, "Охранный датчик"}, {7, "Проходной охранный датчик"}, {8, "Входной СМК"},
                          {9, "Тип 9"}, {255, "Тип 255"}};
    for (const Case& c : cases)
        EXPECT_EQ(radioTypeName(uint8_t(c.type)), QString::fromUtf8(c.name)) << c.type;
}

TEST(RadioStore, LoadsOnlyAFileOfExactlyItsSize)
{
    struct Case { int size; bool taken; };
    const Case cases[] = {{int(kRadioFileSize), true}, {int(kRadioFileSize) - 1, false},
                          {int(kRadioFileSize) + 1, false}, {0, false}, {kRadioTableSize, false}};
    for (const Case& c : cases) {
        test::InTempDir dir;
        test::writeFile(kFile, numberedFile(c.size));
        RadioTableStore store;
        EXPECT_EQ(store.load(kFile), c.taken) << c.size;
        // Slot 300's table: its number when taken, all zero when the file was ignored.
        EXPECT_EQ(store.table(300).slot[0].code[0], c.taken ? 300 % 256 : 0) << c.size;
        EXPECT_EQ(store.table(300).slot[0].code[1], c.taken ? 1 : 0) << c.size;
        EXPECT_EQ(store.table(8999).slot[23].type, c.taken ? 0xA5 : 0) << c.size;
    }
    test::InTempDir dir;
    RadioTableStore store;
    EXPECT_FALSE(store.load(kFile)); // no file
    ASSERT_TRUE(QDir().mkdir(kFile)); // not a regular file
    EXPECT_FALSE(store.load(kFile));
    EXPECT_TRUE(isEmptyRadioTable(store.table(0)));
}

TEST(RadioStore, SaveWritesTheWholeStoreForItsOwnerOnly)
{
    test::InTempDir dir;
    test::writeFile(kFile, numberedFile());
    RadioTableStore store;
    ASSERT_TRUE(store.load(kFile));
    store.table(7).slot[2] = RadioSlot{{1, 2, 3, 4}, 6};
    MessageScript messages;
    ASSERT_TRUE(store.save(kFile));
    EXPECT_TRUE(messages.shown().isEmpty());

    QByteArray expected = numberedFile();
    std::memcpy(expected.data() + 7 * 120 + 10, "\x01\x02\x03\x04\x06", 5);
    EXPECT_EQ(test::readFile(kFile), expected);
    EXPECT_EQ(QFileInfo(kFile).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
              QFile::Permissions());
    EXPECT_EQ(QDir().entryList(QDir::Files | QDir::Hidden), QStringList{kFile}); // no temporary file left
}

TEST(RadioStore, FailedSaveTellsTheInstallerAndKeepsFileAndMemory)
{
    test::InTempDir dir;
    test::writeFile(kFile, numberedFile());
    RadioTableStore store;
    ASSERT_TRUE(store.load(kFile));
    store.table(0).slot[0] = RadioSlot{{9, 9, 9, 9}, 1};
    // A path under a regular file cannot be written, even by root.
    test::writeFile(QStringLiteral("plain"), "x");
    MessageScript messages;
    EXPECT_FALSE(store.save(QStringLiteral("plain/") + kFile));
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_EQ(messages.shown()[0].text, QStringLiteral("Ошибка записи на диск"));
    EXPECT_EQ(messages.shown()[0].caption, QStringLiteral("Ошибка"));
    EXPECT_EQ(messages.shown()[0].buttons, MsgButtons::Ok);
    EXPECT_EQ(store.table(0).slot[0].code[0], 9);
    EXPECT_EQ(test::readFile(kFile), numberedFile());
}

// A file that is there but cannot be loaded is kept aside before any save could replace it,
// once; one that cannot even be copied is never saved over. Nothing waits on a FIFO.
TEST(RadioStore, AFileThatCannotBeLoadedIsKeptAsideOrNeverReplaced)
{
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool keptAside;
    };
    const Case cases[] = {
        {"another size", [] { test::writeFile(kFile, numberedFile(1000)); }, true},
        {"a FIFO", [] { ASSERT_EQ(::mkfifo(QFile::encodeName(kFile).constData(), 0600), 0); }, false},
        {"a folder", [] { ASSERT_TRUE(QDir().mkdir(kFile)); }, false},
        {"no file", [] {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::InTempDir dir;
        c.plant();
        const QFileInfo before(kFile);
        const QByteArray bytes = before.isFile() ? test::readFile(kFile) : QByteArray();
        const bool exists = before.exists();
        for (int start = 0; start < 2; ++start) {
            RadioTableStore store;
            const QString notice = store.loadAtStart(kFile);
            const QStringList aside = QDir().entryList({kFile + QStringLiteral(".unreadable-*")}, QDir::Files);
            EXPECT_EQ(notice.isEmpty(), !exists);
            EXPECT_EQ(aside.size(), c.keptAside ? 1 : 0);
            if (c.keptAside) {
                EXPECT_EQ(test::readFile(aside[0]), bytes);
                EXPECT_TRUE(notice.contains(QDir().absoluteFilePath(aside[0])));
            }
            const bool blocked = exists && !c.keptAside;
            EXPECT_EQ(store.saveBlocked(), blocked);
            EXPECT_EQ(notice.contains(QStringLiteral("Запись таблиц радиоустройств отключена")), blocked);
            if (blocked) { // a table read from a device is not saved over the file
                store.table(1).slot[0] = RadioSlot{{1, 2, 3, 4}, 5};
                MessageScript messages;
                EXPECT_FALSE(store.save(kFile));
                EXPECT_EQ(messages.texts(), QStringList{QStringLiteral("Ошибка записи на диск")});
                EXPECT_EQ(QFileInfo(kFile).isDir(), before.isDir());
                EXPECT_EQ(QFileInfo(kFile).isFile(), false);
            }
        }
    }
}

// The file of another user that this one may not read (left at 0600 by a "sudo" run) holds the
// tables of every other card: it is never replaced.
TEST(RadioStore, AnotherUsersUnreadableFileIsNeverReplaced)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user is played by root only";
    test::InTempDir dir;
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
    test::writeFile(kFile, numberedFile());
    ASSERT_EQ(::chmod(QFile::encodeName(kFile).constData(), 0600), 0);
    const int result = test::runInChild(
        [] {
            RadioTableStore store;
            const QString notice = store.loadAtStart(kFile);
            store.table(300).slot[0] = RadioSlot{{1, 2, 3, 4}, 5};
            MessageScript messages;
            const bool refused = store.saveBlocked() && !store.save(kFile);
            return refused && notice.contains(QStringLiteral("не удалось прочитать")) ? 0 : 1;
        },
        test::kNobody);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(test::readFile(kFile), numberedFile());
}
