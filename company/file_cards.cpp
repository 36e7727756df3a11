/*
 * Holds a laptop's whole card table plus one template record in memory and mirrors them to one
 * database file. Every change goes through storeCards, which rewrites the whole file atomically
 * and puts the memory back as it was when the write fails.
 */
#include "company/file_cards.h"

#include "main/atomic_file.h"
#include "main/card_store.h"

#include <QDir>
#include <QFileInfo>

namespace k7t::company {

FileCards::FileCards(const QString& folder)
    : m_path(QDir(folder).filePath(QString::fromLatin1(kCardDatabaseFile)))
    , m_table(std::size_t(kCardSlots))
{
    reload();
}

bool FileCards::reload()
{
    // Loads into a fresh table, so a missing file leaves the current one untouched; a load that
    // reports failure still replaces it.
    std::vector<CardRecord> table(static_cast<std::size_t>(kCardSlots));
    CardRecord tmpl{};
    if (!QFileInfo(m_path).isFile())
        return false;
    const bool ok = loadCardDatabase(m_path, table.data(), kCardSlots, &tmpl);
    m_table = std::move(table);
    m_template = tmpl;
    return ok;
}

bool FileCards::write(QString* reason)
{
    if (inMemoryOnly)
        return true;
    return atomicWriteFile(m_path,
                           {{m_table.data(), m_table.size() * sizeof(CardRecord)}, {&m_template, sizeof m_template}},
                           reason);
}

bool FileCards::storeCards(const QVector<QPair<int, CardRecord>>& cards, QString* reason)
{
    std::vector<QPair<int, CardRecord>> old;
    for (const auto& [slot, card] : cards) {
        old.emplace_back(slot, m_table[std::size_t(slot)]);
        m_table[std::size_t(slot)] = card;
    }
    if (write(reason))
        return true;
    // Restoring in reverse order means a slot listed twice gets back its value from before the
    // first change.
    for (auto it = old.rbegin(); it != old.rend(); ++it)
        m_table[std::size_t(it->first)] = it->second;
    return false;
}

bool FileCards::put(int slot, const CardRecord& card, QString* reason)
{
    return storeCards({qMakePair(slot, card)}, reason);
}

int FileCards::liveCards() const
{
    int n = 0;
    for (const CardRecord& c : m_table)
        n += isEmptySlot(c) ? 0 : 1;
    return n;
}

} // namespace k7t::company
