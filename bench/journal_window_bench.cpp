// The journal window on a journal of 100,000 rows: the time to the first painted grid, one
// search keystroke, and the export of every row to CSV.
#include "bench/bench_util.h"
#include "journal/journal.h"
#include "journal/journal_form.h"
#include "journal/journal_model.h"
#include "main/messages.h"
#include "tests/support/journal_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

using namespace k7t;
using namespace k7t::journal;

namespace {

using bench::median;

constexpr int kRows = 100000;

// One generated journal for all benchmarks of the run.
const QString& journalPath()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = dir.filePath(QString::fromLatin1(kFileName));
        test::writeGeneratedJournal(p, kRows);
        return p;
    }();
    return path;
}

// Notes when a widget is first painted.
struct PaintWatch : QObject {
    bool painted = false;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

void BM_OpenToFirstPaintedGrid(benchmark::State& state)
{
    MessageScript quiet;
    const QString& path = journalPath();
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        TJournalForm form(nullptr, CardSet{}, nullptr, path);
        auto* grid = form.findChild<QTableView*>(QStringLiteral("journalGrid"));
        PaintWatch watch;
        grid->viewport()->installEventFilter(&watch);
        form.show();
        while (!watch.painted)
            QCoreApplication::processEvents();
        ms.push_back(t.nsecsElapsed() / 1e6);
        state.SetIterationTime(ms.back() / 1000.0);
        if (form.model()->rowCount() != kRows || !quiet.shown().isEmpty())
            state.SkipWithError("the journal did not open whole");
    }
    state.counters["first_paint_ms"] = median(ms); // goal <= 100
    std::vector<double> openMs;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        JournalModel model;
        model.open(path, nullptr);
        openMs.push_back(t.nsecsElapsed() / 1e6);
    }
    state.counters["rows_read_ms"] = median(openMs); // of which: reading the rows' ids
}
BENCHMARK(BM_OpenToFirstPaintedGrid)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_SearchKeystroke(benchmark::State& state)
{
    MessageScript quiet;
    TJournalForm form(nullptr, CardSet{}, nullptr, journalPath());
    form.show();
    QElapsedTimer index;
    index.start();
    while (!form.model()->searchIndexBuilt())
        QCoreApplication::processEvents();
    const double indexMs = index.nsecsElapsed() / 1e6;
    auto* box = form.findChild<QLineEdit*>(QStringLiteral("searchEdit"));
    // An installer types a card number and erases it again: the texts grow and shrink, from
    // every row matching down to a few.
    const QString word = QStringLiteral("К000000123");
    std::vector<double> ms;
    int at = 0;
    int step = 1;
    for (auto _ : state) {
        at += step;
        if (at == word.size() || at == 0)
            step = -step;
        QElapsedTimer t;
        t.start();
        box->setText(word.left(at));
        QCoreApplication::processEvents(); // the grid repaints
        ms.push_back(t.nsecsElapsed() / 1e6);
        state.SetIterationTime(ms.back() / 1000.0);
    }
    box->setText(word);
    if (form.model()->rowCount() != kRows / 500)
        state.SkipWithError("the search found the wrong rows");
    state.counters["median_ms"] = median(ms); // goal <= 30
    state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
    state.counters["index_ms"] = indexMs; // once, in steps after the window is up
}
BENCHMARK(BM_SearchKeystroke)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_ExportAllRows(benchmark::State& state)
{
    JournalModel model;
    QString error;
    if (!model.open(journalPath(), &error)) {
        state.SkipWithError("the journal did not open");
        return;
    }
    QTemporaryDir out;
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        if (!model.exportCsv(out.filePath(QStringLiteral("journal.csv")), &error))
            state.SkipWithError("the export failed");
        ms.push_back(t.nsecsElapsed() / 1e6);
        state.SetIterationTime(ms.back() / 1000.0);
    }
    state.counters["export_ms"] = median(ms); // goal <= 2000
}
BENCHMARK(BM_ExportAllRows)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
