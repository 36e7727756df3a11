// The service link over a pseudo-terminal against the simulated device, with the system
// clock, as a service window drives it.
//   BM_IdleLinkCpu: a window polls every 10 ms and asks for the status every 500 ms for
//     10 s, against the device paced like a real cable. cpu_percent is the CPU time of the
//     process without the simulator's own thread, as a share of one core. Goal <= 2 %.
//   BM_ReplyLatency: the time from the device's status reply leaving the simulator (it
//     answers at once, whole) to pollReply returning it, polled every 0.1 ms. Goal: median
//     <= 5 ms.
#include "bench/bench_util.h"
#include "devsim/device_model.h"
#include "devsim/pty_runner.h"
#include "prog/prog.h"
#include "tests/support/served_device.h"

#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <sys/resource.h>
#include <vector>

using namespace k7t;

namespace {

using Steady = std::chrono::steady_clock;

// The device end: the simulated device, noting when a status request reached it.
class TimedPeer : public SimPeer {
public:
    explicit TimedPeer(DeviceModel& device) : m_device(device) {}
    void onHostBytes(const QByteArray& bytes, uint64_t nowMs, SimLine& line) override
    {
        if (bytes.contains(QByteArray::fromHex("510CA3")))
            statusAt = Steady::now().time_since_epoch().count();
        m_device.onHostBytes(bytes, nowMs, line);
    }
    uint64_t nextTimeMs() const override { return m_device.nextTimeMs(); }
    void onTime(uint64_t nowMs, SimLine& line) override { m_device.onTime(nowMs, line); }
    std::atomic<int64_t> statusAt{0};

private:
    DeviceModel& m_device;
};

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Polls until the link gives the result (true) or ms have passed.
bool pollFor(FTDI_MorvekCtrl& link, int wanted, int ms, unsigned pollUs)
{
    QElapsedTimer timer;
    timer.start();
    t_ftdi_data record;
    QString text;
    while (timer.elapsed() < ms) {
        if (link.pollReply(record, text) == wanted)
            return true;
        QThread::usleep(pollUs);
    }
    return false;
}

// Starts the link on the served device and waits for its first status reply.
bool startServing(benchmark::State& state, test::ServedDevice& device, FTDI_MorvekCtrl& link)
{
    if (!device.ok()) {
        state.SkipWithError("no simulated device");
        return false;
    }
    link.setSerialNumber(QString::fromLatin1(test::ServedDevice::kSerial));
    link.start();
    link.requestStatus();
    if (!pollFor(link, 12, 5000, 1000)) {
        state.SkipWithError("the device did not answer");
        return false;
    }
    return true;
}

void BM_IdleLinkCpu(benchmark::State& state)
{
    DeviceModel model;
    TimedPeer peer(model);
    test::ServedDevice device(peer);
    FTDI_MorvekCtrl link;
    if (!startServing(state, device, link))
        return;
    int replies = 0;
    for (auto _ : state) {
        const double cpuBefore = processCpuSeconds() - device.threadCpuSeconds();
        QElapsedTimer timer;
        timer.start();
        qint64 nextStatus = 0;
        t_ftdi_data record;
        QString text;
        while (timer.elapsed() < 10000) {
            if (timer.elapsed() >= nextStatus) {
                if (link.pendingCount() == 0)
                    link.requestStatus();
                nextStatus += 500;
            }
            while (int r = link.pollReply(record, text)) {
                if (r == 254)
                    break;
                replies += r == 12;
            }
            QThread::msleep(10);
        }
        const double seconds = timer.nsecsElapsed() / 1e9;
        const double cpu = processCpuSeconds() - device.threadCpuSeconds() - cpuBefore;
        state.SetIterationTime(seconds);
        state.counters["cpu_percent"] = 100.0 * cpu / seconds; // goal <= 2
        state.counters["status_replies"] = replies;
    }
    link.stop();
}
BENCHMARK(BM_IdleLinkCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_ReplyLatency(benchmark::State& state)
{
    CableDeliveryConfig instant;
    instant.instant = true;
    DeviceModel model;
    TimedPeer peer(model);
    test::ServedDevice device(peer, instant);
    FTDI_MorvekCtrl link;
    if (!startServing(state, device, link))
        return;
    std::vector<double> ms;
    for (auto _ : state) {
        peer.statusAt = 0;
        link.requestStatus();
        t_ftdi_data record;
        QString text;
        QElapsedTimer timer;
        timer.start();
        int r = 0;
        while ((r = link.pollReply(record, text)) != 12 && timer.elapsed() < 2000)
            QThread::usleep(100);
        const int64_t now = Steady::now().time_since_epoch().count();
        if (r != 12 || peer.statusAt == 0) {
            state.SkipWithError("no status reply");
            break;
        }
        const double latency = double(now - peer.statusAt) / 1e6;
        ms.push_back(latency);
        state.SetIterationTime(latency / 1000.0);
    }
    state.counters["median_ms"] = bench::median(ms); // goal <= 5
    link.stop();
}
BENCHMARK(BM_ReplyLatency)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

} // namespace
