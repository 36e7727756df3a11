#include "main/radio_store.h"

#include "main/atomic_file.h"
#include "main/messages.h"

#include <QFile>
#include <QFileInfo>
#include <cstring>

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
    return (slot.code[0] | slot.code[1] | slot.code[2] | slot.code[3]) == 0;
}

bool isEmptyRadioTable(const RadioTable& table)
{
    static const RadioTable zero{};
    return std::memcmp(&table, &zero, sizeof table) == 0;
}

QString radioTypeName(uint8_t type)
{
    if (type < kRadioTypeCount)
        return QString::fromUtf8(RadioTypeNames[type]);
    return QStringLiteral("Тип %1").arg(type);
}

RadioTableStore::RadioTableStore()
    : m_tables(new RadioTable[kRadioStoreTables]())
{
}

bool RadioTableStore::load(const QString& fileName)
{
    const QFileInfo info(fileName);
    if (!info.isFile() || info.size() != kRadioFileSize)
        return false;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Read into a buffer first, so a read that breaks off leaves the store untouched.
    const QByteArray bytes = file.read(kRadioFileSize + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() != kRadioFileSize)
        return false;
    std::memcpy(m_tables.get(), bytes.constData(), std::size_t(kRadioFileSize));
    return true;
}

bool RadioTableStore::save(const QString& fileName) const
{
    const bool ok = atomicWriteFile(fileName, {{m_tables.get(), std::size_t(kRadioFileSize)}});
    if (!ok)
        showMessage(QStringLiteral("Ошибка записи на диск"), QStringLiteral("Ошибка"));
    return ok;
}

} // namespace k7t
