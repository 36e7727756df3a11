/*
 * Lets the company store read and replace cards in the main window's card database. storeCards
 * writes a batch into the slots and saves the whole database, then either undoes the batch on a
 * failed save or refreshes the rows shown.
 */
#include "main/company_cards.h"

#include "main/main.h"

#include <vector>

namespace k7t {

const CardRecord& WindowCards::card(int slot) const
{
    return m_form->cards.slot(slot);
}

bool WindowCards::isEditing(int slot) const
{
    // The editor holds the installer's input, and a run reads the current card from its thread.
    return slot == m_form->currentSlot && (m_form->editMode || m_form->linkBusy());
}

bool WindowCards::storeCards(const QVector<QPair<int, CardRecord>>& cards, QString* reason)
{
    std::vector<QPair<int, CardRecord>> old;
    for (const auto& [slot, card] : cards) {
        old.emplace_back(slot, m_form->cards.slot(slot));
        m_form->cards.slot(slot) = card;
    }
    if (!m_form->cards.saveQuietly(reason)) {
        // Restored in reverse, so a slot listed twice ends with the value it had before the batch.
        for (auto it = old.rbegin(); it != old.rend(); ++it)
            m_form->cards.slot(it->first) = it->second;
        return false;
    }
    for (const auto& [slot, card] : cards) {
        Q_UNUSED(card);
        m_form->RefreshCardRow(slot);
        // The card view is redrawn only outside edit mode, so the installer's input is not
        // overwritten.
        if (slot == m_form->currentSlot && !m_form->editMode)
            m_form->showCard(m_form->cards.slot(slot));
    }
    return true;
}

} // namespace k7t
