#pragma once
// The time the link code sees: a millisecond tick count and sleeping. The program uses
// the system clock; tests use SimClock, where sleeping only moves the count forward,
// so a protocol time-out of seconds passes in microseconds and every run is repeatable.
#include <QTime>
#include <atomic>
#include <cstdint>

namespace k7t {

class LinkClock {
public:
    virtual ~LinkClock() = default;
    virtual uint32_t tickMs() = 0;          // milliseconds, wrapping like the system tick count
    virtual void sleepMs(uint32_t ms) = 0;
    virtual QTime timeOfDay() = 0;          // local time of day, for log lines
    // The tick count for a thread that must never be held by a test clock (a window's).
    virtual uint32_t peekMs() { return tickMs(); }
};

// The system's monotonic clock and real sleeping.
LinkClock& systemClock();

class SimClock : public LinkClock {
public:
    explicit SimClock(uint64_t startMs = 1000, QTime startOfDay = QTime(13, 5, 9));
    uint32_t tickMs() override { return uint32_t(m_now.load()); }
    uint32_t peekMs() override { return uint32_t(m_now.load()); }
    void sleepMs(uint32_t ms) override { advance(ms); }
    QTime timeOfDay() override;
    uint64_t nowMs() const { return m_now.load(); }
    void advance(uint64_t ms) { m_now.fetch_add(ms); }

private:
    std::atomic<uint64_t> m_now;
    uint64_t m_start;
    QTime m_startOfDay;
};

} // namespace k7t
