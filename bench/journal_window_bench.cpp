// The journal window on a journal of 1,000,000 rows: the time to the first painted grid
// (goal <= 300 ms), the search keystrokes from the first moment the window is up (goal: none
// holds the window more than 100 ms), the memory with the window open and searched (goal
// <= 150 MB resident), and the export of every row to CSV with its progress (goal <= 10 s).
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
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>
#include <ctime>
#include <unistd.h>
#include <vector>

using namespace k7t;
using namespace k7t::journal;

namespace {

using bench::median;

constexpr int kRows = 1000000;
constexpr int kGenerated = 100000;

// One generated journal for all benchmarks of the run: 100,000 generated rows, copied nine
// times more (each copy with new UUIDs, later in time).
const QString& journalPath()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = dir.filePath(QString::fromLatin1(kFileName));
        test::writeGeneratedJournal(p, kGenerated);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("copies"));
            db.setDatabaseName(p);
            db.open();
            QSqlQuery q(db);
            for (int copy = 1; copy < kRows / kGenerated; ++copy)
                q.exec(QStringLiteral("INSERT INTO exchanges (uuid, host, local_time, utc_time, kind, result, reason,"
                                      " slot, device_code, card_number, object_name, cable_serial, firmware,"
                                      " image_crc, prog_id, block) SELECT lower(hex(randomblob(16))), host,"
                                      " strftime('%Y-%m-%dT%H:%M:%f', local_time, '+%1 days'), utc_time, kind, result,"
                                      " reason, slot, device_code, card_number, object_name, cable_serial, firmware,"
                                      " image_crc, prog_id, block FROM exchanges WHERE id <= %2 ORDER BY id")
                           .arg(copy * 70)
                           .arg(kGenerated));
            q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
            q.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("copies"));
        return p;
    }();
    return path;
}

// The processor time the calling thread has used, in ms.
double threadCpuMs()
{
    timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The resident memory of this process now, in MB.
double residentMb()
{
    QFile status(QStringLiteral("/proc/self/statm"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = status.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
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
    state.counters["first_paint_ms"] = median(ms); // goal <= 300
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
    journalPath();
    const double before = residentMb();
    TJournalForm form(nullptr, CardSet{}, nullptr, journalPath());
    form.show();
    QCoreApplication::processEvents(); // the first paint
    auto* box = form.findChild<QLineEdit*>(QStringLiteral("searchEdit"));
    // An installer types a card number and erases it again, from the first moment on: the
    // texts grow and shrink, from every row matching down to a few.
    const QString word = QStringLiteral("К000000123");
    std::vector<double> ms;
    std::vector<double> cpuMs; // of the window's thread: what a keystroke costs it on a busy machine
    int at = 0;
    int step = 1;
    QElapsedTimer sinceOpen;
    sinceOpen.start();
    for (auto _ : state) {
        at += step;
        if (at == word.size() || at == 0)
            step = -step;
        QElapsedTimer t;
        t.start();
        const double cpuStart = threadCpuMs();
        box->setText(word.left(at));
        QCoreApplication::processEvents(); // the grid repaints
        ms.push_back(t.nsecsElapsed() / 1e6);
        cpuMs.push_back(threadCpuMs() - cpuStart);
        state.SetIterationTime(ms.back() / 1000.0);
    }
    // The rows found for the whole word: the texts read once, then the search itself.
    box->setText(word);
    QElapsedTimer answer;
    answer.start();
    while (form.model()->searching())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); // the answer wakes it
    const double answerMs = answer.nsecsElapsed() / 1e6;
    const double indexMs = sinceOpen.nsecsElapsed() / 1e6;
    if (form.model()->rowCount() != kRows / 500)
        state.SkipWithError("the search found the wrong rows");
    // And once more, with the texts read: a search's answer alone.
    box->setText(word.left(5));
    while (form.model()->searching())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); // the answer wakes it
    answer.start();
    box->setText(word);
    while (form.model()->searching())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); // the answer wakes it
    state.counters["median_ms"] = median(ms);                           // a keystroke
    state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end()); // goal <= 100
    state.counters["max_cpu_ms"] = *std::max_element(cpuMs.begin(), cpuMs.end());
    state.counters["first_answer_ms"] = indexMs;                        // texts read, rows found
    state.counters["tail_of_first_ms"] = answerMs;
    state.counters["answer_ms"] = answer.nsecsElapsed() / 1e6;          // a search with the texts read
    state.counters["resident_mb"] = residentMb();                       // goal <= 150
    state.counters["window_mb"] = residentMb() - before;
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
        int told = 0;
        if (!model.exportCsv(out.filePath(QStringLiteral("journal.csv")), &error, [&](qsizetype, qsizetype) {
                ++told; // as the window's progress bar is told, and asked for "Отмена"
                QCoreApplication::processEvents();
                return true;
            }))
            state.SkipWithError("the export failed");
        if (told < 100)
            state.SkipWithError("the progress was told too seldom");
        ms.push_back(t.nsecsElapsed() / 1e6);
        state.SetIterationTime(ms.back() / 1000.0);
    }
    state.counters["export_ms"] = median(ms); // goal <= 10000
}
BENCHMARK(BM_ExportAllRows)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
