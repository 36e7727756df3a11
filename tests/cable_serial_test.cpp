// The serial-port driver: cables listed from a fake sysfs tree and from the virtual cable
// folder, and a real pseudo-terminal opened, configured, written, read and hung up.
#include "link/cable_driver.h"
#include "link/serial_cable_driver.h"
#include "link/virtual_cables.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fcntl.h>
#include <termios.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace k7t;

namespace {

void mkpath(const QString& path)
{
    ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString();
}

void symlinkTo(const QString& target, const QString& link)
{
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

// A sysfs tree as the kernel lays it out for a USB-serial adapter:
// devices/.../<usb>/<usb>:1.0/<tty> (driver link) and class/tty/<tty>/device pointing there.
void addUsbTty(const QString& root, const QString& tty, const QString& driver, const QString& usb,
               const char* serial, const char* product = "FT232R USB UART")
{
    const QString usbDevice = root + "/devices/pci0000:00/usb1/" + usb;
    const QString port = usbDevice + "/" + usb + ":1.0/" + tty;
    mkpath(port);
    mkpath(root + "/bus/usb-serial/drivers/" + driver);
    symlinkTo(root + "/bus/usb-serial/drivers/" + driver, port + "/driver");
    test::writeFile(usbDevice + "/idVendor", "0403\n");
    test::writeFile(usbDevice + "/idProduct", "6001\n");
    test::writeFile(usbDevice + "/product", QByteArray(product) + "\n");
    if (serial)
        test::writeFile(usbDevice + "/serial", QByteArray(serial) + "\n");
    mkpath(root + "/class/tty/" + tty);
    symlinkTo(port, root + "/class/tty/" + tty + "/device");
}

QStringList serialsOf(const std::vector<SerialCableDriver::Port>& ports)
{
    QStringList serials;
    for (const auto& port : ports)
        serials << QString::fromLatin1(port.info.serialNumber) + "@" + port.ttyPath;
    return serials;
}

// A pseudo-terminal: the test holds the device end (master); the cable is the other end.
struct Pty {
    Pty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        path = QString::fromLocal8Bit(::ptsname(master));
    }
    ~Pty() { closeMaster(); }
    void closeMaster()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    QByteArray readAll(int expected)
    {
        QByteArray got;
        QElapsedTimer timer;
        timer.start();
        while (got.size() < expected && timer.elapsed() < 2000) {
            char buffer[256];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, int(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    }
    int master = -1;
    QString path;
};

// A virtual cable as a simulator publishes it: the link, and the lock held while it serves.
struct PublishedLink {
    PublishedLink(const QString& folder, const QString& serial, const QString& target) : folder(folder), serial(serial)
    {
        QString error;
        fd = lockVirtualCable(folder, serial, &error);
        EXPECT_GE(fd, 0) << error.toStdString();
        symlinkTo(target, folder + "/" + serial);
    }
    ~PublishedLink() { unlockVirtualCable(folder, serial, fd); }
    QString folder;
    QString serial;
    int fd = -1;
};

// A pseudo-terminal published as the only virtual cable of the active serial-port driver.
struct PtyCable {
    explicit PtyCable(const QString& serial)
    {
        mkpath(folder);
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        published = std::make_unique<PublishedLink>(folder, serial, pty.path);
    }
    QTemporaryDir root;
    Pty pty;
    const QString folder = root.filePath("cables");
    std::unique_ptr<PublishedLink> published;
    SerialCableDriver driver{root.filePath("sys"), "/dev", folder};
    ScopedCableDriver scoped{driver};
};

DWORD waitForBytes(FT_HANDLE handle, DWORD expected)
{
    DWORD waiting = 0, tx = 0, events = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 2000) {
        if (FT_GetStatus(handle, &waiting, &tx, &events) != FT_OK || waiting >= expected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return waiting;
}

} // namespace

TEST(SerialDriver, ListsFtdiCablesFromSysfs)
{
    QTemporaryDir root;
    addUsbTty(root.path(), "ttyUSB0", "ftdi_sio", "1-1", "FT1AAAA");
    addUsbTty(root.path(), "ttyUSB1", "pl2303", "1-2", "PL000001");   // another maker's driver
    addUsbTty(root.path(), "ttyUSB10", "ftdi_sio", "1-3", "FT10XYZ");
    addUsbTty(root.path(), "ttyUSB2", "ftdi_sio", "1-4", nullptr);     // no serial number
    addUsbTty(root.path(), "ttyUSB3", "ftdi_sio", "1-5", "A-SERIAL-NUMBER-OF-20");
    mkpath(root.path() + "/class/tty/ttyS0");                          // not a USB tty

    SerialCableDriver driver(root.path(), "/dev", root.filePath("no-cable-folder"));
    const auto ports = driver.listPorts();
    EXPECT_EQ(serialsOf(ports), (QStringList{"FT1AAAA@/dev/ttyUSB0", "ttyUSB2@/dev/ttyUSB2",
                                              "A-SERIAL-NUMBER-OF-20@/dev/ttyUSB3", "FT10XYZ@/dev/ttyUSB10"}));
    EXPECT_EQ(ports[0].info.usbId, 0x04036001u);
    EXPECT_EQ(ports[0].info.description, "FT232R USB UART");

    // through the D2XX-shaped calls: the node carries at most 15 characters and a terminator;
    // a list with room for fewer entries gets only the first ones
    ScopedCableDriver scoped(driver);
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 4u);
    FT_DEVICE_LIST_INFO_NODE nodes[3];
    DWORD room = 3;
    ASSERT_EQ(FT_GetDeviceInfoList(nodes, &room), FT_OK);
    EXPECT_EQ(room, 3u);
    EXPECT_STREQ(nodes[0].SerialNumber, "FT1AAAA");
    EXPECT_STREQ(nodes[2].SerialNumber, "A-SERIAL-NUMBE~");
}

// A serial number longer than the 15 characters of a list node is never cut into another
// cable's name: it is listed shortened with a mark, and that form opens the cable it stands
// for, or is refused when several cables share it.
TEST(SerialDriver, LongSerialNumbers)
{
    QTemporaryDir root;
    addUsbTty(root.path(), "ttyUSB3", "ftdi_sio", "1-5", "A-SERIAL-NUMBER-OF-20");
    addUsbTty(root.path(), "ttyUSB4", "ftdi_sio", "1-6", "A-SERIAL-NUMBER"); // its cut name
    SerialCableDriver driver(root.path(), root.filePath("dev"), root.filePath("no-cable-folder"));
    ScopedCableDriver scoped(driver);
    FT_DEVICE_LIST_INFO_NODE nodes[10];
    DWORD room = 10;
    ASSERT_EQ(FT_GetDeviceInfoList(nodes, &room), FT_OK);
    ASSERT_EQ(room, 2u);
    EXPECT_STREQ(nodes[0].SerialNumber, "A-SERIAL-NUMBE~");
    EXPECT_STREQ(nodes[1].SerialNumber, "A-SERIAL-NUMBER");

    // each name reaches its own port (absent here, so the reason names it)
    FT_HANDLE handle = nullptr;
    EXPECT_NE(FT_OpenEx(nodes[0].SerialNumber, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    EXPECT_TRUE(lastCableError().contains(root.filePath("dev/ttyUSB3"))) << lastCableError().toStdString();
    EXPECT_NE(FT_OpenEx(nodes[1].SerialNumber, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    EXPECT_TRUE(lastCableError().contains(root.filePath("dev/ttyUSB4"))) << lastCableError().toStdString();

    addUsbTty(root.path(), "ttyUSB5", "ftdi_sio", "1-7", "A-SERIAL-NUMBER-OF-21");
    EXPECT_EQ(FT_OpenEx("A-SERIAL-NUMBE~", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_TRUE(lastCableError().contains(QStringLiteral("не различить"))) << lastCableError().toStdString();
    EXPECT_EQ(handle, nullptr);
}

TEST(SerialDriver, VirtualCables)
{
    QTemporaryDir root;
    Pty pty;
    const QString folder = root.filePath("k7t-cables");
    mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    PublishedLink second(folder, "K7TSIM02", pty.path);
    PublishedLink first(folder, "K7TSIM01", "/dev/null");
    PublishedLink gone(folder, "GONE", root.filePath("gone")); // served, but its tty is gone
    symlinkTo(root.filePath("gone"), folder + "/STALE");      // its simulator has ended
    // a simulator that was killed: its terminal now belongs to another program
    symlinkTo(pty.path, folder + "/KILLED");
    test::writeFile(folder + "/notalink", "x");

    SerialCableDriver driver(root.filePath("sys"), "/dev", folder);
    EXPECT_EQ(serialsOf(driver.listPorts()), (QStringList{"K7TSIM01@/dev/null", "K7TSIM02@" + pty.path}));
    // the links of publishers that are gone are removed; a served one stays
    EXPECT_FALSE(QFileInfo(folder + "/KILLED").isSymLink());
    EXPECT_FALSE(QFileInfo(folder + "/STALE").isSymLink());
    EXPECT_TRUE(QFileInfo(folder + "/GONE").isSymLink());

    // A folder others may write to, or that belongs to someone else, is ignored with a warning.
    struct Unsafe {
        const char* name;
        mode_t mode;
        uid_t owner;
    };
    std::vector<Unsafe> unsafe = {{"writable by others", 0777, ::getuid()}, {"writable by the group", 0770, ::getuid()}};
    if (::getuid() == 0)
        unsafe.push_back({"owned by another user", 0700, 4242});
    for (const Unsafe& u : unsafe) {
        SCOPED_TRACE(u.name);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), u.mode), 0);
        ASSERT_EQ(::lchown(QFile::encodeName(folder).constData(), u.owner, gid_t(-1)), 0);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(driver.listPorts().empty());
        const std::string warning = testing::internal::GetCapturedStderr();
        EXPECT_NE(warning.find(folder.toStdString()), std::string::npos) << warning;
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
        ASSERT_EQ(::lchown(QFile::encodeName(folder).constData(), ::getuid(), gid_t(-1)), 0);
    }
}

TEST(SerialDriver, PseudoTerminalCable)
{
    PtyCable cable("PTY1");
    Pty& pty = cable.pty;

    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_OpenEx("PTY1", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(handle, 115200), FT_OK);
    EXPECT_EQ(FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE), FT_OK);
    EXPECT_EQ(FT_SetFlowControl(handle, FT_FLOW_NONE, 0, 0), FT_OK);
    EXPECT_EQ(FT_SetLatencyTimer(handle, 100), FT_OK); // low latency is refused by a pty: no matter
    EXPECT_EQ(FT_SetTimeouts(handle, 50, 20), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(handle, 12345), FT_INVALID_PARAMETER);

    // exclusive: a second open of the same cable is refused as busy
    FT_HANDLE second = nullptr;
    EXPECT_NE(FT_OpenEx("PTY1", FT_OPEN_BY_SERIAL_NUMBER, &second), FT_OK);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(lastCableError().contains(QStringLiteral("занят"))) << lastCableError().toStdString();

    // write; raw: bytes pass unchanged (no CR/LF translation, no echo)
    const QByteArray word("RJGV_S1N\n\r\x03", 11);
    DWORD written = 0;
    ASSERT_EQ(FT_Write(handle, word.constData(), DWORD(word.size()), &written), FT_OK);
    EXPECT_EQ(written, DWORD(word.size()));
    EXPECT_EQ(pty.readAll(word.size()), word);

    // bytes waiting, then read exactly them
    ASSERT_EQ(::write(pty.master, "READY", 5), 5);
    EXPECT_EQ(waitForBytes(handle, 5), 5u);
    char reply[8] = {};
    DWORD got = 0;
    ASSERT_EQ(FT_Read(handle, reply, 5, &got), FT_OK);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(QByteArray(reply, 5), "READY");

    // single-byte read with nothing coming: 0 bytes after the 50 ms read time-out
    QElapsedTimer timer;
    timer.start();
    ASSERT_EQ(FT_Read(handle, reply, 1, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(timer.elapsed(), 45);
    // a byte that arrives during the wait is taken at once
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)::write(pty.master, "\xAE", 1);
    });
    ASSERT_EQ(FT_Read(handle, reply, 1, &got), FT_OK);
    device.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(uint8_t(reply[0]), 0xAE);

    // the device end goes away: every call fails, none reads as "no data"
    pty.closeMaster();
    DWORD waiting = 0, tx = 0, events = 0;
    EXPECT_NE(FT_GetStatus(handle, &waiting, &tx, &events), FT_OK);
    EXPECT_NE(FT_Read(handle, reply, 1, &got), FT_OK);
    EXPECT_NE(FT_Write(handle, "x", 1, &written), FT_OK);

    EXPECT_EQ(FT_Close(handle), FT_OK);
    EXPECT_EQ(FT_Close(handle), FT_INVALID_HANDLE); // a closed handle is never used again
    EXPECT_EQ(FT_GetStatus(handle, &waiting, &tx, &events), FT_INVALID_HANDLE);
}

TEST(SerialDriver, OpenFailuresTellTheInstaller)
{
    QTemporaryDir root;
    const QString folder = root.filePath("cables");
    mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    test::writeFile(root.filePath("plain-file"), "x");
    PublishedLink published(folder, "FILE1", root.filePath("plain-file"));
    SerialCableDriver driver(root.filePath("sys"), "/dev", folder);
    ScopedCableDriver scoped(driver);
    FT_HANDLE handle = nullptr;

    EXPECT_EQ(FT_OpenEx("NOSUCH", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_TRUE(lastCableError().contains("NOSUCH"));
    EXPECT_NE(FT_OpenEx("FILE1", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK); // not a terminal
    EXPECT_TRUE(lastCableError().contains(root.filePath("plain-file")));
    EXPECT_EQ(handle, nullptr);

    // refused by the system: the port, the group that owns it and the fix, in one line
    const QString port = root.filePath("plain-file");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(port).constData(), &st), 0);
    const group* owner = ::getgrgid(st.st_gid);
    const QString groupName = owner ? QString::fromLocal8Bit(owner->gr_name) : QString::number(st.st_gid);
    for (int error : {EACCES, EPERM}) {
        const QString text = describeOpenFailure(error, port);
        EXPECT_TRUE(text.contains(port));
        EXPECT_TRUE(text.contains(QStringLiteral("группе %1").arg(groupName))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("войдите в систему заново")));
        EXPECT_FALSE(text.contains('\n'));
    }
    EXPECT_EQ(describeOpenFailure(EBUSY, "/dev/ttyUSB0"), QStringLiteral("Порт /dev/ttyUSB0 занят другой программой."));
}

// The port's settings come back on close, all but the hang-up: the modem lines are held on
// close, as the cable library leaves them, and stay held between one exchange and the next.
TEST(SerialDriver, SettingsComeBackButTheModemLinesAreHeld)
{
    PtyCable cable("PTY2");
    Pty& pty = cable.pty;

    const int watcher = ::open(QFile::encodeName(pty.path).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watcher, 0);
    termios found{};
    ASSERT_EQ(::tcgetattr(watcher, &found), 0);
    found.c_cflag |= HUPCL;
    found.c_lflag |= ECHO | ICANON;
    ASSERT_EQ(::tcsetattr(watcher, TCSANOW, &found), 0);

    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_OpenEx("PTY2", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    termios held{};
    ASSERT_EQ(::tcgetattr(watcher, &held), 0);
    EXPECT_FALSE(held.c_cflag & HUPCL);
    EXPECT_FALSE(held.c_lflag & (ECHO | ICANON)) << "raw while open";
    FT_Close(handle);

    termios after{};
    ASSERT_EQ(::tcgetattr(watcher, &after), 0);
    EXPECT_FALSE(after.c_cflag & HUPCL) << "no hang-up at the last close";
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), tcflag_t(ECHO | ICANON)) << "the rest as found";
    ::close(watcher);
}
