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
    explicit ServedDevice(DeviceModel& model, CableDeliveryConfig delivery = {});
    ~ServedDevice();
    ServedDevice(const ServedDevice&) = delete;
    ServedDevice& operator=(const ServedDevice&) = delete;

private:
    QTemporaryDir m_runtime;
    PtyRunner m_runner;
    std::thread m_thread;
};

} // namespace k7t::test
