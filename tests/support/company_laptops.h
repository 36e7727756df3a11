#pragma once
// Laptops for the company store's tests: each a data folder of its own with a card database, a
// card table on it and a company store, as the program has them, without windows.
#include "company/company.h"
#include "company/file_cards.h"

#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <vector>

namespace k7t::test {

// Short timings, so that tests need not wait for the program's minute.
company::EngineOptions fastOptions();

class Laptop {
public:
    explicit Laptop(const QString& uri, bool startNow = true);
    // A laptop on an existing folder (the program started again there).
    Laptop(const QString& uri, const QString& folder);
    ~Laptop();

    void start();
    void stop();
    // Ends the store and starts a new one on the same folder, as a restarted program does.
    void restart();

    // The installer saves or deletes the card of slot: written to the file, then told to the store.
    void save(int slot, const CardRecord& card);
    void remove(int slot);

    QString folder() const { return m_folder; }
    company::FileCards& cards() { return *m_cards; }
    company::CompanyStore& store() { return *m_store; }
    // The slot holding a live card with this device code, -1 none.
    int slotOfCode(int code) const;
    // Every live card, as bytes, sorted.
    QList<QByteArray> liveRecords() const;

    QString uri;

private:
    void make();
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_folder;
    std::unique_ptr<company::FileCards> m_cards;
    std::unique_ptr<company::CompanyStore> m_store;
};

// Runs the event loop until every laptop's store is idle with nothing left to do, asking each
// for rounds more syncs so that what one sent has reached the others. False on time-out.
bool settle(const std::vector<Laptop*>& laptops, int rounds = 2, int timeoutMs = 60000);
// Runs the event loop until done() or the time-out.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000);

QByteArray recordBytes(const CardRecord& card);

} // namespace k7t::test
