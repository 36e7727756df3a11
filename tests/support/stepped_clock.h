#pragma once
// A simulated clock for code that runs in a thread of its own (the service link): the
// thread runs only while the test lets simulated time pass, and stops at its next sleep
// once the clock has reached the chosen moment. Between two steps the test is alone, so a
// threaded link runs deterministically and a 30-second time-out takes microseconds.
//
//   SteppedClock clock;
//   FTDI_MorvekCtrl link(clock);       // its thread stops at its first sleep
//   link.start();
//   clock.runFor(500);                 // the link serves 500 simulated milliseconds
//   ...
//   clock.release();                   // before the link is destroyed
//
// The thread may stop in any sleep and in any reading of the tick count: it must hold no
// lock the test needs while it does either.
#include "link/link_clock.h"

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace k7t::test {

class SteppedClock : public SimClock {
public:
    using SimClock::SimClock;

    // A sleep that reaches the end of the step stops there until the test steps on, so the
    // test sees every moment the window thread would see.
    void sleepMs(uint32_t ms) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const uint64_t until = nowMs() + ms;
        for (;;) {
            parkAtLimit(lock);
            const uint64_t now = nowMs();
            if (now >= until)
                return;
            advance((m_free ? until : std::min(until, m_limit)) - now);
        }
    }

    // A thread that looks at the clock past the end of the step stops there too (a link
    // that waits for input moves the clock in the cable driver, not by sleeping).
    uint32_t tickMs() override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        parkAtLimit(lock);
        return SimClock::tickMs();
    }

    // Lets the sleeping thread run until the clock has reached atMs and it sleeps again.
    // False if that did not happen within 60 s of real time (a thread that never sleeps).
    bool runUntil(uint64_t atMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_limit = atMs;
        m_changed.notify_all();
        return m_changed.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return m_free || (m_parked && nowMs() >= m_limit); });
    }
    bool runFor(uint64_t ms) { return runUntil(nowMs() + ms); }

    // From here on sleeping never stops the thread (needed before it is ended).
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free = true;
        m_changed.notify_all();
    }

private:
    void parkAtLimit(std::unique_lock<std::mutex>& lock)
    {
        if (m_free || nowMs() < m_limit)
            return;
        m_parked = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_free || nowMs() < m_limit; });
        m_parked = false;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_limit = 0;
    bool m_parked = false;
    bool m_free = false;
};

} // namespace k7t::test
