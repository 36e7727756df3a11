/*
 * Test laptops for the company store, each a card table and a company store on one data folder,
 * plus helpers that pump the Qt event loop until stores go idle. A Laptop builds its table first
 * and then a store that holds a raw pointer to it, so the two are always made and dropped as a
 * pair. save writes the file before the store is told. settle then drives syncs across several
 * laptops until they agree or time out.
 */
#include "tests/support/company_laptops.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>

namespace k7t::test {

company::EngineOptions fastOptions()
{
    company::EngineOptions o;
    // Short period, retry and connect time-out keep a full sync cycle within a test's waiting
    // time.
    o.periodMs = 2000;
    o.retryMs = 100;
    o.connectTimeoutS = 2;
    return o;
}

// m_dir is declared before m_folder, so the folder can be taken from the new temporary directory.
// On destruction the store and table go before the directory is removed.
Laptop::Laptop(const QString& u, bool startNow)
    : uri(u)
    , m_dir(new QTemporaryDir)
    , m_folder(m_dir->path())
{
    make();
    if (startNow)
        start();
}

// No temporary directory here, so the folder outlives this laptop and a later Laptop can reopen
// it.
Laptop::Laptop(const QString& u, const QString& folder)
    : uri(u)
    , m_folder(folder)
{
    make();
    start();
}

Laptop::~Laptop() = default;

void Laptop::make()
{
    m_cards = std::make_unique<company::FileCards>(m_folder);
    // The store keeps a raw pointer to m_cards, so m_cards must outlive it.
    m_store = std::make_unique<company::CompanyStore>(m_cards.get(), m_folder);
}

void Laptop::start()
{
    m_store->start(uri, fastOptions());
}

void Laptop::stop()
{
    m_store->stop();
}

void Laptop::restart()
{
    // The store is dropped before the table it points into, then both are rebuilt from what is on
    // disk.
    m_store.reset();
    m_cards.reset();
    make();
    start();
}

void Laptop::save(int slot, const CardRecord& card)
{
    // The file is written before the store hears of the change, as the installer does.
    m_cards->put(slot, card);
    m_store->cardChanged(slot);
}

void Laptop::remove(int slot)
{
    // Deleting is saving a default-constructed record through the same path, so the store is told
    // in the same way.
    save(slot, CardRecord{});
}

int Laptop::slotOfCode(int code) const
{
    // Linear scan of all 9000 slots; the lowest matching slot wins.
    for (int s = 0; s < 9000; ++s)
        if (!isEmptySlot(m_cards->card(s)) && m_cards->card(s).deviceCode == code)
            return s;
    return -1;
}

QList<QByteArray> Laptop::liveRecords() const
{
    QList<QByteArray> out;
    for (int s = 0; s < 9000; ++s)
        if (!isEmptySlot(m_cards->card(s)))
            out << recordBytes(m_cards->card(s));
    // Sorting drops slot order, so two laptops holding the same cards in different slots give
    // equal lists.
    std::sort(out.begin(), out.end());
    return out;
}

QByteArray recordBytes(const CardRecord& card)
{
    // Raw bytes of the whole struct, sizeof long, so records compare byte for byte.
    return QByteArray(reinterpret_cast<const char*>(&card), int(sizeof card));
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // done() is checked before the clock, so a condition already true returns true at once, and a
    // time-out is reported only after done() has still failed.
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

bool settle(const std::vector<Laptop*>& laptops, int rounds, int timeoutMs)
{
    // Each waitUntil call below gets the full timeoutMs, so with rounds = 2 the three waits can
    // take up to three times timeoutMs in all.
    auto allIdle = [&] {
        return std::all_of(laptops.begin(), laptops.end(), [](Laptop* l) { return l->store().idle(); });
    };
    for (int r = 0; r <= rounds; ++r) {
        // Round 0 only waits for work already under way; each later round forces a sync on every
        // laptop and waits again.
        if (r > 0)
            for (Laptop* l : laptops)
                l->store().syncNow();
        if (!waitUntil(allIdle, timeoutMs))
            return false;
    }
    return true;
}

} // namespace k7t::test
