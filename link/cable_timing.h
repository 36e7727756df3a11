#pragma once
// How bytes travel on a serial cable, in time, for both ends of the link:
// - the host side gathers incoming bytes into replies: a reply is handed to the exchanges
//   only once the line has been quiet for a few character times, or once a burst has lasted
//   as long as the latency timer (ReplyGatherer);
// - the device side, in the simulator, delivers what the device sends as a real cable does:
//   after an answer delay, paced at the line rate, handed to the host in pieces at the
//   interval of the cable's hand-over timer (CableDelivery).
// Times are in microseconds unless a name says otherwise.
#include <QByteArray>
#include <atomic>
#include <cstdint>
#include <deque>
#include <random>

namespace k7t {

constexpr uint32_t kLineBaud = 115200;
// The D2XX default latency timer (until FT_SetLatencyTimer sets another).
constexpr uint32_t kDefaultLatencyMs = 16;

// One character on the wire: start bit, 8 data bits, stop bit.
uint64_t wireTimeUs(int bytes, uint32_t baud);
// The quiet gap after which a burst counts as a whole reply: 24 character times (about 2 ms
// at 115200), plus the interval at which the port hands bytes over, when it does so in pieces
// on a timer of its own (an FTDI port's latency timer), so that a piece boundary is never
// taken for the end of a reply.
uint64_t quietGapUs(uint32_t baud, uint32_t handOverMs = 0);

// The host's gathering rule, fed with the moments bytes arrive.
class ReplyGatherer {
public:
    void setGap(uint64_t gapUs) { m_gapUs = gapUs; }
    void setLatencyMs(uint32_t ms) { m_latencyUs = uint64_t(ms ? ms : 1) * 1000; }
    // Bytes arrived at nowUs.
    void arrived(uint64_t nowUs);
    bool gathering() const { return m_gathering; }
    // The moment the burst being gathered is handed on: quiet for the gap after its last
    // byte, or the latency after its first, whichever comes first.
    uint64_t releaseAtUs() const;
    // The burst was handed on.
    void released() { m_gathering = false; }

private:
    uint64_t m_gapUs = 2000;
    uint64_t m_latencyUs = kDefaultLatencyMs * 1000;
    uint64_t m_firstUs = 0;
    uint64_t m_lastUs = 0;
    bool m_gathering = false;
};

struct CableDeliveryConfig {
    bool instant = false;            // every chunk whole at its own moment (floor benchmarks only)
    uint32_t baud = kLineBaud;
    uint32_t pieceIntervalMs = 1;    // 1: the kernel's low-latency mode; 16: its default latency
    // A cable whose latency timer the host sets (k7t-devsim): it comes with this timer and hands
    // over at the timer's interval, whatever pieceIntervalMs says; 0: a cable without one.
    uint32_t latencyTimerMs = 0;
    uint32_t answerDelayMinMs = 1;   // the device starts answering this long after the request
    uint32_t answerDelayMaxMs = 12;
    uint32_t seed = 1;               // the answer delays are drawn from this seed: runs repeat
};

// The bytes a simulated device sends, on their way to the host. The device queues chunks at
// its own moments; each chunk starts after an answer delay, once the line is free, and its
// bytes are paced at the line rate. The cable hands them to the host in pieces: the hand-over
// timer starts with the first byte that reaches an empty buffer and hands over every piece
// interval while bytes keep coming. The host's own bytes reach the device after their wire time.
class CableDelivery {
public:
    explicit CableDelivery(CableDeliveryConfig config = {});
    const CableDeliveryConfig& config() const { return m_config; }
    void setConfig(const CableDeliveryConfig& config);
    // The host changed the cable's latency timer: bytes sent from now on are handed over at
    // this interval.
    void setPieceInterval(uint32_t ms) { m_config.pieceIntervalMs = ms; }

    // The device sends bytes at moment atMs (milliseconds).
    void send(const QByteArray& bytes, uint64_t atMs);
    // The host writes count bytes at nowMs: the millisecond by which the device has them all.
    uint64_t hostBytesReachDevice(int count, uint64_t nowMs);

    bool empty() const { return m_pieces.empty(); }
    // Moment of the next piece; UINT64_MAX when none is queued.
    uint64_t nextPieceUs() const { return m_pieces.empty() ? UINT64_MAX : m_pieces.front().atUs; }
    QByteArray takePiece();
    // The cable is pulled at atUs: nothing later reaches the host.
    void dropAfter(uint64_t atUs);
    void clear();

    // What the deliveries so far have cost: the answer delays drawn, and the wire time of every
    // byte both ways (a floor that no exchange can beat). Safe to read from another thread.
    uint64_t answerDelaysUs() const { return m_answerDelaysUs.load(); }
    uint64_t lineTimeUs() const { return m_lineTimeUs.load(); }

private:
    struct Piece {
        QByteArray bytes;
        uint64_t atUs;
    };
    void addToPiece(char byte, uint64_t atUs);

    CableDeliveryConfig m_config;
    std::deque<Piece> m_pieces;
    std::mt19937 m_random;
    uint64_t m_lineFreeUs = 0;     // device to host: the last queued byte is on the wire until then
    uint64_t m_hostLineFreeUs = 0; // host to device
    uint64_t m_timerStartUs = 0;   // the hand-over timer of the current burst
    uint64_t m_lastPieceUs = 0;    // the latest piece queued: its buffer is empty after it
    std::atomic<uint64_t> m_answerDelaysUs{0};
    std::atomic<uint64_t> m_lineTimeUs{0};
};

} // namespace k7t
