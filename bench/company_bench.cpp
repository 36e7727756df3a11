// The company store against a real PostgreSQL on this machine (a throwaway cluster):
//   first push of 9000 cards from one laptop: goal <= 5 s;
//   first pull of 9000 cards into an empty laptop: goal <= 5 s;
//   a sync with nothing to do: goal median <= 50 ms;
//   a colleague's saved card reaches another laptop's file: goal median <= 2 s after the save;
//   push of 100,000 journal rows: goal <= 20 s.
// Times run from the request to the store saying it has nothing left to do (or to the card in
// the other laptop's file).
#include "bench/bench_cluster.h"
#include "bench/bench_util.h"
#include "journal/journal_store.h"
#include "main/text1251.h"
#include "tests/support/company_laptops.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>
#include <benchmark/benchmark.h>

using namespace k7t;
using namespace k7t::test;

namespace {

// Returns the seconds from this call until done() holds, checked through waitUntil with a limit of
// 120000; -1 when it never holds, which is why the callers' ok counters test for >= 0.
double timed(const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    if (!waitUntil(done, 120000))
        return -1;
    return double(t.nsecsElapsed()) / 1e9;
}

QString freshUri(const QString& user)
{
    // Each call makes a new database in the shared cluster, so every laptop built from it starts
    // against an empty store.
    return cluster().socketUri(user, cluster().freshDatabase());
}

void fill(Laptop& l)
{
    // Slots 0 to 8999, each given fullCard(s), stored in one storeCards call.
    QVector<QPair<int, CardRecord>> cards;
    for (int s = 0; s < 9000; ++s)
        cards << qMakePair(s, fullCard(s));
    l.cards().storeCards(cards, nullptr);
}

void BM_FirstPushAndPullOf9000Cards(benchmark::State& state)
{
    for (auto _ : state) {
        // A new database each iteration, so the push is a first push and the pull a first pull.
        const QString db = cluster().freshDatabase();
        Laptop a(cluster().socketUri(QStringLiteral("anna"), db), false);
        fill(a);
        QElapsedTimer t;
        t.start();
        a.start();
        // The push is over once anna's store reports idle.
        const double push = timed([&] { return a.store().idle(); });
        Laptop b(cluster().socketUri(QStringLiteral("boris"), db), false);
        b.start();
        // Idle alone does not end the pull: boris must also hold all 9000 live cards.
        const double pull = timed([&] { return b.store().idle() && b.cards().liveCards() == 9000; });
        // The manual time is push plus pull; the ok counters are 1 or 0.
        state.SetIterationTime(push + pull);
        state.counters["push_s"] = push;
        state.counters["pull_s"] = pull;
        state.counters["push_ok_le_5s"] = push >= 0 && push <= 5;
        state.counters["pull_ok_le_5s"] = pull >= 0 && pull <= 5;
    }
}
BENCHMARK(BM_FirstPushAndPullOf9000Cards)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SyncWithNothingToDoAndAColleaguesCard(benchmark::State& state)
{
    const QString db = cluster().freshDatabase();
    Laptop a(cluster().socketUri(QStringLiteral("anna"), db), false);
    fill(a);
    a.start();
    Laptop b(cluster().socketUri(QStringLiteral("boris"), db));
    // Both laptops are settled before any timing, so the loops below measure only the syncs and
    // edits.
    settle({&a, &b}, 1);
    std::vector<double> idle, arrival;
    for (auto _ : state) {
        // Thirty forced syncs with nothing new to send or fetch, each timed until the store is
        // idle again.
        for (int i = 0; i < 30; ++i) {
            a.store().syncNow();
            idle.push_back(timed([&] { return a.store().idle(); }));
        }
        for (int i = 0; i < 20; ++i) {
            CardRecord c = a.cards().card(i);
            setText(c.remark, QStringLiteral("Правка %1").arg(i));
            // The slot on boris's side is looked up by code through slotOfCode rather than taken
            // to be i.
            const int slot = b.slotOfCode(i);
            QElapsedTimer t;
            t.start();
            a.save(i, c);
            // Arrival is measured to the moment boris's cards hold the same bytes as the saved
            // record.
            waitUntil([&] { return recordBytes(b.cards().card(slot)) == recordBytes(c); });
            arrival.push_back(double(t.nsecsElapsed()) / 1e9);
            // Rereads boris's folder from disk, so a card that reached only memory is still
            // reported.
            company::FileCards onDisk(b.folder());
            if (recordBytes(onDisk.card(slot)) != recordBytes(c))
                state.SkipWithError("the card is not in the other laptop's file");
        }
        state.SetIterationTime(bench::median(idle));
    }
    state.counters["nothing_to_do_median_ms"] = bench::median(idle) * 1000;
    state.counters["nothing_to_do_ok_le_50ms"] = bench::median(idle) <= 0.05;
    state.counters["colleague_card_median_ms"] = bench::median(arrival) * 1000;
    // Safe to dereference: the loop above always adds 20 arrivals.
    state.counters["colleague_card_max_ms"] = *std::max_element(arrival.begin(), arrival.end()) * 1000;
    state.counters["colleague_card_ok_le_2s"] = bench::median(arrival) <= 2;
}
BENCHMARK(BM_SyncWithNothingToDoAndAColleaguesCard)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PushOf100000JournalRows(benchmark::State& state)
{
    for (auto _ : state) {
        Laptop a(freshUri(QStringLiteral("anna")), false);
        // 100,000 rows, each with its 300-byte block, as programmings leave them.
        journal::recordRun({programmingEntry()}, a.folder());
        {
            // A named connection that is closed and goes out of scope in this block before
            // removeDatabase below, as Qt requires.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
            db.setDatabaseName(QDir(a.folder()).filePath(QLatin1String(journal::kFileName)));
            db.open();
            // One transaction for all inserts, so filling does not pay a commit per row.
            db.transaction();
            QSqlQuery insert(db);
            // Copies row 1, the one recordRun just wrote, binding only a new UUID; with 99,999
            // copies the table holds 100,000 rows.
            insert.prepare(QStringLiteral("INSERT INTO exchanges (uuid, host, local_time, utc_time, kind, result, reason,"
                                          " slot, device_code, card_number, object_name, cable_serial, firmware,"
                                          " image_crc, prog_id, block) SELECT ?, host, local_time, utc_time, kind,"
                                          " result, reason, slot, device_code, card_number, object_name,"
                                          " cable_serial, firmware, image_crc, prog_id, block FROM exchanges WHERE id = 1"));
            for (int i = 1; i < 100000; ++i) {
                insert.addBindValue(QUuid::createUuid().toString(QUuid::WithoutBraces));
                insert.exec();
            }
            db.commit();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fill"));
        // The store starts only after the file is filled, so the timing covers the push alone.
        a.start();
        const double s = timed([&] { return a.store().idle(); });
        state.SetIterationTime(s);
        state.counters["push_s"] = s;
        state.counters["ok_le_20s"] = s >= 0 && s <= 20;
    }
}
BENCHMARK(BM_PushOf100000JournalRows)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
