#include "link/serial_cable_driver.h"

#include "link/cable_timing.h"
#include "link/latency_timer.h"
#include "link/virtual_cables.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace k7t {
namespace {

constexpr DWORD kDefaultReadTimeoutMs = 50;
constexpr DWORD kDefaultWriteTimeoutMs = 1000;
constexpr short kHangUpEvents = POLLHUP | POLLERR | POLLNVAL;
// A virtual cable is served by a program, which hands the device's bytes over when it next
// gets the processor, and the pseudo-terminal passes them on from a kernel worker: on a busy
// machine either may run several milliseconds late, and a late piece must not be taken for
// the end of a reply.
constexpr uint32_t kVirtualCableHandOverMs = 8;

QByteArray readSysfsValue(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(256).trimmed();
}

QString groupName(gid_t gid)
{
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(gid);
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

class Deadline {
public:
    explicit Deadline(DWORD ms) : m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    int msLeft() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            m_end - std::chrono::steady_clock::now()).count();
        return left > 0 ? int(std::min<long long>(left, 1 << 30)) : 0;
    }

private:
    std::chrono::steady_clock::time_point m_end;
};

speed_t speedFor(DWORD baud, bool* known)
{
    *known = true;
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: *known = false; return B0;
    }
}

uint64_t steadyNowUs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// At most this much is held for the host; what comes on top is read and dropped (no reply is
// that long, and the exchanges drop 100 bytes or more anyway).
constexpr int kMaxHeldBytes = 1 << 16;

