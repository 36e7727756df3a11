#pragma once
// What the read-data window shows of a configuration block read back from a device,
// decoded without any widget: the header fields the device returns and the texts.
#include "main/card_record.h"

#include <QString>
#include <cstdint>

namespace k7t {

// The block as a card record: bytes 0..299 copied from image (kConfigBlockSize bytes),
// every later byte zero. A missing image gives an all-zero record.
CardRecord cardFromReadImage(const uint8_t* image);

// The card number the image header carries (bytes 0..10, up to the first zero byte).
QString readImageCardNumber(const CardRecord& block);
// The programming time stamp of bytes 12..17 as "d.m.y h:m:s" without leading zeros,
// the year counted from 2000: "14.12.26 13:5:9".
QString readImageTimeText(const CardRecord& block);
// deviceCode as an unsigned decimal number.
QString readImageDeviceCode(const CardRecord& block);

// A programming identifier as exactly four upper-case hexadecimal digits: 0x0A3F -> "0A3F".
QString progIdText(uint16_t id);

// The entry a one-byte selector code stands for in a list of count entries,
// or -1 (no selection) for a code beyond the list.
inline int selectorEntry(unsigned code, int count) { return code < unsigned(count) ? int(code) : -1; }

} // namespace k7t
