/*
 * Serves a simulated peer behind a pseudo-terminal. open() creates a raw master/slave pair whose
 * master is non-blocking. publish() optionally exposes the slave as a symlink named by a serial
 * number in the cable folder, guarded by a lock, with a latency-timer file the host may rewrite.
 * serve() then loops on ppoll: host bytes read from the master go to the peer's onHostBytes, the
 * peer's timed events run through onTime with the runner as its line, and replies given to
 * sendToHost leave through the delivery object piece by piece at their scheduled microsecond.
 * Signals and requestStop share one self-pipe that wakes the loop. The expected order is open,
 * then publish if wanted, then serve; the destructor undoes signals, link and descriptors.
 */
#include "devsim/pty_runner.h"

#include "link/latency_timer.h"
#include "link/virtual_cables.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace k7t {

namespace {

// Write end of the stop pipe of the runner whose stop signals are installed.
volatile sig_atomic_t g_stopSignalFd = -1;

// Saves and restores errno so the code it interrupted keeps its own error. The pipe is
// non-blocking, so when it is full the byte is dropped instead of blocking the handler; one
// pending byte is already enough to stop.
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

// readlink does not terminate the string; the returned length is used instead. An error gives an
// empty string, which never equals a published slave path.
QString readLink(const QByteArray& path)
{
    char target[4096];
    const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
    if (n < 0)
        return QString();
    return QString::fromLocal8Bit(target, int(n));
}

// Resets the descriptor to -1 so later calls, such as hangUp after a failed open and again in the
// destructor, close nothing twice.
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

// Keeps the serial to 1..15 ASCII letters, digits, '-' and '_', so it is always a single name
// inside the cable folder. "K7TSIM01" passes; "../x" and "a/b" fail.
bool validCableSerial(const QString& serial)
{
    if (serial.isEmpty() || serial.size() > 15)
        return false;
    return std::all_of(serial.begin(), serial.end(), [](QChar c) {
        const ushort u = c.unicode();
        return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_';
    });
}

// Creates the folder with mode 0700 or accepts an existing one. lstat does not follow symlinks, so
// a symlink in the folder's place fails the directory check. The folder must also belong to the
// effective user and must not be group- or world-writable.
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

// The stop pipe is made up front, non-blocking and close-on-exec. If that fails, both ends are -1:
// open() reports it, and requestStop and the handler skip the write.
PtyRunner::PtyRunner(SimPeer& peer, CableDeliveryConfig delivery)
    : m_peer(peer), m_start(std::chrono::steady_clock::now()), m_delivery(delivery)
{
    if (::pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        m_stopPipe[0] = m_stopPipe[1] = -1;
}

// Handlers are restored first, so no signal writes into a pipe about to close. Then the link and
// lock are released, then the terminal, and the pipe last.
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
    // The runner keeps the slave open itself. It is needed for tcsetattr, and on Linux an open
    // slave spares the master a hang-up while no host holds the cable.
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
    // With VMIN and VTIME both 0, a read on the slave returns at once with whatever is waiting,
    // even nothing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    // Only the master is made non-blocking; serveUntilDone relies on EAGAIN from it for both reads
    // and writes.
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
    // Only an existing symlink may be replaced; a regular file or directory under the serial's
    // name is refused.
    if (::lstat(linkBytes.constData(), &st) == 0 && !S_ISLNK(st.st_mode))
        return fail(error, QStringLiteral("%1 exists and is not a cable link").arg(link));
    // The lock is taken before the old link is removed. Another runner with the same serial
    // therefore cannot replace a link that is in use.
    const int lock = lockVirtualCable(folder, serial, error);
    if (lock < 0)
        return false;
    ::unlink(linkBytes.constData()); // with the lock ours, a link left there is stale
    if (::symlink(m_slavePath.toLocal8Bit().constData(), linkBytes.constData()) != 0) {
        const QString reason = systemError();
        unlockVirtualCable(folder, serial, lock);
        return fail(error, QStringLiteral("cannot create %1: %2").arg(link, reason));
    }
    m_linkPath = link;
    m_folder = folder;
    m_serial = serial;
    m_lockFd = lock;
    // A stock cable comes with its latency timer, which the host may lower while it holds it.
    const uint32_t timer = m_delivery.config().instant ? 0 : m_delivery.config().latencyTimerMs;
    if (timer != 0) {
        const QString path = virtualCableLatencyPath(folder, serial);
        const QByteArray pathBytes = QFile::encodeName(path);
        ::unlink(pathBytes.constData()); // with the lock ours, one left there is stale
        // O_EXCL with O_NOFOLLOW makes the create fail if anything, including a symlink, appeared
        // at the path after the unlink.
        const int fd = ::open(pathBytes.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        if (fd < 0 || !writeLatencyAttribute(path, timer)) {
            const QString reason = systemError();
            // unpublish removes the link and releases the lock, so a failed publish leaves no link
            // behind.
            unpublish();
            return fail(error, QStringLiteral("cannot create %1: %2").arg(path, reason));
        }
        m_latencyPath = path;
        m_latencyMs = timer;
        // From here on, the device's bytes leave at the timer's interval until the host writes
        // another value.
        m_delivery.setPieceInterval(timer);
    }
    return true;
}

// Called from the read path before each batch of host bytes reaches the peer. A host that lowers
// the timer, say from 16 to 1, gets 1 ms pieces for the reply to those bytes. A result of 0 is
// ignored and keeps the last interval.
void PtyRunner::readLatencyTimer()
{
    if (m_latencyPath.isEmpty())
        return;
    const uint32_t ms = readLatencyAttribute(m_latencyPath);
    if (ms != 0 && ms != m_latencyMs) {
        m_latencyMs = ms;
        m_delivery.setPieceInterval(ms);
    }
}

void PtyRunner::unpublish()
{
    if (!m_latencyPath.isEmpty())
        ::unlink(QFile::encodeName(m_latencyPath).constData());
    m_latencyPath.clear();
    if (m_linkPath.isEmpty())
        return;
    const QByteArray link = m_linkPath.toLocal8Bit();
    // The link is removed only while it still points at this runner's slave; a link that now
    // points elsewhere is left alone.
    if (readLink(link) == m_slavePath)
        ::unlink(link.constData());
    m_linkPath.clear();
    unlockVirtualCable(m_folder, m_serial, m_lockFd);
    m_lockFd = -1;
}

void PtyRunner::installStopSignals()
{
    if (m_signalsInstalled)
        return;
    // There is one global descriptor, so only one runner's handlers are live at a time. The
    // previous handlers are saved for the destructor to restore.
    g_stopSignalFd = m_stopPipe[1];
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a signal also wakes a waiting poll()
    ::sigaction(SIGINT, &sa, &m_oldInt);
    ::sigaction(SIGTERM, &sa, &m_oldTerm);
    m_signalsInstalled = true;
}

// Writes the same byte as the signal handler, from ordinary code; serve returns Stopped when it
// next polls.
void PtyRunner::requestStop()
{
    if (m_stopPipe[1] >= 0) {
        const char byte = 's';
        [[maybe_unused]] const ssize_t n = ::write(m_stopPipe[1], &byte, 1);
    }
}

uint64_t PtyRunner::nowUs() const
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_start).count());
}

