/*
 * Computes the two check values bytewise and formats bytes as hex for logs.
 */
#include "link/checksums.h"

namespace k7t {

uint16_t crc16(const uint8_t* data, int count)
{
    uint16_t r = 0;
    for (int i = 0; i < count; ++i) {
        uint8_t b = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Bit by bit, lowest first: the polynomial goes in when the outgoing bits of register
            // and data differ.
            const bool x = ((r ^ b) & 1u) != 0;
            r >>= 1;
            b >>= 1;
            if (x)
                r ^= 0x8408;
        }
    }
    return r;
}

uint8_t negSum8(const uint8_t* data, int count)
{
    uint8_t a = 0;
    for (int i = 0; i < count; ++i)
        a = uint8_t(a - data[i]);
    return a;
}

QString hexText(const uint8_t* data, int count)
{
    static const char digits[] = "0123456789ABCDEF";
    QString out;
    if (count <= 0)
        return out;
    // Sized once to three characters per byte, trailing space included.
    out.resize(count * 3);
    QChar* p = out.data();
    for (int i = 0; i < count; ++i) {
        *p++ = QLatin1Char(digits[data[i] >> 4]);
        *p++ = QLatin1Char(digits[data[i] & 0x0F]);
        *p++ = QLatin1Char(' ');
    }
    return out;
}

} // namespace k7t
