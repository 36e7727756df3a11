// The simulated device behind a real pseudo-terminal, published as a virtual cable, with
// the host side spoken through plain POSIX calls.
#include "devsim/device_model.h"
#include "devsim/pty_runner.h"
#include "link/virtual_cables.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace k7t;

namespace {

// Points the virtual cable folder into a temporary runtime folder for one test.
class TempRuntimeDir {
public:
    // Both the old value and whether the variable was set at all are kept, because an unset
    // variable and an empty one differ and the destructor restores exactly the state that held.
    // m_dir is built first, in declaration order, so its folder exists before the body points the
    // variable at it.
    TempRuntimeDir() : m_previous(qgetenv("XDG_RUNTIME_DIR")), m_had(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
    {
        qputenv("XDG_RUNTIME_DIR", m_dir.path().toLocal8Bit());
    }
    // The destructor body runs before the members are destroyed, so the variable is restored while
    // the temporary folder still exists.
    ~TempRuntimeDir()
    {
        if (m_had)
            qputenv("XDG_RUNTIME_DIR", m_previous);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }
    QString path() const { return m_dir.path(); }

private:
    // Its path is the base that virtualCableFolder is expected to build on, as the first test
    // checks against path() plus "/k7t-cables".
    QTemporaryDir m_dir;
    QByteArray m_previous;
    bool m_had;
};

// Reads until want bytes came or timeoutMs passed.
QByteArray readFor(int fd, int want, int timeoutMs)
{
    QByteArray got;
    // One fixed deadline covers the whole read, so each poll waits only for the time still left
    // and not for the full timeout again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Once the deadline has passed, the function returns whatever arrived so far, which may be
        // fewer than want bytes.
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        // A timeout (0), a poll error (negative) or readiness without POLLIN, such as a hang-up
        // alone, ends the read with the bytes gathered so far.
        if (::poll(&p, 1, int(left.count())) <= 0 || !(p.revents & POLLIN))
            break;
        char buffer[256];
        // Up to 256 bytes are taken per read, which can overshoot want. The surplus is kept, so a
        // caller comparing with an exact string also sees any extra bytes the device sent.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, int(n));
    }
    return got;
}

// QFileInfo returns an empty string when the path is no symbolic link, so a comparison with a
// terminal path then fails instead of matching.
QString linkTarget(const QString& link) { return QFileInfo(link).symLinkTarget(); }

} // namespace

// Publishes under a serial and checks the owner-only folder and the link to the /dev/pts terminal.
// It then checks that a second publisher of that serial is refused, talks through the link, and
// ends serve with SIGTERM, after which the link must be gone.
TEST(DevsimPty, PublishedTalksAndLeavesOnSigterm)
{
    TempRuntimeDir runtime;
    DeviceModel device;
    PtyRunner runner(device);
    QString error;
    ASSERT_TRUE(runner.open(&error)) << qPrintable(error);
    ASSERT_TRUE(runner.publish(QStringLiteral("K7TTEST1"), &error)) << qPrintable(error);

    const QString folder = virtualCableFolder();
    EXPECT_EQ(folder, runtime.path() + QStringLiteral("/k7t-cables"));
    struct stat st {};
    ASSERT_EQ(::lstat(folder.toLocal8Bit().constData(), &st), 0);
    // Only the permission bits are compared. Because lstat does not follow links, a link standing
    // in for the folder would report different bits and fail here.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const QString link = folder + QStringLiteral("/K7TTEST1");
    EXPECT_EQ(runner.linkPath(), link);
    EXPECT_EQ(linkTarget(link), runner.terminalPath());
    EXPECT_TRUE(runner.terminalPath().startsWith(QStringLiteral("/dev/pts/")));

    // A second simulator cannot take the same serial number while this one lives.
    DeviceModel other;
    PtyRunner second(other);
    ASSERT_TRUE(second.open(&error));
    // Refused because the first runner's link exists and points at a live terminal. A dangling
    // link is replaced instead, as the end of the folder test shows.
    EXPECT_FALSE(second.publish(QStringLiteral("K7TTEST1"), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("already published"))) << qPrintable(error);

    // The handlers go in before serve starts on another thread, so the later SIGTERM is caught by
    // the runner instead of taking its default action on the test process.
    runner.installStopSignals();
    // serve blocks until a stop or a pulled cable, so it runs on its own thread, and served later
    // yields its ServeResult.
    auto served = std::async(std::launch::async, [&] { return runner.serve(); });

    // The host opens the published link, not the /dev/pts path. O_NOCTTY keeps the terminal from
    // becoming the test process's controlling terminal.
    const int fd = ::open(link.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // The device must join the two pieces, because it answers only once the whole word has
    // arrived.
    ASSERT_EQ(::write(fd, "RJGV_", 5), 5); // in two writes, as a slow host might
    ASSERT_EQ(::write(fd, "S1N", 3), 3);
    EXPECT_EQ(readFor(fd, 5, 2000), "READY");
    ASSERT_EQ(::write(fd, "DEVICE", 6), 6);
    // 0x0A and 0x03 pass unchanged: the terminal is raw.
    EXPECT_EQ(readFor(fd, 6, 2000), QByteArray::fromHex("3A03020A00B7"));
    ::close(fd);

    // The signal goes to the whole process. With the handlers installed, serve notices it and must
    // return Stopped within five seconds.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(served.get(), PtyRunner::ServeResult::Stopped);
    // Both checks are needed: exists follows the link and is false for a dangling one, so
    // isSymLink is what catches a link left behind after its terminal closed.
    EXPECT_FALSE(QFileInfo::exists(link) || QFileInfo(link).isSymLink());
}

// A pull fault on the write request makes serve return Pulled on its own. The host end then sees a
// hang-up, and the link is removed.
TEST(DevsimPty, PulledCableHangsUpAndVanishes)
{
    TempRuntimeDir runtime;
    DeviceConfig config;
    DeviceFaultSpec pull;
    // parseDeviceFault returns false on text it cannot read, which ends the test here before any
    // device is built.
    ASSERT_TRUE(parseDeviceFault(QStringLiteral("pull=write"), &pull));
    config.faults.push_back(pull);
    DeviceModel device(config);
    PtyRunner runner(device);
    QString error;
    ASSERT_TRUE(runner.open(&error) && runner.publish(QStringLiteral("K7TPULL"), &error)) << qPrintable(error);
    const QString link = runner.linkPath();
    auto served = std::async(std::launch::async, [&] { return runner.serve(); });

    const int fd = ::open(link.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "RJGV_S1N", 8), 8);
    EXPECT_EQ(readFor(fd, 5, 2000), "READY");
    ASSERT_EQ(::write(fd, "WRITE", 5), 5);
    // No stop signals are installed in this test, so serve can only end through the fault firing
    // on "WRITE".
    ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(served.get(), PtyRunner::ServeResult::Pulled);
    pollfd p{fd, POLLIN, 0};
    // poll returns 1 with POLLHUP set even though only POLLIN was asked for, since a hang-up is
    // always reported.
    EXPECT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    ::close(fd);
    EXPECT_FALSE(QFileInfo(link).isSymLink());
}

