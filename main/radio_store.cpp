/*
 * Keeps the radio tables of all 9000 card slots in one heap block and moves it to and from its
 * file whole. read checks that the file is exactly kRadioFileSize bytes and copies it in only
 * after a full read. loadAtStart builds on read: it keeps an unreadable file aside, and when that
 * fails it sets m_saveBlocked so that save refuses to write.
 */
#include "main/radio_store.h"

#include "main/atomic_file.h"
#include "main/messages.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace k7t {

const char kRadioDevicesFile[] = "RadioSensors.K7T";

const char* const RadioTypeNames[kRadioTypeCount] = {
    "Не установлен",
    "Тревожная кнопка",
    "Тревожная кнопка (брелок)",
    "Радиоключ (брелок)",
    "Тревожная кнопка + ключ (брелок)",
    "Пожарный датчик",
    "Охранный датчик",
    "Проходной охранный датчик",
    "Входной СМК",
};

bool isFreeRadioSlot(const RadioSlot& slot)
{
    // Only the four code bytes decide; the type byte is ignored.
    return (slot.code[0] | slot.code[1] | slot.code[2] | slot.code[3]) == 0;
}

bool isEmptyRadioTable(const RadioTable& table)
{
    // The structs are packed, so a byte comparison with a zeroed table has no padding to trip on.
    static const RadioTable zero{};
    return std::memcmp(&table, &zero, sizeof table) == 0;
}

QString radioTypeName(uint8_t type)
{
    if (type < kRadioTypeCount)
        return QString::fromUtf8(RadioTypeNames[type]);
    // For example, type 12 reads "Тип 12".
    return QStringLiteral("Тип %1").arg(type);
}

RadioTableStore::RadioTableStore()
    : m_tables(new RadioTable[kRadioStoreTables]())
{
}

bool RadioTableStore::load(const QString& fileName)
{
    return read(fileName, nullptr);
}

bool RadioTableStore::read(const QString& fileName, QString* reason)
{
    QString why;
    const int fd = openRegularFile(fileName, &why);
    if (fd >= 0) {
        struct stat st {};
        // When fstat fails, st stays zeroed and the reason reports a size of 0.
        if (::fstat(fd, &st) != 0 || st.st_size != kRadioFileSize) {
            why = QStringLiteral("размер файла %1 байт вместо %2").arg(qint64(st.st_size)).arg(kRadioFileSize);
        } else {
            // Read into a buffer first, so a read that breaks off leaves the store untouched.
            QByteArray bytes(int(kRadioFileSize), '\0');
            int err = 0;
            if (readFully(fd, bytes.data(), kRadioFileSize, &err) == kRadioFileSize) {
                ::close(fd);
                std::memcpy(m_tables.get(), bytes.constData(), std::size_t(kRadioFileSize));
                return true;
            }
            why = err ? QString::fromLocal8Bit(std::strerror(err)) : QStringLiteral("файл прочитан не полностью");
        }
        ::close(fd);
    }
    if (reason)
        *reason = why;
    return false;
}

QString RadioTableStore::loadAtStart(const QString& fileName)
{
    m_saveBlocked = false;
    struct stat st {};
    // No file (or a link whose target is not there yet): nothing to lose.
    if (::stat(QFile::encodeName(fileName).constData(), &st) != 0 && errno == ENOENT)
        return QString();
    QString reason;
    if (read(fileName, &reason))
        return QString();
    QString aside, asideError;
    bool earlier = false;
    // When keepAsideOnce reports the copy was made in an earlier run, the message says so.
    if (keepAsideOnce(fileName, &aside, &earlier, &asideError))
        return QStringLiteral("Файл радиоустройств %1 не удалось прочитать (%2).\n"
                              "Чтобы его данные не были потеряны, копия файла сохранена%3:\n%4")
            .arg(fileName, reason, earlier ? QStringLiteral(" при одном из прошлых запусков") : QString(), aside);
    // Saving stays allowed when the copy was kept; it is blocked only when keeping it aside failed
    // too.
    m_saveBlocked = true;
    return QStringLiteral("Файл радиоустройств %1 не удалось прочитать (%2), и сохранить его копию не удалось (%3).\n"
                          "Запись таблиц радиоустройств отключена, чтобы не затереть этот файл.")
        .arg(fileName, reason, asideError);
}

bool RadioTableStore::save(const QString& fileName) const
{
    // A blocked save does not touch the file, but it still shows the write error and returns
    // false.
    const bool ok = !m_saveBlocked && atomicWriteFile(fileName, {{m_tables.get(), std::size_t(kRadioFileSize)}});
    if (!ok)
        showMessage(QStringLiteral("Ошибка записи на диск"), QStringLiteral("Ошибка"));
    return ok;
}

} // namespace k7t
