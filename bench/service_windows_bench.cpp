// The service windows: appending a line to a log box that already holds 10,000 lines, and
// the CPU the whole program takes with the hardware control window open against the paced
// simulated device (its own process, on a pseudo-terminal) for 10 s, with the status asked
// every 500 ms and GSM lines scrolling.
#include "bench/bench_util.h"
#include "ctrlForm/ctrlForm.h"
#include "devsim/device_model.h"
#include "bench/served_device_process.h"
#include "link/virtual_cables.h"
#include "main/messages.h"
#include "main/service_log.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace k7t;

namespace {

using bench::median;

void BM_LogAppendAt10000Lines(benchmark::State& state)
{
    QPlainTextEdit box;
    setUpServiceLog(&box);
    box.resize(520, 260);
    box.show();
    const QTime at(13, 5, 9);
    const QString text = QStringLiteral("TX(3): 51 0C A3 ");
    for (int i = 0; i < 10000; ++i)
        appendServiceLog(&box, at, text);
    QCoreApplication::processEvents();
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        appendServiceLog(&box, at, text);
        QCoreApplication::processEvents(); // the repaint of the new line
        ms.push_back(t.nsecsElapsed() / 1e6);
        state.SetIterationTime(ms.back() / 1000.0);
    }
    state.counters["median_ms"] = median(ms); // goal <= 1
    state.counters["lines"] = box.blockCount();
}
BENCHMARK(BM_LogAppendAt10000Lines)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_ControlWindowCpu10s(benchmark::State& state)
{
    MessageScript quiet;
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    for (auto _ : state) {
        // The device in a process of its own, so only the utility's use is counted.
        bench::DeviceProcess device(QStringLiteral("K7TBENCH"), [](DeviceModel& model) {
            // The device logs its GSM exchange, a line every 200 ms, from the start.
            model.service().setGsmLineInterval(200);
            model.service().setGsmLog(true);
        });

        TForm4 form;
        form.findChild<QCheckBox*>(QStringLiteral("CheckBox1"))->setChecked(true);
        auto* ism = form.findChild<QPlainTextEdit*>(QStringLiteral("ismLog"));
        auto* gsm = form.findChild<QPlainTextEdit*>(QStringLiteral("gsmLog"));
        form.show();
        QCoreApplication::processEvents();
        const double cpu0 = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        QEventLoop loop;
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        const double cpu = cpuSeconds() - cpu0;
        const double seconds = wall.nsecsElapsed() / 1e9;
        form.hide();
        state.SetIterationTime(seconds);
        state.counters["cpu_percent"] = 100.0 * cpu / seconds; // goal <= 3
        state.counters["gsm_lines"] = gsm->blockCount();
        state.counters["exchange_lines"] = ism->toPlainText().isEmpty() ? 0 : ism->blockCount();
        device.stop();
        if (gsm->blockCount() < 20)
            state.SkipWithError("the device did not answer");
    }
    qunsetenv("XDG_RUNTIME_DIR");
}
BENCHMARK(BM_ControlWindowCpu10s)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
