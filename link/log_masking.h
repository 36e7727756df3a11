#pragma once
// Secrets never reach the exchange log: in a logged frame the bytes that carry the PIN
// codes or the GSM passwords (known by their image offset), every byte past the 300-byte
// block, and the check byte of a frame that holds any of them are shown as "**".
#include <QString>
#include <cstdint>

namespace k7t {

// True for image offsets inside pin1, pin2, gsmPassword1 or gsmPassword2.
bool isSecretImageOffset(int offset);

// The hexText of bytes that hold frames (0x3A, length n, n image bytes, check byte) one after
// the other, the first frame's data starting at imageOffset, wherever that run of frames starts
// in the bytes (a device may send junk before it, or junk without 0x3A after it). Secret bytes,
// data bytes at image offset 300 and beyond, and the check bytes of their frames show as "** ". When no such run can be found, no byte is shown, only their number.
QString maskedFrameText(const uint8_t* bytes, int count, int imageOffset);

} // namespace k7t
