/*
 * Builds the 300-byte programming image from a card's bytes, stamping the card number, the local
 * time and two random bytes before closing it with its CRC; the random bytes come from one shared
 * generator unless the caller injects a source.
 */
#include "link/device_image.h"

#include "link/checksums.h"

#include <QMutex>
#include <QMutexLocker>
#include <cstring>
#include <random>

namespace k7t {
namespace {

// Shared by every caller, so draws are serialized by the lock; until seeded, it starts from a
// fixed seed so runs repeat.
struct ImageRandom {
    QMutex lock;
    std::mt19937 engine{0x4B37u};
};

ImageRandom& imageRandom()
{
    static ImageRandom r;
    return r;
}

} // namespace

void seedImageRandom(uint64_t seed)
{
    auto& r = imageRandom();
    QMutexLocker guard(&r.lock);
    // Both 32-bit halves feed the seed, so seeds differing only in the high half give different
    // sequences.
    std::seed_seq seq{uint32_t(seed), uint32_t(seed >> 32)};
    r.engine.seed(seq);
}

uint8_t nextImageRandom()
{
    auto& r = imageRandom();
    QMutexLocker guard(&r.lock);
    std::uniform_int_distribution<int> range(0, 254);
    return uint8_t(range(r.engine));
}

ImageSources ImageSources::system()
{
    return {[] { return QDateTime::currentDateTime(); }, [] { return nextImageRandom(); }};
}

int buildDeviceImage(const CardRecord* card, uint8_t* image, uint16_t* crc, const ImageSources& sources)
{
    if (!card || !image || !crc || card->firmwareVersion != 0)
        return 0;
    std::memcpy(image, cardBytes(*card), kImageSize);

    // Bounded copy of the card number: up to the first zero byte, zero-filled to 11 bytes.
    std::memset(image, 0, 11);
    const std::size_t len = strnlen(card->cardNumber, sizeof card->cardNumber);
    std::memcpy(image, card->cardNumber, len);

    const QDateTime now = (sources.now ? sources.now() : QDateTime::currentDateTime()).toLocalTime();
    const QDate d = now.date();
    const QTime t = now.time();
    image[12] = uint8_t(d.day());
    image[13] = uint8_t(d.month());
    // Year kept modulo 256: 2000 gives 2048 % 256 = 0.
    image[14] = uint8_t((d.year() + 48) % 256);
    image[15] = uint8_t(t.hour());
    image[16] = uint8_t(t.minute());
    image[17] = uint8_t(t.second());

    // The % 255 holds an injected source to 0..254 too: 255 becomes 0.
    image[296] = sources.random ? uint8_t(sources.random() % 255) : nextImageRandom();
    image[297] = sources.random ? uint8_t(sources.random() % 255) : nextImageRandom();

    // CRC over bytes 0..297, stored low byte first: 0x1234 goes out as 34 12.
    const uint16_t sum = crc16(image, 298);
    image[298] = uint8_t(sum & 0xFF);
    image[299] = uint8_t(sum >> 8);
    *crc = sum;
    return kImageSize;
}

bool acceptReadImage(const uint8_t* received, int count, uint8_t* readImage)
{
    if (!received || !readImage || count != kImageSize)
        return false;
    std::memcpy(readImage, received, kImageSize);
    return true;
}

} // namespace k7t
