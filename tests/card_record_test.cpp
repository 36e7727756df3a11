/*
 * Checks the fixed byte layout of a card record, the rule for when a slot counts as empty, the
 * Windows-1251 text fields of fixed width, and conversion between QDateTime and OLE Automation day
 * numbers counted from 30 December 1899. Each test builds a zeroed CardRecord, sets fields or raw
 * bytes, and compares what the helper functions read back or write.
 */
#include "main/card_record.h"
#include "main/ole_date.h"
#include "main/text1251.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

using namespace k7t;

TEST(CardRecord, ZeroRecordIsEmptyWithNoCodeAndNoNumber)
{
    CardRecord c{};
    EXPECT_TRUE(isEmptySlot(c));
    EXPECT_EQ(c.deviceCode, 0);
    EXPECT_EQ(getText(c.cardNumber), QString());
}

TEST(CardRecord, EmptySlotThreshold)
{
    // Emptiness depends only on changedAt. Values below 0.001, negatives and NaN are empty, while
    // 0.001 and above, infinity included, hold a card.
    struct Case { double changedAt; bool empty; };
    const Case cases[] = {
        {0.0, true}, {0.000999, true}, {-5.0, true}, {std::numeric_limits<double>::quiet_NaN(), true},
        {0.001, false}, {46005.5, false}, {std::numeric_limits<double>::infinity(), false},
    };
    for (const auto& tc : cases) {
        CardRecord c{};
        c.changedAt = tc.changedAt;
        EXPECT_EQ(isEmptySlot(c), tc.empty) << tc.changedAt;
    }
}

TEST(CardRecord, FieldsLandAtTheirFileOffsets)
{
    CardRecord c{};
    c.deviceCode = 0x01020304;
    c.progId = 0xBEEF;
    c.changedAt = 1.0;
    c.firmwareVersion = 7;
    // deviceCode occupies bytes 18 to 21 with the least significant byte first, so 0x01020304 puts
    // 0x04 at byte 18 and 0x01 at byte 21. progId starts at 726 the same way, and firmwareVersion
    // is the single byte at 791.
    const auto* b = cardBytes(c);
    EXPECT_EQ(b[18], 0x04);
    EXPECT_EQ(b[21], 0x01);
    EXPECT_EQ(b[726], 0xEF);
    EXPECT_EQ(b[727], 0xBE);
    double d;
    // memcpy reads the eight-byte double at offset 710 whatever its alignment in the buffer.
    std::memcpy(&d, b + 710, 8);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(b[791], 7);
}

TEST(CardText, CyrillicAtExactMaximumFillsFieldAndKeepsTerminator)
{
    CardRecord c{};
    // Filling the field with 0x55 first proves that setText writes the terminator at index 10
    // itself instead of relying on zeroed memory. Ten letters fill the field up to that
    // terminator.
    std::memset(c.cardNumber, 0x55, sizeof c.cardNumber);
    setText(c.cardNumber, QStringLiteral("АБВГДЕЁЖЗИ"));
    EXPECT_EQ(uint8_t(c.cardNumber[0]), 0xC0);
    EXPECT_EQ(uint8_t(c.cardNumber[6]), 0xA8); // Ё
    EXPECT_EQ(uint8_t(c.cardNumber[9]), 0xC8);
    EXPECT_EQ(c.cardNumber[10], 0);
    EXPECT_EQ(getText(c.cardNumber), QStringLiteral("АБВГДЕЁЖЗИ"));
}

TEST(CardText, LongerTextIsCutAndTailIsZero)
{
    CardRecord c{};
    // pin1 is five bytes wide. Six digits are cut to four plus a terminator, and a later shorter
    // text zeroes the rest, so no old 'x' or digit survives.
    std::memset(c.pin1, 'x', sizeof c.pin1);
    setText(c.pin1, QStringLiteral("123456"));
    EXPECT_EQ(QByteArray(c.pin1, 5), QByteArray("1234\0", 5));
    setText(c.pin1, QStringLiteral("1"));
    EXPECT_EQ(QByteArray(c.pin1, 5), QByteArray("1\0\0\0\0", 5));
}

TEST(CardText, ForeignBytesReadWithoutCrash)
{
    // No terminator: reads up to the width. 0x98 has no character. High bytes are Cyrillic.
    const char noTerminator[5] = {'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(readTextField(noTerminator, 5), QStringLiteral("abcde"));
    const char odd[4] = {char(0x98), char(0xFF), char(0xB9), 0};
    EXPECT_EQ(readTextField(odd, 4), QString(QChar(0xFFFD)) + QStringLiteral("я№"));
    const char afterZero[4] = {'a', 0, 'b', 'c'};
    // Reading stops at the first zero byte, even when more text follows it.
    EXPECT_EQ(readTextField(afterZero, 4), QStringLiteral("a"));
}

TEST(CardText, EncodableCharacters)
{
    EXPECT_TRUE(cp1251CanEncode(QStringLiteral("Привет, мир! №5 «»")));
    EXPECT_FALSE(cp1251CanEncode(QStringLiteral("日本")));
    // NUL and the replacement character are both reported as not encodable. toCp1251 writes '?' in
    // place of each character outside the code page.
    EXPECT_FALSE(cp1251CanEncode(QChar(0)));
    EXPECT_FALSE(cp1251CanEncode(QChar(0xFFFD)));
    EXPECT_EQ(toCp1251(QStringLiteral("Ж日")), QByteArray("\xC6?"));
}

TEST(OleDate, KnownMomentsBothWays)
{
    struct Case { QDateTime when; double ole; };
    // The value -1.25 maps to 29 December 06:00, not 28 December 18:00. For negative days the
    // fraction is a time of day added after the whole-day part.
    const Case cases[] = {
        {QDateTime(QDate(1899, 12, 30), QTime(0, 0)), 0.0},
        {QDateTime(QDate(1900, 1, 1), QTime(12, 0)), 2.5},
        {QDateTime(QDate(2026, 12, 14), QTime(0, 0)), 46370.0},
        {QDateTime(QDate(2026, 12, 14), QTime(18, 0)), 46370.75},
        {QDateTime(QDate(1899, 12, 29), QTime(6, 0)), -1.25},
    };
    for (const auto& tc : cases) {
        EXPECT_DOUBLE_EQ(toOleDate(tc.when), tc.ole) << tc.when.toString().toStdString();
        EXPECT_EQ(fromOleDate(tc.ole), tc.when) << tc.ole;
    }
    const QDateTime withSeconds(QDate(2026, 12, 15), QTime(13, 45, 1));
    // A time with whole seconds must survive the round trip through a binary fraction of a day.
    EXPECT_EQ(fromOleDate(toOleDate(withSeconds)), withSeconds);
    // NaN and values far beyond any date give an invalid QDateTime.
    EXPECT_FALSE(fromOleDate(std::nan("")).isValid());
    EXPECT_FALSE(fromOleDate(1e300).isValid());
}
