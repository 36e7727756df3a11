#include "link/sim_cable_driver.h"

#include <algorithm>

namespace k7t {

struct SimCableDriver::Cable final : SimLine {
    struct Chunk {
        QByteArray bytes;
        uint64_t atMs;
    };

    QByteArray serial;
    SimPeer* peer = nullptr;
    SimClock* clock = nullptr;
    std::recursive_mutex* lock = nullptr;
    Faults faults;
    std::deque<Chunk> toHost;
    uint64_t pulledAtMs = UINT64_MAX;
    QByteArray written;
    int writes = 0;
    int opens = 0;
    bool open = false;

    void sendToHost(const QByteArray& bytes, uint64_t atMs) override
    {
        std::lock_guard<std::recursive_mutex> guard(*lock);
        if (!bytes.isEmpty())
            toHost.push_back({bytes, atMs});
    }
    void pullAt(uint64_t atMs) override
    {
        std::lock_guard<std::recursive_mutex> guard(*lock);
        pulledAtMs = std::min(pulledAtMs, atMs);
    }

    bool pulled() const { return clock->nowMs() >= pulledAtMs; }

    // Lets the peer act on its own once its moment has come.
    void peerEvents()
    {
        if (!pulled() && peer->nextTimeMs() <= clock->nowMs())
            peer->onTime(clock->nowMs(), *this);
    }

    // Bytes readable now: queued chunks that are due, in order, up to the first not yet due.
    DWORD due() const
    {
        DWORD count = 0;
        const uint64_t now = clock->nowMs();
        for (const Chunk& chunk : toHost) {
            if (chunk.atMs > now)
                break;
            count += DWORD(chunk.bytes.size());
        }
        return count;
    }

    DWORD take(uint8_t* buffer, DWORD count)
    {
        DWORD done = 0;
        const uint64_t now = clock->nowMs();
        while (done < count && !toHost.empty() && toHost.front().atMs <= now) {
            Chunk& chunk = toHost.front();
            const DWORD n = std::min<DWORD>(count - done, DWORD(chunk.bytes.size()));
            std::copy_n(chunk.bytes.constData(), n, buffer + done);
            done += n;
            chunk.bytes.remove(0, int(n));
            if (chunk.bytes.isEmpty())
                toHost.pop_front();
        }
        return done;
    }
};

class SimConnection final : public CableConnection {
public:
    SimConnection(SimCableDriver::Cable& cable) : m_cable(cable) {}
    ~SimConnection() override
    {
        std::lock_guard<std::recursive_mutex> guard(*m_cable.lock);
        m_cable.open = false;
    }

    FT_STATUS setBaudRate(DWORD) override { return configured(); }
    FT_STATUS setDataCharacteristics(uint8_t, uint8_t, uint8_t) override { return configured(); }
    FT_STATUS setFlowControl(uint16_t, uint8_t, uint8_t) override { return configured(); }
    FT_STATUS setLatencyTimer(uint8_t) override { return configured(); }
    FT_STATUS setTimeouts(DWORD readMs, DWORD) override
    {
        m_readTimeoutMs = readMs;
        return configured();
    }

    FT_STATUS write(const uint8_t* bytes, DWORD count, DWORD* written) override
    {
        std::lock_guard<std::recursive_mutex> guard(*m_cable.lock);
        if (m_cable.pulled() || ++m_cable.writes == m_cable.faults.failingWrite)
            return FT_IO_ERROR;
        const DWORD n = m_cable.writes == m_cable.faults.shortWrite && count > 0 ? count - 1 : count;
        m_cable.peerEvents();
        const QByteArray sent(reinterpret_cast<const char*>(bytes), int(n));
        m_cable.written += sent;
        *written = n;
        if (n > 0)
            m_cable.peer->onHostBytes(sent, m_cable.clock->nowMs(), m_cable);
        return FT_OK;
    }

    FT_STATUS bytesWaiting(DWORD* count) override
    {
        std::lock_guard<std::recursive_mutex> guard(*m_cable.lock);
        if (m_cable.pulled())
            return FT_IO_ERROR;
        m_cable.peerEvents();
        *count = m_cable.due();
        return FT_OK;
    }

    // Waits in simulated time: the clock moves on to the next chunk that arrives within the
    // read time-out, or to the end of the time-out.
    FT_STATUS read(uint8_t* buffer, DWORD count, DWORD* got) override
    {
        std::lock_guard<std::recursive_mutex> guard(*m_cable.lock);
        SimClock& clock = *m_cable.clock;
        const uint64_t deadline = clock.nowMs() + m_readTimeoutMs;
        DWORD done = 0;
        for (;;) {
            if (m_cable.pulled()) {
                *got = done;
                return FT_IO_ERROR;
            }
            m_cable.peerEvents();
            done += m_cable.take(buffer + done, count - done);
            if (done == count)
                break;
            const uint64_t next = std::min(m_cable.toHost.empty() ? UINT64_MAX : m_cable.toHost.front().atMs,
                                           m_cable.peer->nextTimeMs());
            const uint64_t until = std::min({next, deadline, m_cable.pulledAtMs});
            if (until <= clock.nowMs() || until == UINT64_MAX)
                break;
            clock.advance(until - clock.nowMs());
            if (until == deadline && next > deadline)
                break;
        }
        *got = done;
        return FT_OK;
    }

