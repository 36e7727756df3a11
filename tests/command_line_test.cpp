/*
 * Tests the command-line parser and the setup of the per-user data folder. parse puts a fixed
 * program name in front of the arguments, passes version "1.10" and two temporary files as the
 * output and error streams, then reads both back as text. The table test compares the exit code,
 * the userData flag and the exact printed text for each argument list. DataFolderTest saves
 * XDG_DATA_HOME and HOME before each test and restores them afterwards, pointing HOME into a
 * temporary root. Its tests check where userDataFolder resolves, that enterUserDataFolder creates
 * missing folders for the owner only and makes the folder current, and which existing folders it
 * keeps, tightens or refuses.
 */
#include "main/command_line.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace k7t;

namespace {

// Pairs the parser's result with everything it printed, so one case can check all three together.
struct Printed {
    CommandLine result;
    QString out, err;
};

// The parser leaves the position at the end of what it wrote, so the file is rewound first. It is
// then read in 512-byte chunks until fread returns 0. The file is closed here, so each handle can
// be read back only once. The bytes are decoded as UTF-8 because the messages are in Cyrillic.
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
    // tmpfile gives anonymous files that are deleted on close, so the test leaves nothing on disk.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Printed p;
    // The program name is supplied as the first argument, so every expected message starts with
    // "k7t-utility". "1.10" is what --version must print, as in "k7t-utility 1.10\n".
    p.result = parseCommandLine(QStringList{QStringLiteral("k7t-utility")} + args, "1.10", out, err);
    p.out = readBack(out);
    p.err = readBack(err);
    return p;
}

TEST(CommandLine, AnswersOrPassesOn)
{
    // An exitCode of -1 means the parser lets the program go on. Any other value is the code to
    // exit with: 0 after printing the version or help, and 2 after a usage error.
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
        {{"--set-up-company-store"}, 2, false, "",
         "k7t-utility: --set-up-company-store требует адрес общей базы: --company-store URI (справка: k7t-utility --help)\n"},
        {{"--company-store", "postgresql:///k7t"}, -1, false, "", ""},
    };
    for (const Case& c : cases) {
        // Names the failing argument list in gtest's output, since every case runs through the
        // same expectations.
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const Printed p = parse(c.args);
        EXPECT_EQ(p.result.exitCode, c.exitCode);
        EXPECT_EQ(p.result.userData, c.userData);
        EXPECT_EQ(p.out, QString::fromUtf8(c.out));
        EXPECT_EQ(p.err, QString::fromUtf8(c.err));
    }
    // Help is checked apart from the table because its full text is long. It only has to exit with
    // 0, mention --user-data and print nothing to the error stream.
    const Printed help = parse({QStringLiteral("-h")});
    EXPECT_EQ(help.result.exitCode, 0);
    EXPECT_TRUE(help.out.contains(QLatin1String("--user-data"))) << help.out.toStdString();
    EXPECT_TRUE(help.err.isEmpty());
}

// Sets or unsets the variables for one test and puts them back.
class DataFolderTest : public ::testing::Test {
protected:
    // Records whether each variable was set at all, not just its value, because an unset
    // XDG_DATA_HOME and an empty one are separate cases below. HOME then points at a "home" folder
    // inside the temporary root that does not exist yet, so the fallback path is created under the
    // root.
    void SetUp() override
    {
        for (const char* name : {"XDG_DATA_HOME", "HOME"})
            m_saved.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv("HOME", m_root.file(QStringLiteral("home")).toLocal8Bit());
    }
    // Variables that were absent before the test are unset rather than set to an empty value, so a
    // later test sees the same environment.
    void TearDown() override
    {
        for (const Saved& s : m_saved) {
            if (s.set)
                qputenv(s.name, s.value);
            else
                qunsetenv(s.name);
        }
    }
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the
    // file-type bits, so the result compares directly with values like 0700. If stat fails, the
    // failure is recorded and the zeroed mode 0 is returned.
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
        // The topmost folder the case expects enterUserDataFolder to create. The ownership check
        // climbs from the data folder up to this one.
        QString firstMissing;
    } cases[] = {
        {"/data/share", root + "/data/share/k7t-utility", root + "/data"},
        {nullptr, root + "/home/.local/share/k7t-utility", root + "/home"},
        {"", root + "/home/.local/share/k7t-utility", root + "/home"},
        {"relative/share", root + "/home/.local/share/k7t-utility", root + "/home"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        // removeRecursively also returns true when the folder is absent, so the first case passes.
        // Each later case again has to create every folder from firstMissing down.
        ASSERT_TRUE(QDir(root + "/data").removeRecursively() && QDir(root + "/home").removeRecursively());
        // Absolute values are placed under the temporary root. "relative/share" stays relative,
        // and like the empty value it must fall back to HOME.
        if (c.xdg)
            qputenv("XDG_DATA_HOME", (c.xdg[0] == '/' ? root.toLocal8Bit() + c.xdg : QByteArray(c.xdg)));
        else
            qunsetenv("XDG_DATA_HOME");
        // userDataFolder only computes the path. Creating the folders is left to
        // enterUserDataFolder.
        EXPECT_EQ(userDataFolder(), c.folder);
        // Starting from the root makes the change of current folder observable.
        QDir::setCurrent(root);
        QString error;
        ASSERT_TRUE(enterUserDataFolder(&error)) << error.toStdString();
        EXPECT_EQ(QDir::currentPath(), c.folder);
        // The folder and every folder made on the way are for the owner only.
        for (QString dir = c.folder; dir.size() >= c.firstMissing.size(); dir = QFileInfo(dir).path())
            EXPECT_EQ(mode(dir), 0700) << dir.toStdString();
        // The loop above stops once the path gets shorter than firstMissing. For the XDG case it
        // checks .../k7t-utility, .../share and .../data, but never the root. The root existed
        // before the call, so only its owner's rwx bits are required.
        EXPECT_EQ(mode(root) & 0700, 0700);
    }
}

