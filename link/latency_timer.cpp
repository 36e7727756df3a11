/*
 * Reads and writes a port's latency_timer attribute as decimal text, and CableLatencyTimer uses
 * these to bring an open port's timer down to kHeldLatencyMs. It tries the serial driver's
 * low-latency flag first, then a write to the attribute. It records what it found and what it
 * changed, so that restore, called later with the same fd, undoes only those changes.
 */
#include "link/latency_timer.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace k7t {

uint32_t readLatencyAttribute(const QString& path)
{
    if (path.isEmpty())
        return 0;
    // O_NOFOLLOW makes the open fail when the path itself is a symbolic link.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return 0;
    char text[16] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    bool ok = false;
    const uint32_t ms = QByteArray(text, int(n)).trimmed().toUInt(&ok);
    // For example "16\n" trims to 16 and gives 16, while "0" or "300" give 0, the same as an
    // unreadable attribute.
    return ok && ms >= 1 && ms <= 255 ? ms : 0;
}

bool writeLatencyAttribute(const QString& path, uint32_t ms)
{
    if (path.isEmpty() || ms < 1 || ms > 255)
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    const QByteArray text = QByteArray::number(ms) + '\n';
    // The value is written at offset 0 and counts only when every byte went out.
    const bool written = ::pwrite(fd, text.constData(), size_t(text.size()), 0) == text.size();
    // A plain file (a virtual cable's) loses what a longer value left; an attribute has no
    // length, and its refusal does not matter.
    if (written && ::ftruncate(fd, text.size()) != 0) {
    }
    ::close(fd);
    return written;
}

uint32_t CableLatencyTimer::lower(int fd, const QString& attributePath, bool tryFlag)
{
    m_path = attributePath;
    m_found = readLatencyAttribute(m_path);
    // When the timer is already low enough nothing is changed, so restore finds nothing to undo.
    if (m_found != 0 && m_found <= kHeldLatencyMs)
        return m_found;
    if (tryFlag) {
        serial_struct serial{};
        // m_flagSet becomes true only when this call raised the flag, so restore never clears a
        // flag that was already set.
        if (::ioctl(fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
            serial.flags |= ASYNC_LOW_LATENCY;
            m_flagSet = ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
        }
        const uint32_t now = readLatencyAttribute(m_path);
        // The flag counts only when the attribute reads back low afterwards; otherwise the
        // attribute write below is tried.
        if (m_flagSet && now != 0 && now <= kHeldLatencyMs) {
            m_loweredByFlag = true;
            return now;
        }
    }
    // An unreadable attribute is never written, because restore would have no value to put back.
    if (m_found != 0 && writeLatencyAttribute(m_path, kHeldLatencyMs)) {
        const uint32_t now = readLatencyAttribute(m_path);
        m_loweredByAttribute = now != 0 && now <= kHeldLatencyMs;
        return now;
    }
    return readLatencyAttribute(m_path);
}

void CableLatencyTimer::restore(int fd)
{
    if (m_flagSet) {
        serial_struct serial{};
        if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
            serial.flags &= ~ASYNC_LOW_LATENCY;
            ::ioctl(fd, TIOCSSERIAL, &serial);
        }
        m_flagSet = false;
    }
    // The flag may have set a value of the driver's own on its way out: the one found is put back.
    if (m_found != 0 && (m_loweredByFlag || m_loweredByAttribute) && readLatencyAttribute(m_path) != m_found)
        writeLatencyAttribute(m_path, m_found);
    // Clearing these flags means a second restore writes nothing.
    m_loweredByFlag = false;
    m_loweredByAttribute = false;
}

} // namespace k7t
