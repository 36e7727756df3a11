#pragma once
// The device end of a simulated cable. The simulated cable driver hands every byte the
// host writes to its peer, and the peer answers by queueing bytes that reach the host at
// a given simulated moment. The same peer can sit behind a pseudo-terminal (k7t-devsim).
#include <QByteArray>
#include <cstdint>

namespace k7t {

class SimLine {
public:
    virtual ~SimLine() = default;
    // Queue bytes that become readable by the host at simulated time atMs
    // (chunks become readable in the order queued, each not before its time).
    virtual void sendToHost(const QByteArray& bytes, uint64_t atMs) = 0;
    // The cable is pulled at simulated time atMs: from then on every call on it fails.
    virtual void pullAt(uint64_t atMs) = 0;
};

class SimPeer {
public:
    virtual ~SimPeer() = default;
    // Bytes the host wrote, arriving at simulated time nowMs.
    virtual void onHostBytes(const QByteArray& bytes, uint64_t nowMs, SimLine& line) = 0;
    // The simulated moment at which the peer next acts on its own (a delayed result, a
    // packet it sends unasked); UINT64_MAX for none. Once that moment has come, the line
    // calls onTime with its current moment (which may be later).
    virtual uint64_t nextTimeMs() const { return UINT64_MAX; }
    virtual void onTime(uint64_t nowMs, SimLine& line)
    {
        (void)nowMs;
        (void)line;
    }
};

} // namespace k7t
