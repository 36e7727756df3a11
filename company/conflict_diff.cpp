/*
 * Builds the list of differences between two versions of a card. A deletion on one side adds one
 * row first. Then come the device block's differences from journal::compareWithCard, then each of
 * the card's own text fields that differ, read from the raw record at its offset.
 */
#include "company/conflict_diff.h"

#include "main/text1251.h"

#include <cstddef>

namespace k7t::company {
namespace {

struct CardField {
    const char* name;
    std::size_t offset;
    std::size_t size;
    // The PUK code fields are passed on marked secret in their difference rows.
    bool secret;
};

// The card's fields beyond the device block, in the editor's order, by the editor's names.
const CardField kCardFields[] = {
    {"Номер карточки", offsetof(CardRecord, cardNumber), sizeof(CardRecord::cardNumber), false},
    {"Объект", offsetof(CardRecord, objectName), sizeof(CardRecord::objectName), false},
    {"Адрес", offsetof(CardRecord, objectAddress), sizeof(CardRecord::objectAddress), false},
    {"Примечание", offsetof(CardRecord, remark), sizeof(CardRecord::remark), false},
    {"PUK-код SIM карты 1", offsetof(CardRecord, puk1), sizeof(CardRecord::puk1), true},
    {"Номер телефона SIM карты 1", offsetof(CardRecord, simPhone1), sizeof(CardRecord::simPhone1), false},
    {"ID SIM карты 1", offsetof(CardRecord, simId1), sizeof(CardRecord::simId1), false},
    {"PUK-код SIM карты 2", offsetof(CardRecord, puk2), sizeof(CardRecord::puk2), true},
    {"Номер телефона SIM карты 2", offsetof(CardRecord, simPhone2), sizeof(CardRecord::simPhone2), false},
    {"ID SIM карты 2", offsetof(CardRecord, simId2), sizeof(CardRecord::simId2), false},
};

QString fieldText(const CardRecord& card, const CardField& f)
{
    // The field is read straight from the record's bytes at its offset, with its size as the
    // bound.
    return readTextField(reinterpret_cast<const char*>(cardBytes(card)) + f.offset, f.size);
}

} // namespace

std::vector<journal::Difference> compareCards(const CardRecord& mine, bool mineDeleted, const CardRecord& theirs,
                                              bool theirsDeleted)
{
    std::vector<journal::Difference> out;
    // For example, mine deleted and theirs live gives the row Карточка: удалена | есть; both
    // deleted or both live add no such row.
    if (mineDeleted != theirsDeleted) {
        const QString gone = QStringLiteral("удалена");
        const QString kept = QStringLiteral("есть");
        out.push_back({QStringLiteral("Карточка"), mineDeleted ? gone : kept, theirsDeleted ? gone : kept, false});
    }
    // A side deleted here holds nothing to compare: the other side's settings are what is at stake.
    if (mineDeleted && isEmptySlot(mine))
        return out;
    std::vector<journal::Difference> block = journal::compareWithCard(mine, cardBytes(theirs));
    out.insert(out.end(), block.begin(), block.end());
    for (const CardField& f : kCardFields) {
        const QString a = fieldText(mine, f);
        const QString b = fieldText(theirs, f);
        if (a != b)
            out.push_back({QString::fromUtf8(f.name), a, b, f.secret});
    }
    return out;
}

} // namespace k7t::company
