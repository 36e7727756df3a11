/*
 * Simulates cables for tests: each cable, found by serial number, pairs a peer that plays the
 * device with a delivery queue of timed byte pieces bound for the host and a gatherer that groups
 * those pieces into replies. Connections never sleep; a wait moves the shared SimClock on from one
 * cable event to the next until the wanted bytes or the deadline arrive. One recursive mutex,
 * owned by the driver and pointed to by every cable, guards all state; it is recursive because
 * connection calls re-lock it through configured() and bytesWaiting(). Pulling a cable makes its
 * I/O fail and hides it from listing and opening.
 */
#include "link/sim_cable_driver.h"

#include <algorithm>

namespace k7t {

namespace {

// Rounds microseconds up to whole milliseconds so the clock never stops just short of an event
// (1001 us gives 2 ms). UINT64_MAX, meaning no event, is kept rather than overflowing.
uint64_t ceilMs(uint64_t us)
{
    return us == UINT64_MAX ? UINT64_MAX : (us + 999) / 1000;
}

} // namespace

struct SimCableDriver::Cable final : SimLine {
    QByteArray serial;
    SimPeer* peer = nullptr;
    SimClock* clock = nullptr;
    std::recursive_mutex* lock = nullptr;
    Faults faults;
    CableDelivery delivery;
    ReplyGatherer gatherer;
    QByteArray held;  // arrived, still being gathered into a reply
    QByteArray ready; // handed on: what the host sees waiting
    // UINT64_MAX means the cable has not been pulled; otherwise this is the pull moment in
    // milliseconds.
    uint64_t pulledAtMs = UINT64_MAX;
    QByteArray written;
    int writes = 0;
    int opens = 0;
    bool open = false;

    void sendToHost(const QByteArray& bytes, uint64_t atMs) override
    {
        std::lock_guard<std::recursive_mutex> guard(*lock);
        delivery.send(bytes, atMs);
    }
    void pullAt(uint64_t atMs) override
    {
        std::lock_guard<std::recursive_mutex> guard(*lock);
        // The min keeps the earliest pull if the cable is pulled twice; the delivery queue works
        // in microseconds, hence the conversion.
        pulledAtMs = std::min(pulledAtMs, atMs);
        delivery.dropAfter(pulledAtMs * 1000);
    }

    bool pulled() const { return clock->nowMs() >= pulledAtMs; }

    // Lets the peer act on its own once its moment has come.
    void peerEvents()
    {
        // The peer acts only while the cable is still in and its next moment is not later than the
        // clock.
        if (!pulled() && peer->nextTimeMs() <= clock->nowMs())
            peer->onTime(clock->nowMs(), *this);
    }

    // The next moment something happens on the cable: a piece arrives, a reply is handed on
    // or the peer acts on its own.
    uint64_t nextEventUs() const
    {
        const uint64_t peerMs = peer->nextTimeMs();
        // The peer's moment is turned into microseconds only below UINT64_MAX / 1000; larger
        // values stay "never" instead of wrapping.
        return std::min({delivery.nextPieceUs(), gatherer.gathering() ? gatherer.releaseAtUs() : UINT64_MAX,
                         peerMs < UINT64_MAX / 1000 ? peerMs * 1000 : UINT64_MAX});
    }

    // Runs the cable's events up to the clock's moment, in their order.
    void catchUp()
    {
        peerEvents();
        const uint64_t nowUs = clock->nowMs() * 1000;
        for (;;) {
            const uint64_t pieceUs = delivery.nextPieceUs();
            const uint64_t releaseUs = gatherer.gathering() ? gatherer.releaseAtUs() : UINT64_MAX;
            if (std::min(pieceUs, releaseUs) > nowUs)
                return;
            // On a tie the release runs first, so a piece due exactly at the release moment (both
            // at 5000 us) starts the next reply rather than joining this one.
            if (releaseUs <= pieceUs) { // quiet for the gap, or the burst lasted the latency
                ready += held;
                held.clear();
                gatherer.released();
            } else {
                held += delivery.takePiece();
                gatherer.arrived(pieceUs);
            }
        }
    }

    // Moves the clock on to untilMs, or to the pull if that comes first.
    void advanceTo(uint64_t untilMs)
    {
        // The clock never moves past the pull, so the waiting loops see pulled() become true and
        // return FT_IO_ERROR instead of running on.
        untilMs = std::min(untilMs, pulledAtMs);
        if (untilMs > clock->nowMs())
            clock->advance(untilMs - clock->nowMs());
    }

    // Copies at most count bytes from the front of ready; the rest stays waiting for the next
    // read.
    DWORD take(uint8_t* buffer, DWORD count)
    {
        const DWORD n = std::min<DWORD>(count, DWORD(ready.size()));
        std::copy_n(ready.constData(), n, buffer);
        ready.remove(0, int(n));
        return n;
    }
};

class SimConnection final : public CableConnection {
public:
    // Holds a reference to a cable owned by the driver, so the driver must outlive every
    // connection it hands out.
    SimConnection(SimCableDriver::Cable& cable) : m_cable(cable) {}
    // Clearing open lets the same cable be opened again after this connection is deleted.
    ~SimConnection() override
    {
        std::lock_guard<std::recursive_mutex> guard(*m_cable.lock);
        m_cable.open = false;
    }

