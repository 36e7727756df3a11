#pragma once
// A simulated device served over a real pseudo-terminal and published as the virtual
// cable "K7TPTY01", in a private runtime folder, for the life of the object. It delivers
// like a real cable unless told otherwise.
#include "devsim/device_model.h"
#include "devsim/pty_runner.h"

#include <QTemporaryDir>
#include <thread>

namespace k7t::test {

class ServedDevice {
public:
    static constexpr const char* kSerial = "K7TPTY01";
    explicit ServedDevice(SimPeer& device, CableDeliveryConfig delivery = {});
    ~ServedDevice();
    ServedDevice(const ServedDevice&) = delete;
    ServedDevice& operator=(const ServedDevice&) = delete;
    bool ok() const { return m_ok; }
    // CPU time the serving thread has used, in seconds.
    double threadCpuSeconds();

private:
    QTemporaryDir m_runtime;
    PtyRunner m_runner;
    std::thread m_thread;
    bool m_ok = false;
};

} // namespace k7t::test