class SerialConnection final : public CableConnection {
public:
    SerialConnection(int fd, QString path, uint32_t handOverMs)
        : m_fd(fd), m_path(std::move(path)), m_handOverMs(handOverMs)
    {
        m_gatherer.setGap(quietGapUs(kLineBaud, m_handOverMs));
    }
    ~SerialConnection() override
    {
        if (m_reader.joinable()) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_stopping = true;
            }
            const char byte = 's';
            [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
            m_reader.join();
        }
        for (int fd : m_wake)
            if (fd >= 0)
                ::close(fd);
        m_latency.restore(m_fd);
        if (m_savedValid) { // the port is left as it was found, but for the hang-up on close
            m_saved.c_cflag &= ~HUPCL;
            ::tcsetattr(m_fd, TCSANOW, &m_saved);
        }
        ::ioctl(m_fd, TIOCNXCL);
        ::close(m_fd);
    }

    // Like the cable library's own driver, a thread takes every byte in as it arrives, so that
    // the moment a reply went quiet is known however seldom the exchange looks.
    bool startReading()
    {
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        m_reader = std::thread([this] { readLoop(); });
        return true;
    }

    // Raw mode and the default line; the port's own settings are kept to restore on close.
    FT_STATUS configure()
    {
        termios tio{};
        if (::tcgetattr(m_fd, &tio) != 0)
            return FT_IO_ERROR;
        m_saved = tio;
        m_savedValid = true;
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        // The modem lines are held: no hang-up (DTR and RTS dropped) on close, as the cable
        // library leaves them on close. Each exchange and each service window opens and
        // closes the cable, and a device or adapter that watches DTR or RTS (a reset or
        // power circuit) must not see a drop between a programming and a reading. The
        // kernel raises both lines at every open, so holding them is the only steady state.
        tio.c_cflag &= ~HUPCL;
        tio.c_cflag &= ~CRTSCTS;
        tio.c_iflag &= ~(IXON | IXOFF | IXANY);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        if (::tcsetattr(m_fd, TCSANOW, &tio) != 0)
            return FT_IO_ERROR;
        ::tcflush(m_fd, TCIOFLUSH);
        return FT_OK;
    }

    FT_STATUS setBaudRate(DWORD baud) override
    {
        bool known = false;
        const speed_t speed = speedFor(baud, &known);
        if (!known)
            return FT_INVALID_PARAMETER;
        const FT_STATUS status = changeTermios([speed](termios& tio) {
            ::cfsetispeed(&tio, speed);
            ::cfsetospeed(&tio, speed);
        });
        if (status == FT_OK) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_gatherer.setGap(quietGapUs(baud, m_handOverMs));
        }
        return status;
    }

    FT_STATUS setDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) override
    {
        if ((wordLength != FT_BITS_8 && wordLength != FT_BITS_7)
            || (stopBits != FT_STOP_BITS_1 && stopBits != FT_STOP_BITS_2) || parity > FT_PARITY_EVEN)
            return FT_INVALID_PARAMETER;
        return changeTermios([=](termios& tio) {
            tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD);
            tio.c_cflag |= wordLength == FT_BITS_8 ? CS8 : CS7;
            if (stopBits == FT_STOP_BITS_2)
                tio.c_cflag |= CSTOPB;
            if (parity != FT_PARITY_NONE)
                tio.c_cflag |= PARENB | (parity == FT_PARITY_ODD ? PARODD : 0);
        });
    }

    FT_STATUS setFlowControl(uint16_t flow, uint8_t, uint8_t) override
    {
        if (flow != FT_FLOW_NONE && flow != FT_FLOW_RTS_CTS)
            return FT_INVALID_PARAMETER;
        return changeTermios([flow](termios& tio) {
            tio.c_iflag &= ~(IXON | IXOFF | IXANY);
            if (flow == FT_FLOW_RTS_CTS)
                tio.c_cflag |= CRTSCTS;
            else
                tio.c_cflag &= ~CRTSCTS;
        });
    }

    // While the port is open its own latency timer is held low; the gathering then waits
    // only as long as the timer now in force (and at least least ms) for a piece.
    void holdLatencyLow(const QString& attributePath, bool tryFlag, uint32_t leastMs)
    {
        const uint32_t now = m_latency.lower(m_fd, attributePath, tryFlag);
        if (now == 0)
            return;
        std::lock_guard<std::mutex> guard(m_lock);
        m_handOverMs = std::max(now, leastMs);
        m_gatherer.setGap(quietGapUs(kLineBaud, m_handOverMs));
    }

    // The longest a burst that never goes quiet is held before it is handed on.
    FT_STATUS setLatencyTimer(uint8_t ms) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_gatherer.setLatencyMs(ms);
        return FT_OK;
    }

    FT_STATUS setTimeouts(DWORD readMs, DWORD writeMs) override
    {
        m_readTimeoutMs = readMs;
        m_writeTimeoutMs = writeMs;
        return FT_OK;
    }

    FT_STATUS write(const uint8_t* bytes, DWORD count, DWORD* written) override
    {
        const Deadline deadline(m_writeTimeoutMs);
        DWORD done = 0;
        while (done < count) {
            const ssize_t n = ::write(m_fd, bytes + done, count - done);
            if (n > 0) {
                done += DWORD(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                break;
            pollfd p{m_fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, deadline.msLeft());
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 || (r > 0 && (p.revents & kHangUpEvents)))
                break;
            if (r == 0) { // write time-out: report what went out
                *written = done;
                return FT_OK;
            }
        }
        *written = done;
        return done == count ? FT_OK : FT_IO_ERROR;
    }

    // The bytes of whole replies. With nothing waiting, a reply still arriving is waited for
    // (at most the latency timer).
    FT_STATUS bytesWaiting(DWORD* count) override
    {
        if (portHungUp())
            return FT_IO_ERROR;
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_hungUp || !m_ready.isEmpty() || !m_gatherer.gathering(); });
        if (m_hungUp)
            return FT_IO_ERROR;
        *count = DWORD(m_ready.size());
        return FT_OK;
    }

    // What a hung-up port still held is read; beyond it the read fails.
    FT_STATUS read(uint8_t* buffer, DWORD count, DWORD* got) override
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_readTimeoutMs);
        std::unique_lock<std::mutex> lock(m_lock);
        DWORD done = 0;
        FT_STATUS status = FT_OK;
        for (;;) {
            const DWORD n = std::min<DWORD>(count - done, DWORD(m_ready.size()));
            std::copy_n(m_ready.constData(), n, buffer + done);
            m_ready.remove(0, int(n));
            done += n;
            if (done == count)
                break;
            if (m_hungUp) {
                status = FT_IO_ERROR;
                break;
            }
            if (!m_changed.wait_until(lock, deadline, [this] { return m_hungUp || !m_ready.isEmpty(); }))
                break; // read time-out
        }
        *got = done;
        return status;
    }

    // Sleeps until a whole reply is waiting (the reading thread hands it on), the port fails,
    // or ms have passed.
    FT_STATUS waitForInput(DWORD ms) override
    {
        if (portHungUp())
            return FT_IO_ERROR;
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_hungUp || !m_ready.isEmpty(); });
        return m_hungUp ? FT_IO_ERROR : FT_OK;
    }

