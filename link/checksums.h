#pragma once
// Checksums of both device protocols, and the byte text of the exchange logs.
#include <QString>
#include <cstdint>

namespace k7t {

// CRC-16/KERMIT (reflected 0x8408, initial 0, no final XOR). A count <= 0 gives 0.
uint16_t crc16(const uint8_t* data, int count);
// The check byte that makes the bytes plus it sum to 0 modulo 256. A count <= 0 gives 0.
uint8_t negSum8(const uint8_t* data, int count);
// Two upper-case hex digits and a space per byte: {0x3A, 0x20} -> "3A 20 ".
QString hexText(const uint8_t* data, int count);

} // namespace k7t
