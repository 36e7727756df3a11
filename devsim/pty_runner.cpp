#include "devsim/pty_runner.h"

#include "link/virtual_cables.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace k7t {

namespace {

// Write end of the stop pipe of the runner whose stop signals are installed.
volatile sig_atomic_t g_stopSignalFd = -1;

extern "C" void onStopSignal(int)
{
    const int savedErrno = errno;
    const int fd = g_stopSignalFd;
    if (fd >= 0) {
        const char byte = 's';
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

bool fail(QString* error, const QString& reason)
{
    if (error)
        *error = reason;
    return false;
}

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

QString readLink(const QByteArray& path)
{
    char target[4096];
    const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
    if (n < 0)
        return QString();
    return QString::fromLocal8Bit(target, int(n));
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

bool validCableSerial(const QString& serial)
{
    if (serial.isEmpty() || serial.size() > 15)
        return false;
    return std::all_of(serial.begin(), serial.end(), [](QChar c) {
        const ushort u = c.unicode();
        return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_';
    });
}

bool prepareCableFolder(const QString& folder, QString* error)
{
    const QByteArray path = folder.toLocal8Bit();
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return fail(error, QStringLiteral("cannot create the cable folder %1: %2").arg(folder, systemError()));
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return fail(error, QStringLiteral("cannot examine the cable folder %1: %2").arg(folder, systemError()));
    if (!S_ISDIR(st.st_mode))
        return fail(error, QStringLiteral("the cable folder %1 is not a directory").arg(folder));
    if (st.st_uid != ::geteuid())
        return fail(error, QStringLiteral("the cable folder %1 belongs to another user; not using it").arg(folder));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return fail(error, QStringLiteral("others can write to the cable folder %1; not using it").arg(folder));
    return true;
}

PtyRunner::PtyRunner(SimPeer& peer) : m_peer(peer), m_start(std::chrono::steady_clock::now())
{
    if (::pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_stopPipe[0] = m_stopPipe[1] = -1;
}

PtyRunner::~PtyRunner()
{
    if (m_signalsInstalled) {
        ::sigaction(SIGINT, &m_oldInt, nullptr);
        ::sigaction(SIGTERM, &m_oldTerm, nullptr);
        g_stopSignalFd = -1;
    }
    unpublish();
    hangUp();
    closeFd(m_stopPipe[0]);
    closeFd(m_stopPipe[1]);
}

bool PtyRunner::open(QString* error)
{
    if (m_stopPipe[0] < 0)
        return fail(error, QStringLiteral("cannot make the stop pipe"));
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0)
        return fail(error, QStringLiteral("cannot open a pseudo-terminal: %1").arg(systemError()));
    char name[256];
    if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 || ::ptsname_r(m_master, name, sizeof name) != 0) {
        const QString reason = systemError();
        hangUp();
        return fail(error, QStringLiteral("cannot prepare the pseudo-terminal: %1").arg(reason));
    }
    m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio {};
    if (m_slave < 0 || ::tcgetattr(m_slave, &tio) != 0) {
        const QString reason = systemError();
        hangUp();
        return fail(error, QStringLiteral("cannot open %1: %2").arg(QString::fromLocal8Bit(name), reason));
    }
    // Raw: no echo, no line editing, no signal characters, no translation of CR or LF.
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(m_slave, TCSANOW, &tio) != 0 || ::fcntl(m_master, F_SETFL, O_NONBLOCK) != 0) {
        const QString reason = systemError();
        hangUp();
        return fail(error, QStringLiteral("cannot set up the pseudo-terminal: %1").arg(reason));
    }
    m_slavePath = QString::fromLocal8Bit(name);
    return true;
}

bool PtyRunner::publish(const QString& serial, QString* error)
{
    if (m_master < 0)
        return fail(error, QStringLiteral("no pseudo-terminal to publish"));
    if (!validCableSerial(serial))
        return fail(error, QStringLiteral("bad serial number \"%1\": 1 to 15 of A-Z, a-z, 0-9, - and _").arg(serial));
    const QString folder = virtualCableFolder();
    if (!prepareCableFolder(folder, error))
        return false;
    const QString link = folder + QLatin1Char('/') + serial;
    const QByteArray linkBytes = link.toLocal8Bit();
    struct stat st {};
    if (::lstat(linkBytes.constData(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            return fail(error, QStringLiteral("%1 exists and is not a cable link").arg(link));
        struct stat target {};
        if (::stat(linkBytes.constData(), &target) == 0)
            return fail(error, QStringLiteral("cable %1 is already published (%2 -> %3)")
                                   .arg(serial, link, readLink(linkBytes)));
        ::unlink(linkBytes.constData()); // stale: its terminal is gone
    }
    if (::symlink(m_slavePath.toLocal8Bit().constData(), linkBytes.constData()) != 0)
        return fail(error, QStringLiteral("cannot create %1: %2").arg(link, systemError()));
    m_linkPath = link;
    return true;
}

void PtyRunner::unpublish()
{
    if (m_linkPath.isEmpty())
        return;
    const QByteArray link = m_linkPath.toLocal8Bit();
    if (readLink(link) == m_slavePath)
        ::unlink(link.constData());
    m_linkPath.clear();
}

void PtyRunner::installStopSignals()
{
    if (m_signalsInstalled)
        return;
    g_stopSignalFd = m_stopPipe[1];
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a signal also wakes a waiting poll()
    ::sigaction(SIGINT, &sa, &m_oldInt);
    ::sigaction(SIGTERM, &sa, &m_oldTerm);
    m_signalsInstalled = true;
}

void PtyRunner::requestStop()
{
    if (m_stopPipe[1] >= 0) {
        const char byte = 's';
        [[maybe_unused]] const ssize_t n = ::write(m_stopPipe[1], &byte, 1);
    }
}

uint64_t PtyRunner::nowMs() const
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count());
}

void PtyRunner::sendToHost(const QByteArray& bytes, uint64_t atMs)
{
    if (m_master >= 0 && !bytes.isEmpty())
        m_queue.push_back({bytes, atMs});
}

void PtyRunner::pullAt(uint64_t atMs)
{
    if (!m_pullPending || atMs < m_pullAtMs)
        m_pullAtMs = atMs;
    m_pullPending = true;
}

// Writes the chunks whose moment has come, in the order queued. False while the terminal
// takes no more (the host is not reading): the rest waits for room.
bool PtyRunner::writeDue(uint64_t now)
{
    while (!m_queue.empty() && m_queue.front().atMs <= now) {
        Chunk& chunk = m_queue.front();
        if (m_pullPending && chunk.atMs > m_pullAtMs)
            break;
        const ssize_t n = ::write(m_master, chunk.bytes.constData(), size_t(chunk.bytes.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return false;
            m_queue.pop_front(); // the terminal refused it; nothing better to do with it
            continue;
        }
        if (n < chunk.bytes.size()) {
            chunk.bytes.remove(0, int(n));
            return false;
        }
        m_queue.pop_front();
    }
    return true;
}

void PtyRunner::hangUp()
{
    closeFd(m_master);
    closeFd(m_slave);
    m_queue.clear();
}

PtyRunner::ServeResult PtyRunner::serve()
{
    const ServeResult result = serveUntilDone();
    unpublish(); // a device no longer served is no cable
    return result;
}

PtyRunner::ServeResult PtyRunner::serveUntilDone()
{
    char buffer[4096];
    while (m_master >= 0) {
        const uint64_t now = nowMs();
        if (m_peer.nextTimeMs() <= now)
            m_peer.onTime(now, *this);
        const bool blocked = !writeDue(now);
        if (m_pullPending && now >= m_pullAtMs && (m_queue.empty() || m_queue.front().atMs > m_pullAtMs)) {
            hangUp();
            return ServeResult::Pulled;
        }
        int timeout = -1;
        const auto wakeAt = [&](uint64_t atMs) {
            const int wait = atMs > now ? int(std::min<uint64_t>(atMs - now, 60000)) : 0;
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        };
        if (!m_queue.empty() && !blocked)
            wakeAt(m_queue.front().atMs);
        if (m_pullPending)
            wakeAt(m_pullAtMs);
        if (m_peer.nextTimeMs() != UINT64_MAX)
            wakeAt(m_peer.nextTimeMs());

        pollfd fds[2] = {{m_master, short(POLLIN | (blocked ? POLLOUT : 0)), 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0) {
            if (errno == EINTR)
                continue;
            return ServeResult::Failed;
        }
        if (fds[1].revents != 0) {
            while (::read(m_stopPipe[0], buffer, sizeof buffer) > 0) {
            }
            return ServeResult::Stopped;
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n > 0)
                m_peer.onHostBytes(QByteArray(buffer, int(n)), nowMs(), *this);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return ServeResult::Failed;
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return ServeResult::Failed;
        }
    }
    return ServeResult::Failed;
}

} // namespace k7t