private:
    // A hang-up is told at once, not only when the reading thread has seen it.
    bool portHungUp() const
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & kHangUpEvents);
    }

    template <typename Change> FT_STATUS changeTermios(Change change)
    {
        termios tio{};
        if (::tcgetattr(m_fd, &tio) != 0)
            return FT_IO_ERROR;
        change(tio);
        return ::tcsetattr(m_fd, TCSANOW, &tio) == 0 ? FT_OK : FT_IO_ERROR;
    }

    // The reading thread: takes in what arrives, and hands a reply on once the line has been
    // quiet for the gap (or the burst has lasted the latency timer). The line is known to have
    // been quiet only up to the start of the last read that found nothing, however late this
    // thread runs.
    void readLoop()
    {
        char buffer[4096];
        for (;;) {
            timespec wait{};
            const timespec* timeout = nullptr;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_stopping)
                    return;
                if (m_gatherer.gathering()) {
                    const uint64_t now = steadyNowUs();
                    const uint64_t at = m_gatherer.releaseAtUs();
                    const uint64_t us = at > now ? at - now : 0;
                    wait = {time_t(us / 1000000), long(us % 1000000) * 1000};
                    timeout = &wait;
                }
            }
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) {
                hangUp();
                return;
            }
            if (fds[1].revents != 0)
                return;
            QByteArray arrived;
            uint64_t quietFrom = 0;
            bool alive = true;
            for (;;) {
                const uint64_t before = steadyNowUs();
                const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
                if (n > 0) {
                    arrived.append(buffer, int(n));
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n == 0 || errno == EAGAIN) // on a raw tty 0 bytes is "nothing now", no end of file
                    quietFrom = before;
                else
                    alive = false;
                break;
            }
            if (fds[0].revents & kHangUpEvents)
                alive = false;
            std::lock_guard<std::mutex> guard(m_lock);
            if (!arrived.isEmpty() && m_held.size() + m_ready.size() < kMaxHeldBytes) {
                m_held += arrived;
                m_gatherer.arrived(steadyNowUs());
            }
            if (m_gatherer.gathering() && (!alive || quietFrom >= m_gatherer.releaseAtUs())) {
                m_ready += m_held;
                m_held.clear();
                m_gatherer.released();
            }
            if (!alive)
                m_hungUp = true;
            m_changed.notify_all();
            if (!alive)
                return;
        }
    }

    void hangUp()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_hungUp = true;
        m_changed.notify_all();
    }

    int m_fd;
    QString m_path;
    uint32_t m_handOverMs; // guarded by m_lock once the reading thread runs
    CableLatencyTimer m_latency;
    DWORD m_readTimeoutMs = kDefaultReadTimeoutMs;
    DWORD m_writeTimeoutMs = kDefaultWriteTimeoutMs;
    termios m_saved{};
    bool m_savedValid = false;
    int m_wake[2] = {-1, -1}; // wakes the reading thread to end
    std::thread m_reader;
    std::mutex m_lock;        // guards what follows
    std::condition_variable m_changed;
    ReplyGatherer m_gatherer;
    QByteArray m_held;  // arrived, still being gathered into a reply
    QByteArray m_ready; // handed on: what the host sees waiting
    bool m_hungUp = false;
    bool m_stopping = false;
};

