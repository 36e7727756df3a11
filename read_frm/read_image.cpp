#include "read_frm/read_image.h"

#include "main/text1251.h"

#include <cstring>

namespace k7t {

CardRecord cardFromReadImage(const uint8_t* image)
{
    CardRecord block{};
    if (image)
        std::memcpy(cardBytes(block), image, kConfigBlockSize);
    return block;
}

QString readImageCardNumber(const CardRecord& block)
{
    // The image carries the card number in bytes 0..10; all 11 may be characters.
    return readTextField(reinterpret_cast<const char*>(block.imageHeader), 11);
}

QString readImageTimeText(const CardRecord& block)
{
    const uint8_t* h = block.imageHeader;
    return QStringLiteral("%1.%2.%3 %4:%5:%6")
        .arg(unsigned(h[12]))
        .arg(unsigned(h[13]))
        .arg(unsigned(h[14]))
        .arg(unsigned(h[15]))
        .arg(unsigned(h[16]))
        .arg(unsigned(h[17]));
}

QString readImageDeviceCode(const CardRecord& block)
{
    return QString::number(uint32_t(int32_t(block.deviceCode)));
}

QString progIdText(uint16_t id)
{
    return QStringLiteral("%1").arg(unsigned(id), 4, 16, QLatin1Char('0')).toUpper();
}

} // namespace k7t
