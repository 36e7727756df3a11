// A device that floods the service link: the hardware control window open against the
// simulated device (its own process, on a pseudo-terminal) that sends empty packets back to
// back at the line rate, for 60 s. Measures how much the program's memory grows.
#include "ctrlForm/ctrlForm.h"
#include "devsim/device_model.h"
#include "bench/served_device_process.h"
#include "link/virtual_cables.h"
#include "main/messages.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace k7t;

namespace {

// The resident memory of this process, in megabytes.
double residentMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

void runEvents(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void BM_ControlWindowMemoryUnderFlood60s(benchmark::State& state)
{
    MessageScript quiet;
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    for (auto _ : state) {
        // The device in a process of its own, so only the utility's use is counted.
        bench::DeviceProcess device(QStringLiteral("K7TFLOOD"), [](DeviceModel& model) {
            model.service().setFlood(true);
        });

        TForm4 form;
        auto* ism = form.findChild<QPlainTextEdit*>(QStringLiteral("ismLog"));
        form.show();
        runEvents(2000); // woken, asked for the status: the flood is under way
        const double before = residentMb();
        double peak = before;
        QElapsedTimer wall;
        wall.start();
        for (int s = 0; s < 60; ++s) {
            runEvents(1000);
            peak = std::max(peak, residentMb());
        }
        const double after = residentMb();
        state.SetIterationTime(wall.nsecsElapsed() / 1e9);
        state.counters["rss_before_mb"] = before;
        state.counters["growth_mb"] = after - before;     // goal <= 20
        state.counters["peak_growth_mb"] = peak - before;
        state.counters["flood_named"] =
            ism->toPlainText().contains(QStringLiteral("Устройство передаёт без остановки")) ? 1 : 0;
        form.hide();
        device.stop();
    }
    qunsetenv("XDG_RUNTIME_DIR");
}
BENCHMARK(BM_ControlWindowMemoryUnderFlood60s)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
