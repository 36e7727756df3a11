// Card database: saving 9000 cards atomically against one plain write of the same bytes
// with fsync (same run, alternating), loading the full database, and the memory a start
// needs to keep a very large damaged file aside.
#include "bench/bench_util.h"
#include "main/card_store.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace k7t;

namespace {

struct FullDatabase {
    QTemporaryDir dir;
    CardDatabase db;
    FullDatabase()
    {
        QDir::setCurrent(dir.path());
        for (int i = 0; i < kCardSlots; ++i)
            db.slot(i) = test::fullCard(i + 1);
    }
};

using bench::median;

void plainWrite(const char* path, const CardDatabase& db)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::size_t tableBytes = std::size_t(kCardSlots) * kCardRecordSize;
    std::vector<char> all(tableBytes + kCardRecordSize);
    std::memcpy(all.data(), db.table(), tableBytes);
    std::memcpy(all.data() + tableBytes, &db.cardTemplate(), kCardRecordSize);
    if (::write(fd, all.data(), all.size()) != ssize_t(all.size()))
        std::abort();
    ::fsync(fd);
    ::close(fd);
}

void BM_SaveAtomicVsPlainWrite(benchmark::State& state)
{
    FullDatabase full;
    std::vector<double> atomicMs, plainMs;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        plainWrite("plain.bin", full.db);
        plainMs.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        if (!full.db.save())
            state.SkipWithError("save failed");
        const double ms = t.nsecsElapsed() / 1e6;
        atomicMs.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["atomic_ms"] = median(atomicMs);
    state.counters["plain_ms"] = median(plainMs);
    state.counters["ratio"] = median(atomicMs) / median(plainMs); // goal <= 1.5
}
BENCHMARK(BM_SaveAtomicVsPlainWrite)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_LoadFullDatabase(benchmark::State& state)
{
    FullDatabase full;
    full.db.save();
    std::vector<double> ms;
    for (auto _ : state) {
        CardDatabase fresh;
        QElapsedTimer t;
        t.start();
        const LoadReport r = fresh.load();
        ms.push_back(t.nsecsElapsed() / 1e6);
        if (r.outcome != LoadOutcome::Loaded)
            state.SkipWithError("load failed");
    }
    state.counters["median_ms"] = median(ms); // goal <= 20
}
BENCHMARK(BM_LoadFullDatabase)->Iterations(50)->Unit(benchmark::kMillisecond);

// A damaged database file far larger than any real one is copied aside at start-up: the copy
// must go in pieces, so the memory the start needs does not grow with the file.
void BM_KeepAsideLargeDamagedFile(benchmark::State& state)
{
    constexpr qint64 kSize = (256ll << 20) + 5; // not a whole number of records
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    std::vector<double> growthMiB;
    for (auto _ : state) {
        const int fd = ::open(kCardDatabaseFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, kSize) != 0)
            state.SkipWithError("no room for the file");
        ::close(fd);
        const long grownKiB = test::keepAsidePeakGrowthKiB();
        if (grownKiB < 0)
            state.SkipWithError("the file was not kept aside");
        growthMiB.push_back(grownKiB / 1024.0);
        for (const QString& name : QDir().entryList(QDir::Files | QDir::Hidden))
            QFile::remove(name);
    }
    state.counters["file_mib"] = double(kSize >> 20);
    state.counters["peak_growth_mib"] = median(growthMiB); // goal: a few MiB, whatever the file's size
}
BENCHMARK(BM_KeepAsideLargeDamagedFile)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
