#pragma once
// A simulated device served in a process of its own on a virtual cable, so that only the
// utility's CPU and memory are counted by the benchmark that talks to it.
#include "devsim/device_model.h"
#include "devsim/pty_runner.h"
#include "link/virtual_cables.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QString>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace k7t::bench {

class DeviceProcess {
public:
    // Forks the device, lets setUp prepare its model, publishes it as the cable serial and
    // waits up to 5 s for the cable to appear.
    DeviceProcess(const QString& serial, const std::function<void(DeviceModel&)>& setUp)
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            DeviceModel model;
            setUp(model);
            PtyRunner runner(model);
            QString error;
            if (!runner.open(&error) || !runner.publish(serial, &error))
                ::_exit(1);
            runner.installStopSignals();
            runner.serve();
            ::_exit(0);
        }
        const QString link = virtualCableFolder() + QLatin1Char('/') + serial;
        QElapsedTimer wait;
        wait.start();
        while (!QFileInfo(link).isSymLink() && wait.elapsed() < 5000)
            ::usleep(10000);
    }
    ~DeviceProcess() { stop(); }
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;

    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

} // namespace k7t::bench