void PtyRunner::sendToHost(const QByteArray& bytes, uint64_t atMs)
{
    if (m_master >= 0)
        m_delivery.send(bytes, atMs);
}

// Repeated pulls keep the earliest moment. The delivery drops every piece scheduled after it, in
// microseconds: a pull at 250 ms drops pieces after 250000 µs.
void PtyRunner::pullAt(uint64_t atMs)
{
    if (!m_pullPending || atMs < m_pullAtMs)
        m_pullAtMs = atMs;
    m_pullPending = true;
    m_delivery.dropAfter(m_pullAtMs * 1000);
}

// Hands over the pieces whose moment has come, in order. False while the terminal takes no
// more (the host is not reading): the rest waits for room.
bool PtyRunner::writeDue(uint64_t nowUs)
{
    // Due pieces are moved into m_out first. This keeps the wire order equal to the scheduling
    // order even when the terminal accepts only part of them.
    while (m_delivery.nextPieceUs() <= nowUs)
        m_out += m_delivery.takePiece();
    while (!m_out.isEmpty()) {
        const ssize_t n = ::write(m_master, m_out.constData(), size_t(m_out.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return false;
            m_out.clear(); // the terminal refused it; nothing better to do with it
            break;
        }
        m_out.remove(0, int(n));
    }
    return true;
}

// Also clears the queued pieces and pending output, so nothing meant for the closed terminal
// lingers.
void PtyRunner::hangUp()
{
    closeFd(m_master);
    closeFd(m_slave);
    m_delivery.clear();
    m_out.clear();
}

PtyRunner::ServeResult PtyRunner::serve()
{
    // A cable hands bytes over from the kernel, on time; a program on a busy machine may run
    // late, and a piece that comes late looks like the end of a reply. Where the system allows
    // it (root), the thread that delivers the pieces gets a real-time priority for the serve;
    // it sleeps between pieces.
    int oldPolicy = SCHED_OTHER;
    sched_param oldParam{};
    // The lambda runs only if the old policy was read, so it can always be restored. raised
    // records whether the switch to SCHED_FIFO at priority 1 happened.
    const bool raised = ::pthread_getschedparam(::pthread_self(), &oldPolicy, &oldParam) == 0 && [] {
        sched_param param{};
        param.sched_priority = 1;
        return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
    }();
    const ServeResult result = serveUntilDone();
    if (raised)
        ::pthread_setschedparam(::pthread_self(), oldPolicy, &oldParam);
    unpublish(); // a device no longer served is no cable
    return result;
}

PtyRunner::ServeResult PtyRunner::serveUntilDone()
{
    char buffer[4096];
    while (m_master >= 0) {
        const uint64_t now = nowUs();
        // Peer times are in milliseconds and the loop's are in microseconds: now = 12345 µs is
        // handed over as 12 ms.
        if (m_peer.nextTimeMs() <= now / 1000)
            m_peer.onTime(now / 1000, *this);
        const bool blocked = !writeDue(now);
        // A pull waits until every byte due before it has been written. Then both ends close, and
        // the host sees the cable vanish.
        if (m_pullPending && now >= m_pullAtMs * 1000 && m_out.isEmpty()) {
            hangUp();
            return ServeResult::Pulled;
        }
        // Wakes at the earliest of the next piece, the pull moment and the peer's next event. The
        // next piece is skipped while writes are blocked, since POLLOUT wakes the loop then. With
        // none of these there is no timeout.
        uint64_t wakeUs = UINT64_MAX;
        if (!blocked)
            wakeUs = m_delivery.nextPieceUs();
        if (m_pullPending)
            wakeUs = std::min(wakeUs, m_pullAtMs * 1000);
        if (m_peer.nextTimeMs() != UINT64_MAX)
            wakeUs = std::min(wakeUs, m_peer.nextTimeMs() * 1000);
        timespec wait{};
        const timespec* timeout = nullptr;
        if (wakeUs != UINT64_MAX) {
            // The wait is capped at 60 s. An overdue moment gives a zero timeout: wake 5000 µs at
            // now 5200 µs polls without waiting.
            const uint64_t us = std::min<uint64_t>(wakeUs > now ? wakeUs - now : 0, 60000000);
            wait = {time_t(us / 1000000), long(us % 1000000) * 1000};
            timeout = &wait;
        }

        pollfd fds[2] = {{m_master, short(POLLIN | (blocked ? POLLOUT : 0)), 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::ppoll(fds, 2, timeout, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            return ServeResult::Failed;
        }
        // The stop is checked before host input, so bytes arriving in the same wake never reach
        // the peer. The pipe is drained before returning.
        if (fds[1].revents != 0) {
            while (::read(m_stopPipe[0], buffer, sizeof buffer) > 0) {
            }
            return ServeResult::Stopped;
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n > 0) { // the device has them once their wire time has passed
                readLatencyTimer();
                m_peer.onHostBytes(QByteArray(buffer, int(n)), m_delivery.hostBytesReachDevice(int(n), nowMs()), *this);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return ServeResult::Failed;
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return ServeResult::Failed;
        }
    }
    // Reached only when no pseudo-terminal is open, for example when serve() is called without a
    // successful open().
    return ServeResult::Failed;
}

} // namespace k7t
