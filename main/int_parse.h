#pragma once
// Integer text as the editor reads it: leading blanks, an optional sign, then decimal
// digits or hexadecimal digits after "$", "x" or "0x" (either case); nothing may follow,
// and the value must fit 32 bits. Anything else yields the caller's default.
#include <QString>
#include <cstdint>

namespace k7t {

// True and the value when text is an integer by the rule above.
bool parseInt32(const QString& text, int32_t* value);
// The value of text, or fallback when it is not an integer.
int32_t strToIntDef(const QString& text, int32_t fallback);

// True when text is one or more decimal digits and nothing else.
bool isDecimalDigits(const QString& text);

} // namespace k7t
