#pragma once
// The 300-byte programming image built from a card, and the image read back from a device.
#include "main/card_record.h"

#include <QDateTime>
#include <cstdint>
#include <functional>

namespace k7t {

constexpr int kImageSize = 300;

// Where the image takes its moment and its two random bytes from. Tests fix both.
struct ImageSources {
    std::function<QDateTime()> now;    // local wall-clock time
    std::function<uint8_t()> random;   // a value 0..254
    static ImageSources system();      // the local clock and the program's generator
};

// Reseeds the program's generator (the programming command seeds it from a high-resolution clock).
void seedImageRandom(uint64_t seed);
// A value 0..254 from the program's generator.
uint8_t nextImageRandom();

// Builds the programming image of card into image (300 bytes) and its CRC into crc.
// Returns 300, or 0 with neither output written when an argument is missing or the
// card's firmwareVersion is not 0.
int buildDeviceImage(const CardRecord* card, uint8_t* image, uint16_t* crc,
                     const ImageSources& sources = ImageSources::system());

// Copies exactly 300 received bytes into readImage; false (nothing copied) otherwise.
bool acceptReadImage(const uint8_t* received, int count, uint8_t* readImage);

} // namespace k7t
