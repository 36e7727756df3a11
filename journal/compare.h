#pragma once
// A device's configuration block compared with a card: which card it belongs to, and every
// setting in which the two differ, as the card editor names and shows it. No widgets.
#include "main/card_record.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace k7t::journal {

// The cards the comparison may choose from, as the main window lends them.
struct CardSet {
    const CardRecord* table = nullptr;
    int count = 0;
    std::function<int()> selectedSlot; // the slot selected in the main window, -1 for none
};

// The cards a block's card number (bytes 0..10) points to. The card selected in the main
// window when its cardNumber is that number; otherwise every card with that number (none,
// one, or several for the installer to choose from). Empty slots never count.
struct CardMatch {
    QString cardNumber;    // the block's card number
    std::vector<int> slots;
    bool selected = false; // slots holds the selected card alone
};
CardMatch findCards(const uint8_t* block, const CardSet& cards);

// One setting that differs, or a byte of the block that is no setting and differs.
struct Difference {
    QString name;
    QString cardValue;
    QString deviceValue;
    bool secret = false; // a PIN code or password: shown masked unless asked for
};

// What a secret shows while masked: the same for every length, so nothing of it is told.
QString maskedSecret(const QString& value);

// Every difference between the settings of card and the 300-byte block read from a device,
// in the editor's order. Left out by design: the card number area (bytes 0..10), the date
// and time (12..17), the two random bytes (296, 297) and the CRC (298, 299). Texts count up
// to their terminator, as the editor shows them; bits and bytes that no setting holds are
// compared too and named by their byte ("Байт 11").
std::vector<Difference> compareWithCard(const CardRecord& card, const uint8_t* block);

} // namespace k7t::journal
