/*
 * SystemClock counts from the first call to systemClock(); SimClock's time of day is its start
 * time plus the simulated time elapsed, wrapped to one day.
 */
#include "link/link_clock.h"

#include <QElapsedTimer>
#include <QThread>

namespace k7t {
namespace {

class SystemClock final : public LinkClock {
public:
    SystemClock() { m_timer.start(); }
    // The cast to 32 bits wraps after about 49.7 days.
    uint32_t tickMs() override { return uint32_t(m_timer.elapsed()); }
    void sleepMs(uint32_t ms) override { QThread::msleep(ms); }
    QTime timeOfDay() override { return QTime::currentTime(); }

private:
    QElapsedTimer m_timer;
};

} // namespace

LinkClock& systemClock()
{
    static SystemClock clock;
    return clock;
}

SimClock::SimClock(uint64_t startMs, QTime startOfDay)
    : m_now(startMs), m_start(startMs), m_startOfDay(startOfDay)
{
}

QTime SimClock::timeOfDay()
{
    // For example, 90,000,000 ms elapsed wraps to 3,600,000, so 13:05:09 becomes 14:05:09.
    return m_startOfDay.addMSecs(int((m_now.load() - m_start) % 86400000ull));
}

} // namespace k7t
