#include "main/command_line.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace k7t;

namespace {

struct Printed {
    CommandLine result;
    QString out, err;
};

QString readBack(std::FILE* f)
{
    std::rewind(f);
    QByteArray bytes;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f))
        bytes.append(buf, qsizetype(n));
    std::fclose(f);
    return QString::fromUtf8(bytes);
}

Printed parse(const QStringList& args)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Printed p;
    p.result = parseCommandLine(QStringList{QStringLiteral("k7t-utility")} + args, "1.10", out, err);
    p.out = readBack(out);
    p.err = readBack(err);
    return p;
}

TEST(CommandLine, AnswersOrPassesOn)
{
    struct Case {
        QStringList args;
        int exitCode;
        bool userData;
        const char* out;
        const char* err;
    } cases[] = {
        {{}, -1, false, "", ""},
        {{"--user-data"}, -1, true, "", ""},
        // The toolkit's own options are left to the application object.
        {{"-platform", "offscreen", "--user-data", "-style=fusion", "-reverse"}, -1, true, "", ""},
        {{"--version"}, 0, false, "k7t-utility 1.10\n", ""},
        {{"-v"}, 0, false, "k7t-utility 1.10\n", ""},
        {{"--bogus"}, 2, false, "", "k7t-utility: неизвестный параметр «--bogus» (справка: k7t-utility --help)\n"},
        {{"--user-data", "ProgInfo_10.K7T"}, 2, true, "",
         "k7t-utility: лишний аргумент «ProgInfo_10.K7T» (справка: k7t-utility --help)\n"},
        {{"--help", "-x=1"}, 2, false, "", "k7t-utility: неизвестный параметр «-x» (справка: k7t-utility --help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const Printed p = parse(c.args);
        EXPECT_EQ(p.result.exitCode, c.exitCode);
        EXPECT_EQ(p.result.userData, c.userData);
        EXPECT_EQ(p.out, QString::fromUtf8(c.out));
        EXPECT_EQ(p.err, QString::fromUtf8(c.err));
    }
    const Printed help = parse({QStringLiteral("-h")});
    EXPECT_EQ(help.result.exitCode, 0);
    EXPECT_TRUE(help.out.contains(QLatin1String("--user-data"))) << help.out.toStdString();
    EXPECT_TRUE(help.err.isEmpty());
}

// Sets or unsets the variables for one test and puts them back.
class DataFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"XDG_DATA_HOME", "HOME"})
            m_saved.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv("HOME", m_root.file(QStringLiteral("home")).toLocal8Bit());
    }
    void TearDown() override
    {
        for (const Saved& s : m_saved) {
            if (s.set)
                qputenv(s.name, s.value);
            else
                qunsetenv(s.name);
        }
    }
    static int mode(const QString& path)
    {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return int(st.st_mode & 07777);
    }

    struct Saved {
        const char* name;
        QByteArray value;
        bool set;
    };
    std::vector<Saved> m_saved;
    test::InTempDir m_root; // also restores the current folder
};

TEST_F(DataFolderTest, IsCreatedPrivateAndEntered)
{
    const QString root = m_root.path();
    struct Case {
        const char* xdg; // nullptr: unset
        QString folder;
        QString firstMissing;
    } cases[] = {
        {"/data/share", root + "/data/share/k7t-utility", root + "/data"},
        {nullptr, root + "/home/.local/share/k7t-utility", root + "/home"},
        {"", root + "/home/.local/share/k7t-utility", root + "/home"},
        {"relative/share", root + "/home/.local/share/k7t-utility", root + "/home"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        ASSERT_TRUE(QDir(root + "/data").removeRecursively() && QDir(root + "/home").removeRecursively());
        if (c.xdg)
            qputenv("XDG_DATA_HOME", (c.xdg[0] == '/' ? root.toLocal8Bit() + c.xdg : QByteArray(c.xdg)));
        else
            qunsetenv("XDG_DATA_HOME");
        EXPECT_EQ(userDataFolder(), c.folder);
        QDir::setCurrent(root);
        QString error;
        ASSERT_TRUE(enterUserDataFolder(&error)) << error.toStdString();
        EXPECT_EQ(QDir::currentPath(), c.folder);
        // The folder and every folder made on the way are for the owner only.
        for (QString dir = c.folder; dir.size() >= c.firstMissing.size(); dir = QFileInfo(dir).path())
            EXPECT_EQ(mode(dir), 0700) << dir.toStdString();
        EXPECT_EQ(mode(root) & 0700, 0700);
    }
}

TEST_F(DataFolderTest, ExistingFolderKeepsItsFilesAndMode)
{
    const QString folder = m_root.file(QStringLiteral("share/k7t-utility"));
    qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("share")).toLocal8Bit());
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0750), 0);
    test::writeFile(folder + QStringLiteral("/ProgInfo_10.K7T"), "cards");
    QString error;
    ASSERT_TRUE(enterUserDataFolder(&error)) << error.toStdString();
    EXPECT_EQ(test::readFile(QStringLiteral("ProgInfo_10.K7T")), QByteArray("cards"));
    EXPECT_EQ(mode(folder), 0750);
}

TEST_F(DataFolderTest, FolderThatCannotBeMadeIsReportedAndNotEntered)
{
    // A regular file where a folder belongs: on the way, or as the data folder itself.
    test::writeFile(m_root.file(QStringLiteral("file")), "x");
    ASSERT_TRUE(QDir().mkpath(m_root.file(QStringLiteral("taken"))));
    test::writeFile(m_root.file(QStringLiteral("taken/k7t-utility")), "x");
    for (const char* xdg : {"/file/share", "/taken"}) {
        SCOPED_TRACE(xdg);
        qputenv("XDG_DATA_HOME", m_root.path().toLocal8Bit() + xdg);
        const QString before = QDir::currentPath();
        QString error;
        EXPECT_FALSE(enterUserDataFolder(&error));
        EXPECT_TRUE(error.startsWith(QStringLiteral("Не удалось открыть папку данных %1: ").arg(userDataFolder())))
            << error.toStdString();
        EXPECT_EQ(QDir::currentPath(), before);
    }
}

} // namespace
