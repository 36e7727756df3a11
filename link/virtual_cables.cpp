/*
 * Builds the paths of the virtual-cable folder and its files, and manages each cable's lock file
 * with flock. A publisher holds an exclusive lock for as long as it serves the cable, while a
 * listing probes with a brief shared lock. Giving the lock up removes the file's name before
 * closing it, and taking the lock checks that the locked file is still the one named at the path.
 */
#include "link/virtual_cables.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace k7t {

QString virtualCableFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return runtime + QStringLiteral("/k7t-cables");
    return QStringLiteral("/tmp/k7t-cables-%1").arg(::getuid());
}

QString virtualCableLatencyPath(const QString& folder, const QString& serial)
{
    return folder + QLatin1Char('/') + serial + QStringLiteral(".latency_timer");
}

QString virtualCableLockPath(const QString& folder, const QString& serial)
{
    return folder + QLatin1Char('/') + serial + QStringLiteral(".lock");
}

int lockVirtualCable(const QString& folder, const QString& serial, QString* error)
{
    const QByteArray path = QFile::encodeName(virtualCableLockPath(folder, serial));
    // A lock file removed by its last holder between our open and our lock is no lock: again.
    bool busy = false;
    // Ten attempts with 10 ms pauses, so a probe holding the lock for a moment delays the caller
    // by about 0.1 s at most.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (error)
                *error = QStringLiteral("cannot create %1: %2").arg(QFile::decodeName(path),
                                                                     QString::fromLocal8Bit(std::strerror(errno)));
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int lockError = errno;
            ::close(fd);
            if (lockError == EWOULDBLOCK) { // a listing may be looking at it for a moment
                busy = true;
                ::usleep(10000);
                continue;
            }
            if (error)
                *error = QStringLiteral("cannot lock %1: %2").arg(QFile::decodeName(path),
                                                                   QString::fromLocal8Bit(std::strerror(lockError)));
            return -1;
        }
        busy = false;
        // Compares the device and inode of the locked descriptor with what the path names now; a
        // mismatch or a failed stat closes it and tries again.
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.constData(), &named) == 0 && held.st_dev == named.st_dev
            && held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    // busy is still true only when the last attempt met a held lock, which picks the "already
    // published" text.
    if (error)
        *error = busy ? QStringLiteral("cable %1 is already published by another program").arg(serial)
                      : QStringLiteral("cannot lock %1").arg(QFile::decodeName(path));
    return -1;
}

void unlockVirtualCable(const QString& folder, const QString& serial, int fd)
{
    // Unlinking before closing means anyone who meanwhile locks the old file finds it unnamed and
    // retries; a negative descriptor does nothing.
    if (fd < 0)
        return;
    ::unlink(QFile::encodeName(virtualCableLockPath(folder, serial)).constData());
    ::close(fd);
}

bool virtualCableServed(const QString& folder, const QString& serial)
{
    const QByteArray path = QFile::encodeName(virtualCableLockPath(folder, serial));
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A shared probe fails with EWOULDBLOCK only while an exclusive lock is held; a probe that
    // succeeds is released by the close, and a missing lock file means not served.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

} // namespace k7t
