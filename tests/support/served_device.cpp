/*
 * Runs a simulated device behind a PtyRunner for the life of the object. The constructor points
 * XDG_RUNTIME_DIR at a private temporary folder, opens and publishes the runner, and then serves
 * it on a thread of its own. The destructor asks the runner to stop, joins that thread and unsets
 * the variable.
 */
#include "tests/support/served_device.h"

#include <QFile>
#include <ctime>
#include <gtest/gtest.h>
#include <pthread.h>

namespace k7t::test {

ServedDevice::ServedDevice(SimPeer& device, CableDeliveryConfig delivery)
    : m_runner(device, delivery)
{
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    QString error;
    m_ok = m_runner.open(&error) && m_runner.publish(QString::fromLatin1(kSerial), &error);
    EXPECT_TRUE(m_ok) << error.toStdString();
    m_thread = std::thread([this] { m_runner.serve(); });
}

ServedDevice::~ServedDevice()
{
    m_runner.requestStop();
    m_thread.join();
    qunsetenv("XDG_RUNTIME_DIR");
}

double ServedDevice::threadCpuSeconds()
{
    clockid_t id;
    timespec t{};
    // If the thread's CPU clock cannot be looked up or read, the result is 0 rather than an error.
    if (pthread_getcpuclockid(m_thread.native_handle(), &id) != 0 || clock_gettime(id, &t) != 0)
        return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace k7t::test