// A cable folder another user could write to could hand us their "cable" and with it
// a card's passwords: it must be ours and writable by us alone.
bool cableFolderIsSafe(const QString& folder, bool* exists)
{
    struct stat st{};
    *exists = ::lstat(QFile::encodeName(folder).constData(), &st) == 0;
    if (!*exists)
        return false;
    const bool safe = S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!safe)
        std::fprintf(stderr,
                     "k7t: папка виртуальных кабелей %s пропущена: она не принадлежит пользователю "
                     "или в неё могут писать другие\n",
                     QFile::encodeName(folder).constData());
    return safe;
}

void listVirtualCables(const QString& folder, std::vector<SerialCableDriver::Port>& ports)
{
    bool exists = false;
    if (!cableFolderIsSafe(folder, &exists))
        return;
    const QByteArray folderName = QFile::encodeName(folder);
    DIR* dir = ::opendir(folderName.constData());
    if (!dir)
        return;
    std::vector<SerialCableDriver::Port> found;
    while (dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name.startsWith('.'))
            continue;
        const QByteArray linkPath = folderName + '/' + name;
        struct stat st{};
        if (::lstat(linkPath.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        // A link whose publisher is gone is stale, even where its tty exists: the kernel may
        // have given that terminal to another program. It is removed.
        if (!virtualCableServed(folder, QFile::decodeName(name))) {
            ::unlink(linkPath.constData());
            continue;
        }
        if (::stat(linkPath.constData(), &st) != 0)
            continue;
        SerialCableDriver::Port port;
        port.info.serialNumber = name;
        port.info.description = QStringLiteral("Виртуальный кабель");
        port.ttyPath = QFileInfo(QFile::decodeName(linkPath)).symLinkTarget();
        port.latencyPath = virtualCableLatencyPath(folder, QFile::decodeName(name));
        port.leastHandOverMs = kVirtualCableHandOverMs;
        port.handOverMs = std::max(kVirtualCableHandOverMs, readLatencyAttribute(port.latencyPath));
        found.push_back(port);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.info.serialNumber < b.info.serialNumber; });
    ports.insert(ports.end(), found.begin(), found.end());
}

} // namespace

QString describeOpenFailure(int error, const QString& ttyPath)
{
    switch (error) {
    case EACCES:
    case EPERM: {
        struct stat st{};
        const QString group = ::stat(QFile::encodeName(ttyPath).constData(), &st) == 0
                                  ? groupName(st.st_gid)
                                  : QStringLiteral("dialout");
        return QStringLiteral("Нет доступа к порту %1: он принадлежит группе %2. Добавьте пользователя "
                              "в группу %2 (sudo usermod -aG %2 $USER) и войдите в систему заново.")
            .arg(ttyPath, group);
    }
    case EBUSY:
    case EWOULDBLOCK:
        return QStringLiteral("Порт %1 занят другой программой.").arg(ttyPath);
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return QStringLiteral("Порт %1 исчез: кабель отключён.").arg(ttyPath);
    default:
        return QStringLiteral("Не удалось открыть порт %1: %2.").arg(ttyPath, systemReason(error));
    }
}

namespace {

FT_STATUS openPort(const QString& ttyPath, CableConnection** connection, uint32_t handOverMs,
                   const SerialCableDriver::Port* listed)
{
    const int fd = ::open(QFile::encodeName(ttyPath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        setLastCableError(describeOpenFailure(error, ttyPath));
        return (error == ENOENT || error == ENODEV || error == ENXIO) ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    }
    // Exclusive: no other open of the tty (TIOCEXCL), and no other program that locks it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        setLastCableError(describeOpenFailure(error, ttyPath));
        return FT_DEVICE_NOT_OPENED;
    }
    auto* serial = new SerialConnection(fd, ttyPath, handOverMs);
    if (serial->configure() != FT_OK || !serial->startReading()) {
        const int error = errno;
        delete serial;
        setLastCableError(error == ENOTTY
                              ? QStringLiteral("%1 не является последовательным портом.").arg(ttyPath)
                              : describeOpenFailure(error, ttyPath));
        return FT_DEVICE_NOT_OPENED;
    }
    if (listed)
        serial->holdLatencyLow(listed->latencyPath, listed->lowLatencyFlag, listed->leastHandOverMs);
    *connection = serial;
    return FT_OK;
}

} // namespace

