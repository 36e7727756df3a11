// Main window: construction with a full card database against construction without a
// database file (same run, alternating), and one search keystroke over 9000 full cards
// that finds nothing (all four passes).
#include "bench/bench_util.h"
#include "main/card_store.h"
#include "main/main.h"
#include "main/messages.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

using namespace k7t;

namespace {

using bench::median;

// A folder holding ProgInfo_10.K7T with 9000 cards, every text filled.
struct FullDatabaseDir {
    QTemporaryDir dir;
    FullDatabaseDir()
    {
        QDir::setCurrent(dir.path());
        CardDatabase db;
        for (int i = 0; i < kCardSlots; ++i)
            db.slot(i) = test::fullCard(i + 1);
        db.save();
    }
};

void BM_WindowConstructionFullVsNoFile(benchmark::State& state)
{
    MessageScript quiet;
    FullDatabaseDir full;
    QTemporaryDir empty;
    std::vector<double> fullMs, emptyMs;
    for (auto _ : state) {
        QDir::setCurrent(empty.path());
        QElapsedTimer t;
        t.start();
        auto a = std::make_unique<TForm1>();
        emptyMs.push_back(t.nsecsElapsed() / 1e6);
        a.reset();

        QDir::setCurrent(full.dir.path());
        t.restart();
        auto b = std::make_unique<TForm1>();
        const double ms = t.nsecsElapsed() / 1e6;
        fullMs.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
        if (b->currentSlot != 0 || !quiet.shown().isEmpty())
            state.SkipWithError("the window did not start cleanly");
    }
    state.counters["full_ms"] = median(fullMs);
    state.counters["nofile_ms"] = median(emptyMs);
    state.counters["ratio"] = median(fullMs) / median(emptyMs); // goal <= 1.3
}
BENCHMARK(BM_WindowConstructionFullVsNoFile)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_SearchKeystrokeFindingNothing(benchmark::State& state)
{
    MessageScript quiet;
    FullDatabaseDir full;
    TForm1 form;
    auto* box = form.findChild<QLineEdit*>(QStringLiteral("SearchEdit"));
    form.selectGridRow(4500); // the wrapped passes run as well
    // The window builds the row texts as soon as the event loop runs after start-up.
    QElapsedTimer idle;
    idle.start();
    QCoreApplication::processEvents();
    const double idleMs = idle.nsecsElapsed() / 1e6;
    std::vector<double> ms;
    bool flip = false;
    QElapsedTimer first;
    first.start();
    box->setText(QStringLiteral("нет такого"));
    const double firstMs = first.nsecsElapsed() / 1e6;
    for (auto _ : state) {
        flip = !flip;
        QElapsedTimer t;
        t.start();
        box->setText(flip ? QStringLiteral("нет такогоЪ") : QStringLiteral("нет такогоЬ"));
        ms.push_back(t.nsecsElapsed() / 1e6);
        state.SetIterationTime(ms.back() / 1000.0);
        if (form.currentSlot != 4499)
            state.SkipWithError("the search found something");
    }
    state.counters["median_ms"] = median(ms); // goal <= 5
    state.counters["first_ms"] = firstMs;
    state.counters["rows_built_ms"] = idleMs; // once, right after start-up
}
BENCHMARK(BM_SearchKeystrokeFindingNothing)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

} // namespace
