#pragma once
// A laptop's card table in a folder of its own (ProgInfo_10.K7T there), as the company store
// sees it: what the tests, the simulation of a company and the benchmarks use in place of the
// main window, with the same whole-file atomic writes.
#include "company/company.h"

#include <QString>
#include <vector>

namespace k7t::company {

class FileCards : public LocalCards {
public:
    // Loads folder's card database when there is one.
    explicit FileCards(const QString& folder);

    const CardRecord& card(int slot) const override { return m_table[std::size_t(slot)]; }
    bool isEditing(int slot) const override { return slot == editing; }
    bool storeCards(const QVector<QPair<int, CardRecord>>& cards, QString* reason) override;

    // The installer's save or delete of one slot, written to the file (an empty record deletes).
    bool put(int slot, const CardRecord& card, QString* reason = nullptr);
    // Reads the file again (what a restarted program would see).
    bool reload();
    QString path() const { return m_path; }
    int liveCards() const;

    int editing = -1; // the slot the installer edits, -1 none
    bool inMemoryOnly = false; // the file is not written (a simulation of many laptops)

private:
    bool write(QString* reason);

    QString m_path;
    std::vector<CardRecord> m_table;
    CardRecord m_template{};
};

} // namespace k7t::company
