/*
 * Decides which cards a device's configuration block belongs to and lists where a card and the
 * block differ. findCards reads the block's card number and matches it against the lent card
 * table, preferring the selected slot. compareWithCard first compares each setting by the text it
 * shows, marking which bits of each byte the setting holds. It then compares only the bits of each
 * byte that no setting holds.
 */
#include "journal/compare.h"

#include "main/text1251.h"
#include "read_frm/read_image.h"

#include <array>

namespace k7t::journal {
namespace {

// Bytes of the block that the device fills or that carry the programming's own marks.
bool leftOutByDesign(int offset)
{
    return offset <= 10 || (offset >= 12 && offset <= 17) || offset >= 296;
}

QString hexByte(unsigned value)
{
    // Two upper-case hex digits, zero-padded: 10 gives "0x0A" and 255 gives "0xFF".
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

} // namespace

CardMatch findCards(const uint8_t* block, const CardSet& cards)
{
    CardMatch match;
    if (!block)
        return match;
    const CardRecord b = cardFromReadImage(block);
    match.cardNumber = readImageCardNumber(b);
    // The number is filled in before the table check, so a caller can still name it when no card
    // can match.
    if (!cards.table)
        return match;
    auto holds = [&](int slot) {
        const CardRecord& c = cards.table[slot];
        return !isEmptySlot(c) && getText(c.cardNumber) == match.cardNumber;
    };
    // A selected slot that holds the number wins alone; otherwise every non-empty slot holding it
    // is listed, in slot order.
    const int selected = cards.selectedSlot ? cards.selectedSlot() : -1;
    if (selected >= 0 && selected < cards.count && holds(selected)) {
        match.slots.push_back(selected);
        match.selected = true;
        return match;
    }
    for (int slot = 0; slot < cards.count; ++slot)
        if (holds(slot))
            match.slots.push_back(slot);
    return match;
}

QString maskedSecret(const QString& value)
{
    return value.isEmpty() ? QString() : QStringLiteral("••••••");
}

std::vector<Difference> compareWithCard(const CardRecord& card, const uint8_t* block)
{
    std::vector<Difference> out;
    if (!block)
        return out;
    const CardRecord device = cardFromReadImage(block);
    // Which bits of each byte a setting holds; a text owns its whole field.
    std::array<uint8_t, kConfigBlockSize> owned{};
    int count = 0;
    const BlockSetting* settings = blockSettings(&count);
    for (int i = 0; i < count; ++i) {
        const BlockSetting& s = settings[i];
        for (int k = 0; k < s.width; ++k)
            owned[std::size_t(s.offset + k)] |= (s.kind == SettingKind::Entry || s.kind == SettingKind::Flag) ? s.mask : 0xFF;
        const QString inCard = settingText(s, card);
        const QString inDevice = settingText(s, device);
        if (inCard != inDevice)
            out.push_back({QString::fromUtf8(s.name), inCard, inDevice, s.kind == SettingKind::Secret});
    }
    const uint8_t* c = cardBytes(card);
    const uint8_t* d = cardBytes(device);
    for (int offset = 0; offset < int(kConfigBlockSize); ++offset) {
        const uint8_t spare = uint8_t(~owned[std::size_t(offset)]);
        // Only spare bits are compared: card 0x03 and device 0x01 under spare 0xFE give "Байт 20"
        // with 0x02 against 0x00.
        if (leftOutByDesign(offset) || !spare || (c[offset] & spare) == (d[offset] & spare))
            continue;
        out.push_back({QStringLiteral("Байт %1").arg(offset), hexByte(c[offset] & spare), hexByte(d[offset] & spare), false});
    }
    return out;
}

} // namespace k7t::journal
