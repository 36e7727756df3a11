#include "tests/support/served_device.h"

#include <QFile>
#include <gtest/gtest.h>

namespace k7t::test {

ServedDevice::ServedDevice(DeviceModel& model, CableDeliveryConfig delivery)
    : m_runner(model, delivery)
{
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    QString error;
    EXPECT_TRUE(m_runner.open(&error) && m_runner.publish(QString::fromLatin1(kSerial), &error))
        << error.toStdString();
    m_thread = std::thread([this] { m_runner.serve(); });
}

ServedDevice::~ServedDevice()
{
    m_runner.requestStop();
    m_thread.join();
    qunsetenv("XDG_RUNTIME_DIR");
}

} // namespace k7t::test
