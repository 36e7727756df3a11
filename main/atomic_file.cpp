/*
 * Saves files by making a uniquely named temporary file beside the real target, filling it through
 * a callback, then syncing, closing and renaming it over the target and syncing the folder.
 * writeTarget resolves symbolic links first, so the rename replaces the final target and the links
 * stay. The same path copies a damaged file aside in 64 KiB pieces, and removeLeftoverTempFiles
 * recognises the temporary names it makes. The reading helpers open only regular files without
 * blocking in the open and read until the count or end of file; hasRoomFor checks free space
 * before a copy.
 */
#include "main/atomic_file.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace k7t {
namespace {

// The temporary file of a save is the target's name, this marker and a random hex number.
const char kTempMarker[] = ".tmp-";

QString systemReason(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// Loops until every byte is written, since write may accept only part; EINTR retries, and a
// zero-byte write becomes EIO so errno is always set when this returns false.
bool writeAll(int fd, const void* data, std::size_t size)
{
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// Writes the new content through writeBody (false and errno on failure) into a temporary
// file beside the target of path, then renames it over the target.
bool atomicWrite(const QString& path, const std::function<bool(int fd)>& writeBody, QString* error)
{
    const QString targetPath = writeTarget(path, error);
    if (targetPath.isEmpty())
        return false;
    const QFileInfo target(targetPath);
    const QString dir = target.absolutePath();
    const QByteArray finalName = QFile::encodeName(target.absoluteFilePath());

    QByteArray tmpName;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The suffix is a random 32-bit number in lowercase hex, one to eight digits, which is
        // exactly what removeLeftoverTempFiles accepts; O_EXCL turns a clash into EEXIST and a new
        // number, and any other error stops at once.
        tmpName = finalName + kTempMarker + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        fd = ::open(tmpName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        if (error)
            *error = systemReason(errno);
        return false;
    }

    bool ok = writeBody(fd);
    if (ok && ::fsync(fd) != 0)
        ok = false;
    // errno is saved before close, which could overwrite it; a close failure counts only when
    // nothing failed before it.
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // A rename within one folder replaces the target in one step, so a reader sees either the old
    // file or the whole new one.
    if (ok && ::rename(tmpName.constData(), finalName.constData()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmpName.constData());
        if (error)
            *error = systemReason(err);
        return false;
    }
    // Make the rename itself durable.
    const int dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced does not fail the save: the file is already in
    // place.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace

QString writeTarget(const QString& path, QString* error)
{
    const QFileInfo info(path);
    // A plain path comes back absolute even when nothing exists there yet.
    if (!info.isSymLink())
        return info.absoluteFilePath();
    // A link's final target, whether or not that file exists yet; the links on the way must lead on.
    QString current = info.absoluteFilePath();
    // After 40 links the chain counts as a loop and ELOOP is reported.
    for (int hop = 0; hop < 40; ++hop) {
        const QFileInfo link(current);
        if (!link.isSymLink()) {
            // Only the final file may be missing; its folder must exist, or no temporary file
            // could be made beside it.
            if (!link.absoluteDir().exists()) {
                if (error)
                    *error = systemReason(ENOENT);
                return {};
            }
            return link.absoluteFilePath();
        }
        char buffer[4096];
        // readlink does not terminate the name, so the length n alone delimits it.
        const ssize_t n = ::readlink(QFile::encodeName(current).constData(), buffer, sizeof buffer - 1);
        if (n < 0) {
            if (error)
                *error = systemReason(errno);
            return {};
        }
        const QString next = QFile::decodeName(QByteArray(buffer, int(n)));
        // A relative link target is resolved against the link's own folder: /a/x pointing to
        // ../b/y continues at /b/y.
        current = QDir::cleanPath(link.absoluteDir().absoluteFilePath(next));
    }
    if (error)
        *error = systemReason(ELOOP);
    return {};
}

bool atomicWriteFile(const QString& path, std::initializer_list<ByteSpan> parts, QString* error)
{
    // parts is captured by reference, which holds because the callback runs inside this call.
    return atomicWrite(
        path,
        [&parts](int fd) {
            for (const ByteSpan& part : parts)
                if (!writeAll(fd, part.data, part.size))
                    return false;
            return true;
        },
        error);
}

namespace {

// Copies the open file in to path in pieces (the file is never held in memory whole), with
// the same guarantees as atomicWriteFile; the copy bears the time the original was last
// changed.
bool atomicCopyFrom(int in, const struct stat& original, const QString& path, QString* error)
{
    return atomicWrite(
        path,
        [in, &original](int fd) {
            char buffer[64 * 1024];
            for (;;) {
                const ssize_t n = ::read(in, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return false;
                if (n == 0)
                    break;
                if (!writeAll(fd, buffer, std::size_t(n)))
                    return false;
            }
            // Both times are set on the temporary file before it is synced and renamed, so the
            // finished copy carries the original's modification time and sameFileTime matches it
            // at a later start.
            const timespec times[2] = {original.st_atim, original.st_mtim};
            return ::futimens(fd, times) == 0;
        },
        error);
}

bool sameFileTime(const struct stat& a, const struct stat& b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

} // namespace

QString notARegularFile(unsigned mode)
{
    return S_ISDIR(mode) ? systemReason(EISDIR) : QStringLiteral("это не обычный файл");
}

qint64 readFully(int fd, void* buffer, qint64 size, int* err)
{
    auto* p = static_cast<char*>(buffer);
    qint64 done = 0;
    // err is written only on a read error; a short count at end of file leaves it untouched, so
    // callers must set it first.
    while (done < size) {
        const ssize_t n = ::read(fd, p + done, std::size_t(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            break;
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

const char kKeptAsideMarker[] = ".unreadable-";

int openRegularFile(const QString& path, QString* reason)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    // A device is not even opened: opening one can act on it.
    if (::stat(name.constData(), &st) != 0) {
        if (reason)
            *reason = systemReason(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        if (reason)
            *reason = notARegularFile(st.st_mode);
        return -1;
    }
    // Without blocking: a FIFO put in its place meanwhile would wait for a writer for ever.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (reason)
            *reason = systemReason(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (reason)
            *reason = notARegularFile(st.st_mode);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool hasRoomFor(const QString& folder, qint64 bytes, QString* error)
{
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0) {
        if (error)
            *error = systemReason(errno);
        return false;
    }
    // A margin, so that the copy never takes the last free megabytes the system needs.
    constexpr qint64 kMargin = 64ll << 20;
    const qint64 freeBytes = qint64(fs.f_bavail) * qint64(fs.f_frsize);
    // With 100 MiB free, 30 MiB fits (30 <= 36) but 40 MiB does not; the message then asks for
    // ((40 + 64) MiB >> 20) + 1 = 105 MB, the size plus margin rounded up.
    if (bytes <= freeBytes - kMargin)
        return true;
    if (error)
        *error = QStringLiteral("на диске свободно %1 МБ, а нужно %2 МБ")
                     .arg(freeBytes >> 20)
                     .arg(((bytes + kMargin) >> 20) + 1);
    return false;
}

bool keepAsideOnce(const QString& path, QString* aside, bool* earlier, QString* error)
{
    const int in = openRegularFile(path, error);
    if (in < 0)
        return false;
    struct stat st {};
    ::fstat(in, &st);
    const QFileInfo info(path);
    const QDir dir = info.absoluteDir();
    const QString prefix = info.fileName() + QLatin1String(kKeptAsideMarker);
    // A copy of this very file, kept at an earlier start.
    for (const QString& name : dir.entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden, QDir::Name)) {
        // Names holding the temporary marker are leftovers of copies killed midway; lstat keeps
        // links out, and the first name in sorted order whose size and modification time match is
        // reused without copying.
        if (name.contains(QLatin1String(kTempMarker)))
            continue;
        struct stat copy {};
        if (::lstat(QFile::encodeName(dir.absoluteFilePath(name)).constData(), &copy) == 0 && S_ISREG(copy.st_mode) &&
            copy.st_size == st.st_size && sameFileTime(copy, st)) {
            ::close(in);
            *aside = dir.absoluteFilePath(name);
            if (earlier)
                *earlier = true;
            return true;
        }
    }
    if (!hasRoomFor(dir.absolutePath(), qint64(st.st_size), error)) {
        ::close(in);
        return false;
    }
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = dir.absoluteFilePath(prefix + stamp);
    // The stamp has one-second resolution; a name already taken in that second, even by a dangling
    // link, moves on to -2, -3 and so on.
    for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
        target = dir.absoluteFilePath(prefix + stamp + QLatin1Char('-') + QString::number(n));
    const bool ok = atomicCopyFrom(in, st, target, error);
    ::close(in);
    if (ok) {
        *aside = target;
        if (earlier)
            *earlier = false;
    }
    return ok;
}

int removeLeftoverTempFiles(const QString& path)
{
    // Resolved as a save would be, so leftovers are sought beside a link's final target; a path
    // that cannot be resolved removes nothing.
    const QString targetPath = writeTarget(path);
    if (targetPath.isEmpty())
        return 0;
    const QFileInfo target(targetPath);
    const QDir dir = target.absoluteDir();
    int removed = 0;
    const QString pattern = target.fileName() + QLatin1String(kTempMarker) + QLatin1Char('*');
    for (const QString& name : dir.entryList({pattern}, QDir::Files | QDir::Hidden | QDir::System)) {
        // Only names this program makes: the marker and one to eight hexadecimal digits.
        const int marker = name.lastIndexOf(QLatin1String(kTempMarker));
        // lastIndexOf finds the marker the save appended, even when the file name itself contains
        // the marker.
        const QStringView suffix = QStringView(name).mid(marker + int(std::strlen(kTempMarker)));
        bool hex = !suffix.isEmpty() && suffix.size() <= 8;
        for (const QChar c : suffix)
            hex = hex && ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')));
        if (!hex)
            continue;
        const QByteArray file = QFile::encodeName(dir.absoluteFilePath(name));
        struct stat st {};
        // lstat keeps links from being followed; only regular files owned by the effective user
        // are unlinked, and a failed unlink is not counted.
        if (::lstat(file.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::unlink(file.constData()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace k7t
