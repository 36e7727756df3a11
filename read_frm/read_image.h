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

// ---------------------------------------------------------------------------- settings

// How the card editor shows a setting of the block.
enum class SettingKind {
    Text,   // a text box: the field's text up to its terminator
    Number, // a text box with a decimal number
    Secret, // a text box with a PIN code or password, masked unless the installer asks
    Entry,  // a drop-down list: the entry the masked bits stand for
    Flag,   // a check box: on when the masked bits are set
};

// One setting of the configuration block as the card editor binds it: the control's
// objectName (the same in the editor and in the read-data window), the name its label shows,
// and where it lives in the block.
struct BlockSetting {
    const char* control;
    const char* name;        // UTF-8
    SettingKind kind;
    int offset;              // first byte in the block
    int width;               // bytes of a text or number; 1 for Entry and Flag
    uint8_t mask;            // Entry and Flag: the bits of the byte that count
    const char* const* entries; // Entry: the list's entries (UTF-8), entryCount of them
    int entryCount;
};

// Every setting of the block, in the order the editor shows them.
const BlockSetting* blockSettings(int* count);

// The setting's value as a number: the entry index for Entry (the masked bits shifted down),
// 1 or 0 for Flag, the unsigned value for Number; 0 for texts.
unsigned settingCode(const BlockSetting& s, const CardRecord& block);
// The setting as the editor shows it: the text, the decimal number, the list entry ("Неизвестный
// код: N" for a code beyond the list), "вкл." or "выкл." for a check box. Secrets unmasked.
QString settingText(const BlockSetting& s, const CardRecord& block);
// The text shown for a code that has no entry in a list.
QString unknownEntryText(unsigned code);

} // namespace k7t