TEST_F(DataFolderTest, ExistingFolderKeepsItsFilesAndMode)
{
    const QString folder = m_root.file(QStringLiteral("share/k7t-utility"));
    qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("share")).toLocal8Bit());
    ASSERT_TRUE(QDir().mkpath(folder));
    // 0750 lets the group read but not write, so this folder is not one that gets tightened. Its
    // mode must survive entering unchanged.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0750), 0);
    test::writeFile(folder + QStringLiteral("/ProgInfo_10.K7T"), "cards");
    QString error;
    ASSERT_TRUE(enterUserDataFolder(&error)) << error.toStdString();
    // The relative path resolves only because enterUserDataFolder made the data folder current.
    EXPECT_EQ(test::readFile(QStringLiteral("ProgInfo_10.K7T")), QByteArray("cards"));
    EXPECT_EQ(mode(folder), 0750);
}

TEST_F(DataFolderTest, FolderThatCannotBeMadeIsReportedAndNotEntered)
{
    // A regular file where a folder belongs: on the way, or as the data folder itself.
    test::writeFile(m_root.file(QStringLiteral("file")), "x");
    ASSERT_TRUE(QDir().mkpath(m_root.file(QStringLiteral("taken"))));
    test::writeFile(m_root.file(QStringLiteral("taken/k7t-utility")), "x");
    // "/file/share" runs through a regular file on the way. Under "/taken" the data folder itself
    // is a regular file.
    for (const char* xdg : {"/file/share", "/taken"}) {
        SCOPED_TRACE(xdg);
        qputenv("XDG_DATA_HOME", m_root.path().toLocal8Bit() + xdg);
        const QString before = QDir::currentPath();
        QString error;
        EXPECT_FALSE(enterUserDataFolder(&error));
        // Only the prefix is fixed: it carries the resolved folder path, and the reason that
        // follows comes from the system.
        EXPECT_TRUE(error.startsWith(QStringLiteral("Не удалось открыть папку данных %1: ").arg(userDataFolder())))
            << error.toStdString();
        // A failed attempt must leave the current folder where it was.
        EXPECT_EQ(QDir::currentPath(), before);
    }
}


// The data folder must be a real folder of the installer's own: a link or another user's folder
// is refused, and one that others may write to is taken back for its owner.
TEST_F(DataFolderTest, ALinkOrAnotherUsersFolderIsRefusedAndAnOpenOneTightened)
{
    const QString share = m_root.file(QStringLiteral("share"));
    const QString folder = share + QStringLiteral("/k7t-utility");
    qputenv("XDG_DATA_HOME", share.toLocal8Bit());
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* refusal; // nullptr: entered
        // -1 skips the mode check. This is used for the link, since stat would follow it to the
        // target.
        int mode;
    };
    const Case cases[] = {
        {"open to all", [&] { ASSERT_TRUE(QDir().mkpath(folder)); ::chmod(QFile::encodeName(folder).constData(), 0777); },
         nullptr, 0700},
        {"open to the group for writing",
         [&] { ASSERT_TRUE(QDir().mkpath(folder)); ::chmod(QFile::encodeName(folder).constData(), 0770); }, nullptr, 0700},
        {"a link to a folder",
         [&] {
             ASSERT_TRUE(QDir().mkpath(m_root.file(QStringLiteral("real"))));
             ASSERT_TRUE(QDir().mkpath(share));
             ASSERT_TRUE(QFile::link(m_root.file(QStringLiteral("real")), folder));
         },
         "это символическая ссылка, а не папка", -1},
        {"another user's folder",
         [&] {
             ASSERT_TRUE(QDir().mkpath(folder));
             ::chmod(QFile::encodeName(folder).constData(), 0700);
             // The chown only runs as root. The loop below skips this case for anyone else.
             if (::geteuid() == 0)
                 ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), test::kNobody, test::kNobody), 0);
         },
         "папка принадлежит другому пользователю", 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (QByteArray(c.name) == "another user's folder" && ::geteuid() != 0)
            continue; // only root can give a folder away
        // Both the share folder and the link target are removed before each case, so a folder or
        // link from one case cannot leak into the next.
        ASSERT_TRUE(QDir(share).removeRecursively() && QDir(m_root.file(QStringLiteral("real"))).removeRecursively());
        c.make();
        // Starting from the root lets a refusal be seen as the current folder staying there.
        QDir::setCurrent(m_root.path());
        QString error;
        // A null refusal means the folder must be entered, so the call must return true.
        EXPECT_EQ(enterUserDataFolder(&error), !c.refusal) << error.toStdString();
        if (c.refusal) {
            // The whole message is fixed: prefix, folder path, the reason, and a closing full
            // stop.
            EXPECT_EQ(error, QStringLiteral("Не удалось открыть папку данных %1: %2.").arg(folder, QString::fromUtf8(c.refusal)));
            EXPECT_EQ(QDir::currentPath(), m_root.path());
        } else {
            EXPECT_EQ(QDir::currentPath(), folder);
        }
        if (c.mode >= 0)
            EXPECT_EQ(mode(folder), c.mode);
    }
}

} // namespace