    // Waits in simulated time: the clock moves on until bytes are waiting, at most ms.
    FT_STATUS waitForInput(DWORD ms) override
    {
        std::lock_guard<std::recursive_mutex> guard(*m_cable.lock);
        SimClock& clock = *m_cable.clock;
        const uint64_t deadline = clock.nowMs() + ms;
        for (;;) {
            DWORD waiting = 0;
            const FT_STATUS status = bytesWaiting(&waiting);
            if (status != FT_OK || waiting > 0)
                return status;
            const uint64_t now = clock.nowMs();
            if (now >= deadline)
                return FT_OK;
            const uint64_t next = std::min(m_cable.toHost.empty() ? UINT64_MAX : m_cable.toHost.front().atMs,
                                           m_cable.peer->nextTimeMs());
            // A chunk already due but not yet reported is looked at again a millisecond later.
            const uint64_t until = std::min({next > now ? next : now + 1, deadline, m_cable.pulledAtMs});
            clock.advance(std::max<uint64_t>(until, now + 1) - now);
        }
    }

private:
    FT_STATUS configured()
    {
        std::lock_guard<std::recursive_mutex> guard(*m_cable.lock);
        if (m_cable.pulled() || m_cable.faults.failConfiguration)
            return FT_IO_ERROR;
        return FT_OK;
    }

    SimCableDriver::Cable& m_cable;
    DWORD m_readTimeoutMs = 50;
};

SimCableDriver::SimCableDriver(SimClock& clock) : m_clock(clock) {}
SimCableDriver::~SimCableDriver() = default;

SimCableDriver::Cable* SimCableDriver::find(const QByteArray& serialNumber) const
{
    for (const auto& cable : m_cables)
        if (cable->serial == serialNumber)
            return cable.get();
    return nullptr;
}

void SimCableDriver::addCable(const QByteArray& serialNumber, SimPeer& peer)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto cable = std::make_unique<Cable>();
    cable->serial = serialNumber;
    cable->peer = &peer;
    cable->clock = &m_clock;
    cable->lock = &m_lock;
    m_cables.push_back(std::move(cable));
}

void SimCableDriver::setFaults(const QByteArray& serialNumber, Faults faults)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (Cable* cable = find(serialNumber))
        cable->faults = faults;
}

void SimCableDriver::pull(const QByteArray& serialNumber)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (Cable* cable = find(serialNumber))
        cable->pullAt(m_clock.nowMs());
}

void SimCableDriver::sendToHost(const QByteArray& serialNumber, const QByteArray& bytes, uint64_t atMs)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (Cable* cable = find(serialNumber))
        cable->sendToHost(bytes, atMs);
}

void SimCableDriver::setListingFails(bool fails)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_listingFails = fails;
}

QByteArray SimCableDriver::hostBytes(const QByteArray& serialNumber) const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const Cable* cable = find(serialNumber);
    return cable ? cable->written : QByteArray();
}

int SimCableDriver::openCount(const QByteArray& serialNumber) const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const Cable* cable = find(serialNumber);
    return cable ? cable->opens : 0;
}

bool SimCableDriver::isOpen(const QByteArray& serialNumber) const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const Cable* cable = find(serialNumber);
    return cable && cable->open;
}

FT_STATUS SimCableDriver::listCables(std::vector<CableInfo>& cables)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    cables.clear();
    if (m_listingFails)
        return FT_OTHER_ERROR;
    for (const auto& cable : m_cables)
        if (!cable->pulled())
            cables.push_back({cable->serial, QStringLiteral("Имитация кабеля"), 0x04036001});
    return FT_OK;
}

FT_STATUS SimCableDriver::open(const QByteArray& serialNumber, CableConnection** connection)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    Cable* cable = find(serialNumber);
    if (!cable || cable->pulled()) {
        setLastCableError(QStringLiteral("Кабель с серийным номером %1 не найден.")
                              .arg(QString::fromLatin1(serialNumber)));
        return FT_DEVICE_NOT_FOUND;
    }
    if (cable->open) {
        setLastCableError(QStringLiteral("Кабель %1 занят другой программой.").arg(QString::fromLatin1(serialNumber)));
        return FT_DEVICE_NOT_OPENED;
    }
    cable->open = true;
    ++cable->opens;
    *connection = new SimConnection(*cable);
    return FT_OK;
}

} // namespace k7t
