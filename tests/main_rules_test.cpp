// Rules of the card editor that need no window: the integer parse, the card template,
// the list's date-time text and the buzzer profile descriptions.
#include "main/editor_rules.h"
#include "main/int_parse.h"
#include "main/ole_date.h"
#include "tests/support/test_support.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace k7t;

// Each row goes through both parsers: parseInt32 must report the expected result and write the
// value on success, and strToIntDef must return that value or its default. The prefixes 0x, 0X, x
// and $ mean hexadecimal and may follow a sign, so "-$10" gives -16.
TEST(IntParse, AcceptsDecimalAndHexadecimalWithinThirtyTwoBits)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    // Hexadecimal spans all 32 bits, so "$FFFFFFFF" gives -1. Leading blanks are skipped, but
    // trailing or inner blanks fail, and so does a bare sign or prefix.
    const Case cases[] = {
        {"0", true, 0},
        {"17", true, 17},
        {"  42", true, 42},
        {"-5", true, -5},
        {"+7", true, 7},
        {"0x1F", true, 31},
        {"0X1f", true, 31},
        {"x1F", true, 31},
        {"$1F", true, 31},
        {"-$10", true, -16},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"$FFFFFFFF", true, -1},
        {"2147483648", false, 0},
        {"$100000000", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"0x", false, 0},
        {"$", false, 0},
        {"12 ", false, 0},
        {"1 2", false, 0},
        {"abc", false, 0},
        {"12a", false, 0},
        {"0b101", false, 0},
        {"٣", false, 0}, // a digit of another script is no decimal digit
    };
    for (const Case& c : cases) {
        // 12345 is the expected value of no row, so a parse that reports success without writing
        // would show.
        int32_t v = 12345;
        EXPECT_EQ(parseInt32(QString::fromUtf8(c.text), &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
        EXPECT_EQ(strToIntDef(QString::fromUtf8(c.text), -77), c.ok ? c.value : -77) << c.text;
    }
}

// The template is the card's first 298 bytes with the code, both PINs, both SMS numbers, the SMS
// object name, imageRandom and smsFlags cleared, and loop1Type turned from 0x93 into 0x03. Every
// later byte is zero, and programmedAt reads 0.
TEST(CardTemplate, KeepsOnlyTheDeviceIndependentSettings)
{
    CardRecord card = test::fullCard(1234);
    card.loop1Type = 0x93;
    card.imageRandom[0] = 7;
    card.imageCrc = 0xBEEF;
    card.programmedAt = 46000.5;
    card.firmwareVersion = 3;
    // A byte copy that shows makeCardTemplate leaves its argument alone.
    const CardRecord before = card;

    const CardRecord t = makeCardTemplate(card);
    EXPECT_EQ(std::memcmp(&card, &before, sizeof card), 0) << "the card is not changed";

    CardRecord expected{};
    std::memcpy(&expected, &card, 298);
    expected.deviceCode = 0;
    std::memset(expected.pin1, 0, sizeof expected.pin1);
    std::memset(expected.pin2, 0, sizeof expected.pin2);
    std::memset(expected.smsNumber1, 0, sizeof expected.smsNumber1);
    std::memset(expected.smsNumber2, 0, sizeof expected.smsNumber2);
    std::memset(expected.smsObjectName, 0, sizeof expected.smsObjectName);
    std::memset(expected.imageRandom, 0, sizeof expected.imageRandom);
    expected.smsFlags = 0;
    expected.loop1Type = 0x03;
    EXPECT_EQ(std::memcmp(&t, &expected, sizeof t), 0);
    // The template still counts as an empty slot.
    EXPECT_TRUE(isEmptySlot(t));
    EXPECT_EQ(double(t.programmedAt), 0.0);
}

TEST(ListTexts, DateTimeIsRussianWhateverTheLocale)
{
    // Restored at the end so later tests do not run under the last locale set.
    const QLocale saved;
    const QDate day(2026, 12, 1);
    const double midnight = toOleDate(QDateTime(day, QTime(0, 0)));
    const double morning = toOleDate(QDateTime(day, QTime(10, 20, 30)));
    for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::English, QLocale::UnitedStates),
                                  QLocale(QLocale::Russian, QLocale::Russia)}) {
        QLocale::setDefault(locale);
        EXPECT_EQ(oleDateText(morning), QStringLiteral("01.12.2026 10:20:30")) << locale.name().toStdString();
        EXPECT_EQ(oleDateText(midnight), QStringLiteral("01.12.2026")) << "no time at exactly midnight";
    }
    QLocale::setDefault(saved);
    // NaN and values far out of range, such as 1e300, give empty text.
    EXPECT_EQ(oleDateText(std::numeric_limits<double>::quiet_NaN()), QString());
    EXPECT_EQ(oleDateText(1e300), QString());
}

TEST(BuzzerProfiles, EveryEntryHasItsDescription)
{
    EXPECT_EQ(buzzerProfileText(0), QStringLiteral("Зуммер всегда выключен"));
    EXPECT_TRUE(buzzerProfileText(1).startsWith(QStringLiteral("Включен, пока идет отсчет")));
    EXPECT_TRUE(buzzerProfileText(2).startsWith(QStringLiteral("Кратковременно включается раз в секунду")));
    // Indices outside 0 to 2 give empty text.
    EXPECT_EQ(buzzerProfileText(-1), QString());
    EXPECT_EQ(buzzerProfileText(3), QString());
}