// Checks prepareCableFolder on a missing folder, a folder others can write, a plain file, a link
// to a folder and, as root only, a folder of another owner. Then come the serial-name checks and
// the replacement of a dangling link by publish.
TEST(DevsimPty, CableFolderAndSerialChecks)
{
    TempRuntimeDir runtime;
    const QString base = runtime.path();

    // Missing: made owner-only. Present and sound: taken as it is.
    const QString fresh = base + QStringLiteral("/fresh");
    QString error;
    // A missing folder is created with mode 0700. A second call on the now sound folder succeeds
    // and leaves it as it is.
    ASSERT_TRUE(prepareCableFolder(fresh, &error)) << qPrintable(error);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(prepareCableFolder(fresh, &error));

    const QString shared = base + QStringLiteral("/shared");
    ASSERT_EQ(::mkdir(shared.toLocal8Bit().constData(), 0700), 0);
    // chmod runs after mkdir because the umask may strip bits from the mkdir mode, while chmod
    // sets 0777 exactly.
    ASSERT_EQ(::chmod(shared.toLocal8Bit().constData(), 0777), 0);
    EXPECT_FALSE(prepareCableFolder(shared, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("others can write"))) << qPrintable(error);

    const QString file = base + QStringLiteral("/file");
    ::close(::open(file.toLocal8Bit().constData(), O_CREAT | O_WRONLY, 0600));
    // A plain file where the folder should be is refused; its error text is not checked.
    EXPECT_FALSE(prepareCableFolder(file, &error));

    const QString link = base + QStringLiteral("/linked");
    ASSERT_EQ(::symlink(fresh.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);
    EXPECT_FALSE(prepareCableFolder(link, &error)) << "a link to a folder is not the folder";

    // Only root can hand a folder to another owner, so this case runs only under an effective uid
    // of 0.
    if (::geteuid() == 0) {
        const QString foreign = base + QStringLiteral("/foreign");
        ASSERT_EQ(::mkdir(foreign.toLocal8Bit().constData(), 0700), 0);
        ASSERT_EQ(::chown(foreign.toLocal8Bit().constData(), 65534, 65534), 0);
        EXPECT_FALSE(prepareCableFolder(foreign, &error));
        EXPECT_TRUE(error.contains(QStringLiteral("another user"))) << qPrintable(error);
    }

    // Accepted names use letters, digits, '-' and '_', from one character up to 15, the length of
    // the longest good case.
    for (const char* good : {"K7TSIM01", "A", "FT-12_ab", "123456789012345"})
        EXPECT_TRUE(validCableSerial(QString::fromLatin1(good))) << good;
    // Refused: the empty name, 16 characters, a path separator or dots that would leave the
    // folder, a space and a newline.
    for (const char* bad : {"", "1234567890123456", "../x", "a/b", ".", "K7T SIM", "K7T\n"})
        EXPECT_FALSE(validCableSerial(QString::fromLatin1(bad))) << bad;

    // A stale link (its terminal gone) is replaced.
    ASSERT_TRUE(prepareCableFolder(virtualCableFolder(), &error));
    // The link points at a terminal that cannot exist, so it is dangling when publish meets it.
    const QString stale = virtualCableFolder() + QStringLiteral("/K7TOLD");
    ASSERT_EQ(::symlink("/dev/pts/no-such-terminal", stale.toLocal8Bit().constData()), 0);
    DeviceModel device;
    PtyRunner runner(device);
    ASSERT_TRUE(runner.open(&error));
    // publish takes the serial despite the existing link and re-points the link to this runner's
    // terminal.
    ASSERT_TRUE(runner.publish(QStringLiteral("K7TOLD"), &error)) << qPrintable(error);
    EXPECT_EQ(linkTarget(stale), runner.terminalPath());
}
