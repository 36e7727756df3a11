// Whole programming and reading runs against the simulated device on a pseudo-terminal,
// published as a virtual cable and answering at once, with the system clock. Each run is
// set against the fixed waits on its path, the protocol's floor:
//   programming: 200 (attention) + 10 (WRITE poll) + 11 x 10 (one poll after each frame) = 320 ms
//   reading:     200 (attention) + 500 (DEVICE) + 500 (READ) + 11 x 10 (one poll per NEXT) = 1310 ms
// Goal: ratio <= 1.15 for both.
#include "bench/bench_util.h"
#include "devsim/device_model.h"
#include "devsim/pty_runner.h"
#include "link/device_image.h"
#include "link/ftdi_controller.h"
#include "tests/support/test_support.h"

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
    ServedDevice() : runner(model)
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
    QTemporaryDir runtime;
    DeviceModel model;
    PtyRunner runner;
    std::thread thread;
    bool ok = false;
};

template <typename Connection>
void wholeRuns(benchmark::State& state, double floorMs, const uint8_t* image, int length)
{
    ServedDevice device;
    if (!device.ok) {
        state.SkipWithError("no simulated device");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        int result = -1;
        {
            Connection connection;
            connection.setSerialNumber(QStringLiteral("K7TBENCH"));
            if (connection.open(image, length) == 0)
                result = connection.runExchange();
        }
        const double elapsed = t.nsecsElapsed() / 1e6;
        if (result != 0)
            state.SkipWithError("the run failed");
        ms.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000.0);
    }
    state.counters["median_ms"] = median(ms);
    state.counters["floor_ms"] = floorMs;
    state.counters["ratio"] = median(ms) / floorMs; // goal <= 1.15
}

void BM_ProgrammingRun(benchmark::State& state)
{
    const CardRecord card = test::fullCard(1234);
    uint8_t image[kImageSize];
    uint16_t crc = 0;
    buildDeviceImage(&card, image, &crc);
    wholeRuns<FTDI_Controller>(state, kProgrammingFloorMs, image, kImageSize);
}
BENCHMARK(BM_ProgrammingRun)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_ReadingRun(benchmark::State& state)
{
    wholeRuns<FTDI_ReadCtrl>(state, kReadingFloorMs, nullptr, 0);
}
BENCHMARK(BM_ReadingRun)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
