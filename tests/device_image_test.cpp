/*
 * Checks the link layer's two checksums and the 300-byte device image built from a card record.
 * `crc16` is checked against its known check value and zero residue, and `negSum8` against frames
 * whose bytes then sum to zero. `buildDeviceImage` runs on a fixed clock and random source, so the
 * header, copied body, random pair and trailing CRC can each be compared. `acceptReadImage` must
 * take only a read of exactly 300 bytes.
 */
#include "link/checksums.h"
#include "link/device_image.h"
#include "main/text1251.h"
#include "tests/support/test_support.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace k7t;

namespace {
// The clock always returns `when`; the random source gives `r1` on its first draw and `r2` after
// that. The counter lives in a `shared_ptr` so every copy of the lambda shares one count.
ImageSources fixed(QDateTime when, uint8_t r1 = 7, uint8_t r2 = 9)
{
    auto n = std::make_shared<int>(0);
    return {[when] { return when; }, [n, r1, r2] { return (*n)++ == 0 ? r1 : r2; }};
}
} // namespace

TEST(Checksums, Crc16Kermit)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0x2189 is the CRC-16/KERMIT check value for the nine ASCII digits; a zero or negative length
    // gives 0.
    EXPECT_EQ(crc16(digits, 9), 0x2189);
    EXPECT_EQ(crc16(digits, 0), 0);
    EXPECT_EQ(crc16(digits, -3), 0);
    // Appending the CRC low byte first makes the CRC over the whole buffer 0; the image test
    // relies on the same property.
    uint8_t withCrc[11];
    std::memcpy(withCrc, digits, 9);
    withCrc[9] = 0x89;
    withCrc[10] = 0x21;
    EXPECT_EQ(crc16(withCrc, 11), 0);
}

TEST(Checksums, NegSum8AndHexText)
{
    const uint8_t end[] = {0x3A, 0x00};
    // The check byte negates the byte sum: 0x3A + 0x00 = 0x3A, and 0x100 − 0x3A = 0xC6.
    EXPECT_EQ(negSum8(end, 2), 0xC6);
    EXPECT_EQ(negSum8(end, 0), 0);
    const uint8_t frame[] = {0x3A, 0x03, 0x02, 0x0A, 0x00};
    EXPECT_EQ(uint8_t(negSum8(frame, 5) + 0x3A + 0x03 + 0x02 + 0x0A), 0);
    const uint8_t colonSpace[] = {0x3A, 0x20};
    EXPECT_EQ(hexText(colonSpace, 2), QStringLiteral("3A 20 "));
    EXPECT_EQ(hexText(colonSpace, 0), QString());
    const uint8_t high[] = {0x00, 0xff, 0xa5};
    EXPECT_EQ(hexText(high, 3), QStringLiteral("00 FF A5 "));
}

TEST(DeviceImage, HeaderDateRandomAndCrc)
{
    struct Case { QDateTime when; uint8_t expected[6]; };
    const Case cases[] = {
        {QDateTime(QDate(2026, 12, 14), QTime(13, 5, 9)), {14, 12, 26, 13, 5, 9}},
        {QDateTime(QDate(2000, 1, 1), QTime(0, 0, 0)), {1, 1, 0, 0, 0, 0}},
        {QDateTime(QDate(2256, 3, 31), QTime(23, 59, 59)), {31, 3, 0, 23, 59, 59}},
    };
    const CardRecord card = test::fullCard(1234);
    for (const auto& tc : cases) {
        uint8_t image[300];
        uint16_t crc = 0;
        ASSERT_EQ(buildDeviceImage(&card, image, &crc, fixed(tc.when)), 300);
        // Bytes 12 to 17 are day, month, the year counted from 2000 in one byte, hour, minute and
        // second, so 2256 gives 256, which wraps to 0.
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(image + 12), 6), QByteArray(reinterpret_cast<const char*>(tc.expected), 6));
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(image), 11), QByteArray(card.cardNumber, 10) + QByteArray(1, 0));
        EXPECT_EQ(image[11], 0);
        // Bytes 18 to 295 come unchanged from the card's bytes at the same offsets; 296 and 297
        // are the first and second random draws.
        EXPECT_EQ(std::memcmp(image + 18, cardBytes(card) + 18, 278), 0);
        EXPECT_EQ(image[296], 7);
        EXPECT_EQ(image[297], 9);
        EXPECT_EQ(crc, uint16_t(image[298] | image[299] << 8));
        EXPECT_EQ(crc, crc16(image, 298));
        EXPECT_EQ(crc16(image, 300), 0);
    }
}

TEST(DeviceImage, CardNumberBoundedCopy)
{
    CardRecord card{};
    uint8_t image[300];
    uint16_t crc;
    ASSERT_EQ(buildDeviceImage(&card, image, &crc, fixed(QDateTime::currentDateTime())), 300);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(image[i], 0) << i;
    // A foreign card number without terminator still stops at 11 bytes.
    std::memset(card.cardNumber, 'Z', sizeof card.cardNumber);
    ASSERT_EQ(buildDeviceImage(&card, image, &crc, fixed(QDateTime::currentDateTime())), 300);
    // Only eleven card-number bytes are copied even when the field holds no terminator, and byte
    // 11 is still 0.
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(image), 12), QByteArray("ZZZZZZZZZZZ") + QByteArray(1, 0));
}

TEST(DeviceImage, SystemRandomNeverGives255)
{
    seedImageRandom(42);
    int seen[256] = {};
    for (int i = 0; i < 20000; ++i)
        ++seen[nextImageRandom()];
    // With seed 42, 20000 draws hit both 0 and 254 but never 255.
    EXPECT_EQ(seen[255], 0);
    EXPECT_GT(seen[254], 0);
    EXPECT_GT(seen[0], 0);
}

TEST(DeviceImage, RefusesForeignFirmwareAndMissingArguments)
{
    CardRecord card = test::fullCard(5);
    card.firmwareVersion = 1;
    uint8_t image[300];
    std::memset(image, 0xAB, sizeof image);
    uint16_t crc = 0x5555;
    // Firmware version 1 is refused with 0 before anything is written, so the image and CRC keep
    // their 0xAB and 0x5555 fill.
    EXPECT_EQ(buildDeviceImage(&card, image, &crc), 0);
    EXPECT_EQ(image[0], 0xAB);
    EXPECT_EQ(image[299], 0xAB);
    EXPECT_EQ(crc, 0x5555);
    card.firmwareVersion = 0;
    EXPECT_EQ(buildDeviceImage(nullptr, image, &crc), 0);
    EXPECT_EQ(buildDeviceImage(&card, nullptr, &crc), 0);
    EXPECT_EQ(buildDeviceImage(&card, image, nullptr), 0);
    EXPECT_EQ(image[0], 0xAB);
}

TEST(DeviceImage, AcceptReadImageOnlyExactly300Bytes)
{
    uint8_t received[301];
    for (int i = 0; i < 301; ++i)
        received[i] = uint8_t(i);
    for (int count : {0, 299, 301}) {
        uint8_t readImage[300] = {};
        EXPECT_FALSE(acceptReadImage(received, count, readImage)) << count;
        EXPECT_EQ(readImage[5], 0);
    }
    uint8_t readImage[300] = {};
    EXPECT_TRUE(acceptReadImage(received, 300, readImage));
    EXPECT_EQ(std::memcmp(readImage, received, 300), 0);
    EXPECT_FALSE(acceptReadImage(nullptr, 300, readImage));
    EXPECT_FALSE(acceptReadImage(received, 300, nullptr));
}
