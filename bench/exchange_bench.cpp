// Whole programming and reading runs against the simulated device on a pseudo-terminal,
// published as a virtual cable, with the system clock. Each run is set against its floor:
// the fixed waits on its path
//   programming: 200 (attention) + 10 (WRITE poll) + 11 x 10 (one poll after each frame) = 320 ms
//   reading:     200 (attention) + 500 (DEVICE) + 500 (READ) + 11 x 10 (one poll per NEXT) = 1310 ms
// plus, for a device that delivers like a real cable (pieces every 1 ms), the answer delays it
// drew and the wire time of every byte both ways during that run.
// Goals: paced ratio <= 1.10 with every one of 20 runs successful; instant ratio <= 1.05.
// Programming with the check (the worker itself: reading before, programming, reading after,
// the journal's rows) against the programming floor and two reading floors: paced ratio
// <= 1.05, 20 of 20 runs checked equal.
// A stock cable (its latency timer 16 ms until the program lowers it while it holds the
// cable): programming, reading and programming with the check against the same floors,
// ratio <= 1.10, 20 of 20.
#include "bench/bench_util.h"
#include "devsim/device_model.h"
#include "devsim/pty_runner.h"
#include "link/device_image.h"
#include "link/ftdi_controller.h"
#include "main/workers.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <thread>
#include <vector>

using namespace k7t;

namespace {

constexpr double kProgrammingFloorMs = 200 + 10 + 11 * 10;
constexpr double kReadingFloorMs = 200 + 500 + 500 + 11 * 10;

using bench::median;

// The simulated device served on its own thread, published under K7TBENCH in a private folder.
struct ServedDevice {
    explicit ServedDevice(CableDeliveryConfig delivery) : runner(model, delivery)
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        QDir::setCurrent(runtime.path());
        DeviceConfig config;
        config.writeAnswer = WriteAnswer::ReadyNext;
        model.setConfig(config);
        QString error;
        ok = runner.open(&error) && runner.publish(QStringLiteral("K7TBENCH"), &error);
        if (ok)
            thread = std::thread([this] { runner.serve(); });
        else
            qWarning("device simulator: %s", qPrintable(error));
    }
    ~ServedDevice()
    {
        runner.requestStop();
        if (thread.joinable())
            thread.join();
    }
    // What the cable's delays and wire time have added so far, in milliseconds.
    double lineMs() const
    {
        return double(runner.delivery().answerDelaysUs() + runner.delivery().lineTimeUs()) / 1000.0;
    }
    QTemporaryDir runtime;
    DeviceModel model;
    PtyRunner runner;
    std::thread thread;
    bool ok = false;
};

CableDeliveryConfig paced()
{
    return CableDeliveryConfig{}; // pieces every 1 ms, answer delays of 1..12 ms
}

CableDeliveryConfig stock()
{
    CableDeliveryConfig delivery; // answer delays of 1..12 ms
    delivery.latencyTimerMs = 16;
    return delivery;
}

CableDeliveryConfig instant()
{
    CableDeliveryConfig delivery;
    delivery.instant = true;
    return delivery;
}

// Whole runs set against their floors.
struct Runs {
    void add(benchmark::State& state, const QElapsedTimer& t, bool succeeded, double floorMs)
    {
        const double elapsed = t.nsecsElapsed() / 1e6;
        if (!succeeded)
            ++failures;
        ms.push_back(elapsed);
        ratios.push_back(elapsed / floorMs);
        state.SetIterationTime(elapsed / 1000.0);
    }
    void report(benchmark::State& state) const
    {
        state.counters["median_ms"] = median(ms);
        state.counters["ratio"] = median(ratios);
        state.counters["failures"] = failures;
        if (failures > 0)
            state.SkipWithError("a run failed");
    }
    std::vector<double> ratios, ms;
    int failures = 0;
};

template <typename Connection>
void wholeRuns(benchmark::State& state, CableDeliveryConfig delivery, double fixedWaitsMs, const uint8_t* image,
               int length)
{
    ServedDevice device(delivery);
    if (!device.ok) {
        state.SkipWithError("no simulated device");
        return;
    }
    Runs runs;
    for (auto _ : state) {
        const double lineBefore = device.lineMs();
        QElapsedTimer t;
        t.start();
        int result = -1;
        {
            Connection connection;
            connection.setSerialNumber(QStringLiteral("K7TBENCH"));
            if (connection.open(image, length) == 0)
                result = connection.runExchange();
        }
        runs.add(state, t, result == 0, fixedWaitsMs + device.lineMs() - lineBefore);
    }
    runs.report(state);
}

const std::vector<uint8_t>& cardImage()
{
    static const std::vector<uint8_t> image = [] {
        const CardRecord card = test::fullCard(1234);
        std::vector<uint8_t> bytes(kImageSize);
        uint16_t crc = 0;
        buildDeviceImage(&card, bytes.data(), &crc);
        return bytes;
    }();
    return image;
}

void BM_ProgrammingPaced(benchmark::State& state)
{
    wholeRuns<FTDI_Controller>(state, paced(), kProgrammingFloorMs, cardImage().data(), kImageSize);
}
BENCHMARK(BM_ProgrammingPaced)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ReadingPaced(benchmark::State& state)
{
    wholeRuns<FTDI_ReadCtrl>(state, paced(), kReadingFloorMs, nullptr, 0);
}
BENCHMARK(BM_ReadingPaced)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ProgrammingInstant(benchmark::State& state)
{
    wholeRuns<FTDI_Controller>(state, instant(), kProgrammingFloorMs, cardImage().data(), kImageSize);
}
BENCHMARK(BM_ProgrammingInstant)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_ReadingInstant(benchmark::State& state)
{
    wholeRuns<FTDI_ReadCtrl>(state, instant(), kReadingFloorMs, nullptr, 0);
}
BENCHMARK(BM_ReadingInstant)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ProgrammingStock(benchmark::State& state)
{
    wholeRuns<FTDI_Controller>(state, stock(), kProgrammingFloorMs, cardImage().data(), kImageSize);
}
BENCHMARK(BM_ProgrammingStock)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ReadingStock(benchmark::State& state)
{
    wholeRuns<FTDI_ReadCtrl>(state, stock(), kReadingFloorMs, nullptr, 0);
}
BENCHMARK(BM_ReadingStock)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void verifiedRuns(benchmark::State& state, CableDeliveryConfig delivery)
{
    ServedDevice device(delivery);
    if (!device.ok) {
        state.SkipWithError("no simulated device");
        return;
    }
    const CardRecord card = test::fullCard(1234);
    QObject window;
    Runs runs;
    for (auto _ : state) {
        const double lineBefore = device.lineMs();
        WorkResults results;
        QElapsedTimer t;
        t.start();
        {
            TProgThread worker(card, QStringLiteral("K7TBENCH"), results, &window, [] {});
            worker.setVerification(true);
            worker.start();
            while (!worker.wait(QDeadlineTimer(1)))
                QCoreApplication::processEvents(); // the worker's report runs here
        }
        const bool checked = results.workSucceeded && results.check == WorkResults::Check::Equal
                             && results.journalError.isEmpty();
        runs.add(state, t, checked, kProgrammingFloorMs + 2 * kReadingFloorMs + device.lineMs() - lineBefore);
    }
    runs.report(state);
}

void BM_ProgrammingVerifiedPaced(benchmark::State& state)
{
    verifiedRuns(state, paced());
}
BENCHMARK(BM_ProgrammingVerifiedPaced)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ProgrammingVerifiedStock(benchmark::State& state)
{
    verifiedRuns(state, stock());
}
BENCHMARK(BM_ProgrammingVerifiedStock)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
