// The journal at 100,000 rows (each with its 300-byte block, as a programming leaves them):
//   adding the rows of one run, as a worker does (its own connection, opened and closed):
//     goal median <= 2 ms per row;
//   the check at start (open, schema version, the table's last row): goal <= 50 ms.
#include "bench/bench_util.h"
#include "journal/journal_store.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <benchmark/benchmark.h>
#include <vector>

using namespace k7t;
using namespace k7t::journal;

namespace {

constexpr int kRows = 100000;


// A journal folder of kRows rows, built once per program in bulk (one transaction).
const QString& fullJournal()
{
    static QTemporaryDir dir;
    static const bool built = [] {
        if (!recordRun({test::programmingEntry()}, dir.path()).isEmpty())
            return false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
            db.setDatabaseName(QDir(dir.path()).filePath(QLatin1String(kFileName)));
            db.open();
            db.transaction();
            QSqlQuery insert(db);
            insert.prepare(QStringLiteral("INSERT INTO exchanges (uuid, host, local_time, utc_time, kind, result, reason,"
                                          " slot, device_code, card_number, object_name, cable_serial, firmware,"
                                          " image_crc, prog_id, block) SELECT ?, host, local_time, utc_time, kind,"
                                          " result, reason, slot, device_code, card_number, object_name,"
                                          " cable_serial, firmware, ? , prog_id, block FROM exchanges WHERE id = 1"));
            for (int i = 1; i < kRows; ++i) {
                insert.addBindValue(QUuid::createUuid().toString(QUuid::WithoutBraces));
                insert.addBindValue(i & 0xFFFF);
                insert.exec();
            }
            db.commit();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fill"));
        return true;
    }();
    static const QString path = built ? dir.path() : QString();
    return path;
}

void BM_JournalAppendAt100k(benchmark::State& state)
{
    const QString folder = fullJournal();
    if (folder.isEmpty()) {
        state.SkipWithError("journal not built");
        return;
    }
    JournalKeeper keeper(folder); // as the program holds one from its start
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const QString error = recordRun({test::programmingEntry()}, folder);
        ms.push_back(t.nsecsElapsed() / 1e6);
        if (!error.isEmpty()) {
            state.SkipWithError(qPrintable(error));
            break;
        }
    }
    state.counters["median_ms"] = bench::median(ms);
}
BENCHMARK(BM_JournalAppendAt100k)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_JournalStartCheckAt100k(benchmark::State& state)
{
    const QString folder = fullJournal();
    if (folder.isEmpty()) {
        state.SkipWithError("journal not built");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const QString notice = prepareJournal(folder);
        ms.push_back(t.nsecsElapsed() / 1e6);
        if (!notice.isEmpty()) {
            state.SkipWithError("the journal was taken for damaged");
            break;
        }
    }
    state.counters["median_ms"] = bench::median(ms);
    state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
}
BENCHMARK(BM_JournalStartCheckAt100k)->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace
