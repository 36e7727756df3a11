/*
 * Parses integer text strictly: parseInt32 skips leading spaces, takes one sign and an optional
 * hexadecimal prefix, then requires every remaining character to be a digit of that base, checking
 * the range after each digit. strToIntDef wraps it with a caller's default, and isDecimalDigits is
 * a separate plain digit check with no sign, prefix or blanks.
 */
#include "main/int_parse.h"

namespace k7t {

bool parseInt32(const QString& text, int32_t* value)
{
    int i = 0;
    const int n = text.size();
    // Only the space character counts as a blank; tabs and trailing spaces make the text invalid.
    while (i < n && text.at(i) == QLatin1Char(' '))
        ++i;
    bool negative = false;
    // At most one sign: "--5" fails at the second '-'.
    if (i < n && (text.at(i) == QLatin1Char('-') || text.at(i) == QLatin1Char('+'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    // The prefix follows the sign, so "-$1F" is -31.
    if (i < n && text.at(i) == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i < n && (text.at(i) == QLatin1Char('x') || text.at(i) == QLatin1Char('X'))) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text.at(i) == QLatin1Char('0') &&
               (text.at(i + 1) == QLatin1Char('x') || text.at(i + 1) == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    // Text that is empty or holds only blanks, a sign or a prefix is rejected.
    if (i >= n)
        return false;
    // Decimal values must fit a signed 32-bit number; hexadecimal ones any 32-bit pattern.
    const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    // Example: "-2147483648" reaches exactly 0x80000000, the negative limit, and is accepted.
    uint64_t v = 0;
    for (; i < n; ++i) {
        const ushort c = text.at(i).unicode();
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        v = v * uint64_t(base) + uint64_t(digit);
        // Checking after each digit keeps v at most the limit before the next multiplication, so
        // the 64-bit value cannot overflow.
        if (v > limit)
            return false;
    }
    // Negation is done in unsigned 32-bit arithmetic: "$FFFFFFFF" gives -1, and "-$1" gives bits
    // 0xFFFFFFFF, also -1.
    const uint32_t bits = negative ? uint32_t(0u - uint32_t(v)) : uint32_t(v);
    *value = int32_t(bits);
    return true;
}

int32_t strToIntDef(const QString& text, int32_t fallback)
{
    int32_t v = 0;
    return parseInt32(text, &v) ? v : fallback;
}

bool isDecimalDigits(const QString& text)
{
    // An empty text has no digits and is rejected.
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

} // namespace k7t
