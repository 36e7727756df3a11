// The service link's reception against a fuzzed device: the link thread on the simulated
// cable in stepped simulated time, the window's side polling every 10 ms with pollReply, as a
// service window does. The input is the device: for every write of the host it picks an
// answer (the wake-up reply, a well-formed packet of any kind with a payload of its choosing,
// raw bytes, a packet cut or split by a pause, bytes behind a packet, a late answer, a burst,
// silence). The link keeps asking (status, key code, radio table, linking, GSM log) while
// the input lasts.
//
// Invariants (a violation traps, so libFuzzer keeps the input):
// - no sanitizer report;
// - pollReply gives nothing, a failure, a raw record, or the kind of a packet the link takes
//   apart, with a record length within its buffer;
// - the link thread keeps sleeping (never spins without end) and the queue for the window
//   stays within its limit;
// - once stopped, the link closes the cable.
#include "devsim/service_mode.h"
#include "link/cable_driver.h"
#include "link/sim_cable_driver.h"
#include "prog/prog.h"
#include "tests/support/stepped_clock.h"

#include <QByteArray>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

using namespace k7t;

namespace {

const QByteArray kSerial = "K7TFUZZSVC";

void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The kinds a device may send, and one the link does not know.
constexpr uint8_t kKinds[] = {0,
                              service::kKeyCode,
                              service::kStatus,
                              service::kOutputs,
                              service::kWriteTable,
                              service::kReadTable,
                              service::kLink,
                              service::kDeviceData,
                              service::kGsmLogMode,
                              service::kGsmLine,
                              service::kCodeMismatch,
                              service::kError,
                              0x77};

bool takenApart(int result)
{
    for (uint8_t kind : kKinds)
        if (kind != 0x77 && result == kind)
            return true;
    return false;
}

class FuzzedDevice : public SimPeer {
public:
    FuzzedDevice(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool exhausted() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_pos >= m_size;
    }

    void onHostBytes(const QByteArray&, uint64_t nowMs, SimLine& line) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_pos >= m_size)
            return; // silent from here on
        const uint8_t op = next();
        uint64_t at = nowMs + 2;
        switch (op % 9) {
        case 0:
            line.sendToHost("READY", at);
            break;
        case 1: // a well-formed packet
            line.sendToHost(packet(), at);
            break;
        case 2: // raw bytes
            line.sendToHost(take(next() % 64), at);
            break;
        case 3: // silence
            break;
        case 4: { // a packet with a pause in the middle
            const QByteArray p = packet();
            const int cut = p.isEmpty() ? 0 : next() % p.size();
            line.sendToHost(p.left(cut), at);
            line.sendToHost(p.mid(cut), at + 5 + next());
            break;
        }
        case 5: // bytes behind a packet
            line.sendToHost(packet() + take(next() % 32), at);
            break;
        case 6: // late
            line.sendToHost(packet(), at + uint64_t(next()) * 40);
            break;
        case 7: { // a burst of the same packet, up to about 12 KB
            const QByteArray p = packet();
            const int times = 1 + next() % 64;
            QByteArray burst;
            for (int i = 0; i < times && burst.size() < 12000; ++i)
                burst += p;
            line.sendToHost(burst, at);
            break;
        }
        case 8: // "READY" with more behind it
            line.sendToHost(QByteArray("READY") + take(next() % 16), at);
            break;
        }
    }

private:
    uint8_t next() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    QByteArray take(size_t n)
    {
        QByteArray bytes;
        while (n-- > 0 && m_pos < m_size)
            bytes.append(char(next()));
        return bytes;
    }
    // A packet with a right check byte: a kind and a payload of the input's choosing.
    QByteArray packet()
    {
        const uint8_t kind = kKinds[next() % sizeof kKinds];
        return ServiceMode::replyPacket(kind, take(next()));
    }

    mutable std::mutex m_lock;
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Takes every reply waiting, checking each.
void pollAll(FTDI_MorvekCtrl& link)
{
    for (int n = 0; n < service::kRepliesPerTick; ++n) {
        t_ftdi_data record;
        QString text;
        const int result = link.pollReply(record, text);
        if (result == service::kNothing)
            return;
        check(result == service::kFailure || result == service::kTxRecord || result == service::kRxRecord
                  || takenApart(result),
              "pollReply gives a known result");
        if (result != service::kFailure)
            check(record.length >= 0 && record.length <= int(sizeof record.data), "a record length within its buffer");
    }
}

void ask(FTDI_MorvekCtrl& link, uint8_t what)
{
    switch (what % 7) {
    case 0: link.requestStatus(); break;
    case 1: link.requestKeyCode(); break;
    case 2: link.readDeviceTable(); break;
    case 3: link.setGsmLog(what & 8); break;
    case 4: link.linkDevice(1, what % 24, 1 + what % 8); break;
    case 5: link.linkDevice(0); break;
    case 6: link.setOutput(what % 8, what & 16); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    test::SteppedClock clock;
    CableDeliveryConfig delivery;
    delivery.instant = mode & 1;
    delivery.pieceIntervalMs = (mode & 2) ? 16 : 1;
    delivery.seed = mode;
    SimCableDriver driver(clock, delivery);
    FuzzedDevice device(data + 1, size - 1);
    driver.addCable(kSerial, device);
    ScopedCableDriver scoped(driver);
    {
        FTDI_MorvekCtrl link(clock);
        link.setSerialNumber(QString::fromLatin1(kSerial));
        link.setDeviceCode(0x04030201);
        link.start();
        uint8_t asked = mode;
        // While the input lasts the link always has something to send; then the time-outs
        // and the linking's 30 s run out. The window's side looks every 20 ms (a window every
        // 10 ms; the queue between them is bounded either way).
        for (int step = 0; step < 2000 && !device.exhausted(); ++step) {
            if (link.pendingCount() == 0)
                ask(link, asked++ * 37 + 11);
            check(clock.runFor(20), "the link thread sleeps");
            pollAll(link);
            QMutexLocker locker(&link.lock);
            check(link.replyQueue.size() <= ReplyQueue::kLimit, "the window's queue within its limit");
        }
        for (int step = 0; step < 40; ++step) {
            check(clock.runFor(1000), "the link thread sleeps");
            pollAll(link);
        }
        link.stop();
        check(clock.runFor(500), "the link thread sleeps");
        check(!driver.isOpen(kSerial), "a stopped link closes the cable");
        clock.release();
    }
    return 0;
}
