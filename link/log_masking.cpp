#include "link/log_masking.h"

#include "main/card_record.h"

#include <cstddef>
#include <vector>

namespace k7t {
namespace {

struct Range {
    int first;
    int size;
};

constexpr Range kSecrets[] = {
    {int(offsetof(CardRecord, pin1)), int(sizeof(CardRecord::pin1))},
    {int(offsetof(CardRecord, pin2)), int(sizeof(CardRecord::pin2))},
    {int(offsetof(CardRecord, gsmPassword1)), int(sizeof(CardRecord::gsmPassword1))},
    {int(offsetof(CardRecord, gsmPassword2)), int(sizeof(CardRecord::gsmPassword2))},
};

const char kHex[] = "0123456789ABCDEF";

} // namespace

bool isSecretImageOffset(int offset)
{
    for (const Range& r : kSecrets)
        if (offset >= r.first && offset < r.first + r.size)
            return true;
    return false;
}

QString maskedFrameText(const uint8_t* bytes, int count, int imageOffset)
{
    QString text;
    if (!bytes || count <= 0)
        return text;
    std::vector<bool> secret(size_t(count), false);
    int offset = imageOffset;
    for (int pos = 0; pos + 1 < count && bytes[pos] == 0x3A;) {
        const int n = bytes[pos + 1];
        for (int i = 0; i < n && pos + 2 + i < count; ++i)
            secret[size_t(pos + 2 + i)] = isSecretImageOffset(offset + i);
        offset += n;
        pos += n + 3;
    }
    text.reserve(count * 3);
    for (int i = 0; i < count; ++i) {
        if (secret[size_t(i)]) {
            text += QLatin1String("** ");
        } else {
            text += QLatin1Char(kHex[bytes[i] >> 4]);
            text += QLatin1Char(kHex[bytes[i] & 15]);
            text += QLatin1Char(' ');
        }
    }
    return text;
}

} // namespace k7t
