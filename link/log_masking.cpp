#include "link/log_masking.h"

#include "link/device_image.h"
#include "main/card_record.h"

#include <algorithm>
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

namespace {

// A whole frame at pos: 0x3A, length n, n bytes and a check byte that makes it sum to 0. Junk
// shaped like a frame but with a wrong sum is not taken for one, so it cannot shift the place
// of the secret bytes in the frames that follow.
int frameSizeAt(const uint8_t* bytes, int count, int pos)
{
    if (pos + 1 >= count || bytes[pos] != 0x3A || pos + bytes[pos + 1] + 3 > count)
        return 0;
    const int size = bytes[pos + 1] + 3;
    uint8_t sum = 0;
    for (int i = 0; i < size; ++i)
        sum = uint8_t(sum + bytes[pos + i]);
    return sum == 0 ? size : 0;
}

// Where a run of whole frames starts, such that only bytes that cannot begin a frame (no 0x3A)
// follow it; -1 when there is none. The earliest such start is taken.
int frameRunStart(const uint8_t* bytes, int count)
{
    for (int start = 0; start < count; ++start) {
        if (bytes[start] != 0x3A)
            continue;
        int pos = start;
        while (const int size = frameSizeAt(bytes, count, pos))
            pos += size;
        if (pos == start)
            continue;
        if (std::find(bytes + pos, bytes + count, uint8_t(0x3A)) == bytes + count)
            return start;
    }
    return -1;
}

} // namespace

QString maskedFrameText(const uint8_t* bytes, int count, int imageOffset)
{
    QString text;
    if (!bytes || count <= 0)
        return text;
    const int start = frameRunStart(bytes, count);
    if (start < 0) // it cannot be told which bytes are data: none is shown
        return QStringLiteral("%1 байт не показаны").arg(count);
    std::vector<bool> secret(size_t(count), false);
    int offset = imageOffset;
    for (int pos = start, size; (size = frameSizeAt(bytes, count, pos)) != 0;) {
        const int n = size - 3;
        bool masked = false;
        for (int i = 0; i < n; ++i) {
            // Past the block a device sends what it likes (its block again, secrets and all),
            // so nothing there is shown.
            const bool hide = offset + i >= kImageSize || isSecretImageOffset(offset + i);
            secret[size_t(pos + 2 + i)] = hide;
            masked = masked || hide;
        }
        // The check byte completes the frame's sum, so it would tell a masked byte.
        secret[size_t(pos + size - 1)] = masked;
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