    FT_STATUS setBaudRate(DWORD baud) override
    {
        // A zero baud rate is refused before quietGapUs() derives the gap from it.
        if (baud == 0)
            return FT_INVALID_PARAMETER;
        std::lock_guard<std::recursive_mutex> guard(*m_cable.lock);
        m_cable.gatherer.setGap(quietGapUs(baud));
        return configured();
    }
    FT_STATUS setDataCharacteristics(uint8_t, uint8_t, uint8_t) override { return configured(); }
    FT_STATUS setFlowControl(uint16_t, uint8_t, uint8_t) override { return configured(); }
    FT_STATUS setLatencyTimer(uint8_t ms) override
    {
        std::lock_guard<std::recursive_mutex> guard(*m_cable.lock);
        m_cable.gatherer.setLatencyMs(ms);
        return configured();
    }
    // Only the read time-out is kept; the write time-out has no effect here.
    FT_STATUS setTimeouts(DWORD readMs, DWORD) override
    {
        m_readTimeoutMs = readMs;
        return configured();
    }

    FT_STATUS write(const uint8_t* bytes, DWORD count, DWORD* written) override
    {
        std::lock_guard<std::recursive_mutex> guard(*m_cable.lock);
        // The write counter counts only writes made while the cable is in; with failingWrite 3 the
        // third such write fails. The write numbered shortWrite sends every byte but the last.
        if (m_cable.pulled() || ++m_cable.writes == m_cable.faults.failingWrite)
            return FT_IO_ERROR;
        const DWORD n = m_cable.writes == m_cable.faults.shortWrite && count > 0 ? count - 1 : count;
        // The peer's own timed actions run before it sees these bytes, keeping events in time
        // order.
        m_cable.peerEvents();
        const QByteArray sent(reinterpret_cast<const char*>(bytes), int(n));
        m_cable.written += sent;
        *written = n;
        // The delivery queue tells the peer when the bytes reach the device, not merely when they
        // were written.
        if (n > 0)
            m_cable.peer->onHostBytes(sent, m_cable.delivery.hostBytesReachDevice(int(n), m_cable.clock->nowMs()),
                                      m_cable);
        return FT_OK;
    }

    // With nothing waiting, a reply still arriving is waited for, as the serial-port driver
    // does, in simulated time.
    FT_STATUS bytesWaiting(DWORD* count) override
    {
        std::lock_guard<std::recursive_mutex> guard(*m_cable.lock);
        for (;;) {
            if (m_cable.pulled())
                return FT_IO_ERROR;
            m_cable.catchUp();
            // Stops once nothing is being gathered or a reply is ready; otherwise the clock jumps
            // to the next event and the cable catches up again.
            if (!m_cable.gatherer.gathering() || !m_cable.ready.isEmpty())
                break;
            m_cable.advanceTo(ceilMs(m_cable.nextEventUs()));
        }
        *count = DWORD(m_cable.ready.size());
        return FT_OK;
    }

    // Waits in simulated time: the clock moves on from event to event on the cable until
    // the count is there or the read time-out has passed.
    FT_STATUS read(uint8_t* buffer, DWORD count, DWORD* got) override
    {
        std::lock_guard<std::recursive_mutex> guard(*m_cable.lock);
        SimClock& clock = *m_cable.clock;
        // The deadline is in simulated time, 50 ms after now unless setTimeouts() changed it.
        const uint64_t deadline = clock.nowMs() + m_readTimeoutMs;
        DWORD done = 0;
        for (;;) {
            if (m_cable.pulled()) {
                *got = done;
                return FT_IO_ERROR;
            }
            m_cable.catchUp();
            done += m_cable.take(buffer + done, count - done);
            // Running out of time still returns FT_OK; got reports how many of count arrived.
            if (done == count || clock.nowMs() >= deadline)
                break;
            m_cable.advanceTo(std::min(ceilMs(m_cable.nextEventUs()), deadline));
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
            // bytesWaiting() may itself move the clock while a reply is still being gathered.
            const FT_STATUS status = bytesWaiting(&waiting);
            if (status != FT_OK || waiting > 0)
                return status;
            if (clock.nowMs() >= deadline)
                return FT_OK;
            m_cable.advanceTo(std::min(ceilMs(m_cable.nextEventUs()), deadline));
        }
    }

private:
    FT_STATUS configured()
    {
        std::lock_guard<std::recursive_mutex> guard(*m_cable.lock);
        // The setting has already been applied when this fails, since the setters change the
        // gatherer first.
        if (m_cable.pulled() || m_cable.faults.failConfiguration)
            return FT_IO_ERROR;
        return FT_OK;
    }

    SimCableDriver::Cable& m_cable;
    DWORD m_readTimeoutMs = 50;
};

SimCableDriver::SimCableDriver(SimClock& clock, CableDeliveryConfig delivery)
    : m_clock(clock), m_delivery(delivery)
{
}
SimCableDriver::~SimCableDriver() = default;

// Callers hold m_lock; with duplicate serial numbers the first cable added wins.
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
    cable->delivery.setConfig(m_delivery);
    // Until setBaudRate() is called, the quiet gap is the one for kLineBaud.
    cable->gatherer.setGap(quietGapUs(kLineBaud));
    m_cables.push_back(std::move(cable));
}

void SimCableDriver::setDelivery(const QByteArray& serialNumber, const CableDeliveryConfig& delivery)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // An unknown serial number is ignored without error, here and in the setters below.
    if (Cable* cable = find(serialNumber))
        cable->delivery.setConfig(delivery);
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
    // The list is cleared before the failure check, so a failing listing leaves it empty.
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
    // A pulled cable is treated as if it did not exist.
    if (!cable || cable->pulled()) {
        setLastCableError(QStringLiteral("Кабель с серийным номером %1 не найден.")
                              .arg(QString::fromLatin1(serialNumber)));
        return FT_DEVICE_NOT_FOUND;
    }
    // A second open is refused until the first connection has been deleted.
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