FT_STATUS openSerialPort(const QString& ttyPath, CableConnection** connection, uint32_t handOverMs)
{
    return openPort(ttyPath, connection, handOverMs, nullptr);
}

FT_STATUS openSerialPort(const SerialCableDriver::Port& port, CableConnection** connection)
{
    return openPort(port.ttyPath, connection, port.handOverMs, &port);
}

SerialCableDriver::SerialCableDriver(QString sysfsRoot, QString devRoot, QString cableFolder)
    : m_sysfsRoot(std::move(sysfsRoot)), m_devRoot(std::move(devRoot)), m_cableFolder(std::move(cableFolder))
{
}

std::vector<SerialCableDriver::Port> SerialCableDriver::listPorts() const
{
    std::vector<Port> ports;
    const QDir ttyClass(m_sysfsRoot + QStringLiteral("/class/tty"));
    QStringList names = ttyClass.entryList({QStringLiteral("ttyUSB*")}, QDir::AllEntries | QDir::System);
    static const QRegularExpression ttyName(QStringLiteral("^ttyUSB(\\d+)$"));
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const QString& n) { return !ttyName.match(n).hasMatch(); }),
                names.end());
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.mid(6).toInt() < b.mid(6).toInt();
    });
    for (const QString& name : names) {
        const QString entry = ttyClass.filePath(name);
        const QString driver = QFileInfo(entry + QStringLiteral("/device/driver")).canonicalFilePath();
        if (driver.isEmpty() || QFileInfo(driver).fileName() != QLatin1String("ftdi_sio"))
            continue;
        // device is the USB-serial port; its parent the USB interface; above that the USB device.
        const QString portDevice = QFileInfo(entry + QStringLiteral("/device")).canonicalFilePath();
        const QString usbDevice = QDir(portDevice + QStringLiteral("/../..")).canonicalPath();
        Port port;
        port.ttyPath = m_devRoot + QLatin1Char('/') + name;
        port.info.serialNumber = readSysfsValue(usbDevice + QStringLiteral("/serial"));
        if (port.info.serialNumber.isEmpty()) // a cable without a serial number goes by its tty
            port.info.serialNumber = name.toLatin1();
        const uint32_t vendor = readSysfsValue(usbDevice + QStringLiteral("/idVendor")).toUInt(nullptr, 16);
        const uint32_t product = readSysfsValue(usbDevice + QStringLiteral("/idProduct")).toUInt(nullptr, 16);
        port.info.usbId = vendor << 16 | product;
        port.info.description = QString::fromUtf8(readSysfsValue(usbDevice + QStringLiteral("/product")));
        if (port.info.description.isEmpty())
            port.info.description = QStringLiteral("FTDI %1").arg(name);
        port.latencyPath = entry + QStringLiteral("/device/latency_timer");
        port.lowLatencyFlag = true;
        const uint32_t latency = readLatencyAttribute(port.latencyPath);
        port.handOverMs = latency != 0 ? latency : kDefaultLatencyMs;
        ports.push_back(port);
    }
    listVirtualCables(m_cableFolder.isEmpty() ? virtualCableFolder() : m_cableFolder, ports);
    return ports;
}

FT_STATUS SerialCableDriver::listCables(std::vector<CableInfo>& cables)
{
    cables.clear();
    for (const Port& port : listPorts())
        cables.push_back(port.info);
    return FT_OK;
}

FT_STATUS SerialCableDriver::open(const QByteArray& serialNumber, CableConnection** connection)
{
    for (const Port& port : listPorts()) {
        if (!serialNumber.isEmpty() && port.info.serialNumber == serialNumber)
            return openSerialPort(port, connection);
    }
    setLastCableError(QStringLiteral("Кабель с серийным номером %1 не найден.")
                          .arg(QString::fromLatin1(serialNumber)));
    return FT_DEVICE_NOT_FOUND;
}

CableDriver& serialCableDriver()
{
    static SerialCableDriver driver;
    return driver;
}

} // namespace k7t
