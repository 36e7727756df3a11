#pragma once
// A simulated device on a simulated cable for the service windows, stepped in simulated
// time: the windows' link threads run only while run() lets time pass, and the window's
// timer handlers are called by the test, so every exchange is deterministic.
#include "devsim/device_model.h"
#include "link/cable_driver.h"
#include "link/sim_cable_driver.h"
#include "tests/support/stepped_clock.h"

#include <QByteArray>
#include <gtest/gtest.h>

namespace k7t::test {

struct ServiceCable {
    static constexpr const char* kSerial = "K7TSVC11";

    // attached: the device's cable is plugged in; otherwise no cable at all.
    explicit ServiceCable(bool attached = true)
    {
        if (attached)
            driver.addCable(kSerial, device);
    }
    // Lets the link threads run ms of simulated time.
    void run(uint64_t ms) { ASSERT_TRUE(clock.runFor(ms)) << "a link thread stopped sleeping"; }
    // Must run before the window with its link goes (so its thread can end).
    void release() { clock.release(); }
    // Every command packet the device took, in order, as hexadecimal text ("510C..").
    QByteArrayList commands()
    {
        QByteArrayList out;
        for (const QByteArray& packet : device.service().commandsReceived())
            out.append(packet.toHex().toUpper());
        return out;
    }

    SteppedClock clock;
    SimCableDriver driver{clock};
    ScopedCableDriver scoped{driver};
    DeviceModel device;
};

} // namespace k7t::test
