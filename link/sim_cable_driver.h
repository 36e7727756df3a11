#pragma once
// The simulated cable driver: cables whose device end is an in-process SimPeer, on a
// SimClock. Bytes the host writes reach the peer once their wire time has passed; bytes the
// peer queues travel as a real cable carries them (answer delay, line rate, pieces; or
// instantly, see CableDeliveryConfig) and are gathered into replies by the same rule as the
// serial-port driver's. Waits (gathering a reply, the read time-out) move the clock forward
// instead of sleeping.
#include "link/cable_driver.h"
#include "link/cable_timing.h"
#include "link/link_clock.h"
#include "link/sim_peer.h"

#include <QByteArray>
#include <QString>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace k7t {

class SimCableDriver : public CableDriver {
public:
    // What a simulated cable does wrong on request.
    struct Faults {
        bool failConfiguration = false; // every configuration call fails
        int failingWrite = 0;           // this write on the cable (counted from 1) fails; 0: none
        int shortWrite = 0;             // this write sends one byte less than asked; 0: none
    };

    // delivery: how the cables added later carry the device's bytes (paced like a real cable
    // by default).
    explicit SimCableDriver(SimClock& clock, CableDeliveryConfig delivery = {});
    ~SimCableDriver() override;

    // Adds a cable (listed in the order added). The peer must outlive the driver's use of it.
    void addCable(const QByteArray& serialNumber, SimPeer& peer);
    void setDelivery(const QByteArray& serialNumber, const CableDeliveryConfig& delivery);
    void setFaults(const QByteArray& serialNumber, Faults faults);
    // The cable is pulled now: from here on every call on it fails and it is no longer listed.
    void pull(const QByteArray& serialNumber);
    // Queues bytes from the device end, as the cable's peer would.
    void sendToHost(const QByteArray& serialNumber, const QByteArray& bytes, uint64_t atMs);
    // Makes listing fail (the cable library does not answer).
    void setListingFails(bool fails);

    // Everything the host wrote to the cable, in order, and how often it was opened.
    QByteArray hostBytes(const QByteArray& serialNumber) const;
    int openCount(const QByteArray& serialNumber) const;
    bool isOpen(const QByteArray& serialNumber) const;

    FT_STATUS listCables(std::vector<CableInfo>& cables) override;
    FT_STATUS open(const QByteArray& serialNumber, CableConnection** connection) override;

    struct Cable;

private:
    friend class SimConnection;
    Cable* find(const QByteArray& serialNumber) const;

    SimClock& m_clock;
    CableDeliveryConfig m_delivery;
    mutable std::recursive_mutex m_lock;
    std::vector<std::unique_ptr<Cable>> m_cables;
    bool m_listingFails = false;
};

} // namespace k7t
