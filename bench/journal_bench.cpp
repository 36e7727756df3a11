// The journal at 1,000,000 rows (each with its 300-byte block, as a programming leaves them):
//   adding the rows of one run, as a worker does (its own connection, opened and closed, the
//     files checked, the schema compared, and what it can of the -wal file copied into the
//     journal afterwards): goal median <= 2 ms per row;
//   the start (the check: files, schema, the table's last row; then the connection held for
//     the program's life): goal <= 500 ms, and far less in practice.
#include "bench/bench_util.h"
#include "journal/journal_store.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <vector>

using namespace k7t;
using namespace k7t::journal;

namespace {

constexpr int kRows = 1000000;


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
            // Doubling the rows until there are kRows: each copy a new UUID and another CRC.
            for (int rows = 1; rows < kRows; rows *= 2) {
                insert.prepare(QStringLiteral(
                    "INSERT INTO exchanges (uuid, host, local_time, utc_time, kind, result, reason, slot,"
                    " device_code, card_number, object_name, cable_serial, firmware, image_crc, prog_id, block)"
                    " SELECT lower(hex(randomblob(16))), host, local_time, utc_time, kind, result, reason, slot,"
                    " device_code, card_number, object_name, cable_serial, firmware, (id * 7919) & 65535, prog_id,"
                    " block FROM exchanges WHERE id <= ?"));
                insert.addBindValue(std::min(rows, kRows - rows));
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

void BM_JournalAppendAt1M(benchmark::State& state)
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
BENCHMARK(BM_JournalAppendAt1M)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_JournalStartAt1M(benchmark::State& state)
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
        JournalKeeper keeper(folder);
        ms.push_back(t.nsecsElapsed() / 1e6);
        if (!notice.isEmpty()) {
            state.SkipWithError("the journal was taken for damaged");
            break;
        }
    }
    state.counters["median_ms"] = bench::median(ms); // goal <= 500
    state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
}
BENCHMARK(BM_JournalStartAt1M)->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace
