/*
 * Zeroes every byte of a card record in place with memset.
 */
#include "main/card_record.h"

#include <cstring>

namespace k7t {

void clearCard(CardRecord& card)
{
    std::memset(&card, 0, sizeof card);
}

} // namespace k7t
