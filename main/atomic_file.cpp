#include "main/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace k7t {
namespace {

// The temporary file of a save is the target's name, this marker and a random hex number.
const char kTempMarker[] = ".tmp-";

QString systemReason(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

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
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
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
    if (!info.isSymLink())
        return info.absoluteFilePath();
    // A link's final target, whether or not that file exists yet; the links on the way must lead on.
    QString current = info.absoluteFilePath();
    for (int hop = 0; hop < 40; ++hop) {
        const QFileInfo link(current);
        if (!link.isSymLink()) {
            if (!link.absoluteDir().exists()) {
                if (error)
                    *error = systemReason(ENOENT);
                return {};
            }
            return link.absoluteFilePath();
        }
        char buffer[4096];
        const ssize_t n = ::readlink(QFile::encodeName(current).constData(), buffer, sizeof buffer - 1);
        if (n < 0) {
            if (error)
                *error = systemReason(errno);
            return {};
        }
        const QString next = QFile::decodeName(QByteArray(buffer, int(n)));
        current = QDir::cleanPath(link.absoluteDir().absoluteFilePath(next));
    }
    if (error)
        *error = systemReason(ELOOP);
    return {};
}

bool atomicWriteFile(const QString& path, std::initializer_list<ByteSpan> parts, QString* error)
{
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

bool atomicCopyFile(const QString& source, const QString& path, QString* error)
{
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        if (error)
            *error = systemReason(errno);
        return false;
    }
    const bool ok = atomicWrite(
        path,
        [in](int fd) {
            char buffer[64 * 1024];
            for (;;) {
                const ssize_t n = ::read(in, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return false;
                if (n == 0)
                    return true;
                if (!writeAll(fd, buffer, std::size_t(n)))
                    return false;
            }
        },
        error);
    ::close(in);
    return ok;
}

int removeLeftoverTempFiles(const QString& path)
{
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
        const QStringView suffix = QStringView(name).mid(marker + int(std::strlen(kTempMarker)));
        bool hex = !suffix.isEmpty() && suffix.size() <= 8;
        for (const QChar c : suffix)
            hex = hex && ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')));
        if (!hex)
            continue;
        const QByteArray file = QFile::encodeName(dir.absoluteFilePath(name));
        struct stat st {};
        if (::lstat(file.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::unlink(file.constData()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace k7t
