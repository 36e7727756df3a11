#pragma once
// Two versions of one card side by side: every setting the editor shows in which they differ,
// named and shown as the comparison with a device names and shows them (the device block's
// settings first, then the card's own fields that never go into a device). No widgets.
#include "journal/compare.h"
#include "main/card_record.h"

#include <vector>

namespace k7t::company {

// cardValue holds mine (this laptop's card), deviceValue theirs (the company store's). A side
// that is a deletion shows "удалена" in the row "Карточка" and its last record otherwise.
std::vector<journal::Difference> compareCards(const CardRecord& mine, bool mineDeleted, const CardRecord& theirs,
                                              bool theirsDeleted);

} // namespace k7t::company
