// The company store in the windows, against a real PostgreSQL on this machine (a throwaway
// cluster):
//   opening "Вся фирма" on a server journal of 1,000,000 rows: first painted page <= 300 ms
//   (measured beside a journal of 1,000 rows: the keyset pages cost the same);
//   a search keystroke there: median <= 300 ms, the search done by the server;
//   the status line's update after a colleague's change arrives: median <= 2 s.
// Windows run on the offscreen platform, made as the program makes them.
#include "bench/bench_cluster.h"
#include "bench/bench_util.h"
#include "company/server_journal_model.h"
#include "journal/journal.h"
#include "journal/journal_form.h"
#include "main/main.h"
#include "main/program_windows.h"
#include "main/messages.h"
#include "main/text1251.h"
#include "tests/support/company_laptops.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/test_support.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

using namespace k7t;
using namespace k7t::test;

namespace {

// A store's database with rows journal rows from two laptops: every fourth a programming with
// its 300-byte block, objects and card numbers over 900 devices.
QString journalOf(int rows)
{
    const QString db = cluster().freshDatabase();
    const QString sql = QStringLiteral(
        "INSERT INTO k7t.journal (uuid, host, local_time, utc_time, kind, result, reason, slot, device_code,"
        " card_number, object_name, cable_serial, firmware, image_crc, prog_id, block, arrived_at, arrived_by)"
        " SELECT gen_random_uuid(), CASE WHEN i % 2 = 0 THEN 'laptop-anna' ELSE 'laptop-boris' END,"
        " to_char(timestamp '2026-01-01' + i * interval '1 minute', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS'),"
        " to_char(timestamp '2026-01-01' + i * interval '1 minute', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'),"
        " i % 4, CASE WHEN i % 7 = 0 THEN 3 ELSE 0 END,"
        " CASE WHEN i % 7 = 0 THEN 'Устройство не отвечает' ELSE '' END, i % 9000, i % 900,"
        " 'К' || lpad((i % 900)::text, 9, '0'), 'Магазин «Продукты» №' || (i % 900), 'K7TSIM01', '56.12',"
        " (i::bigint * 7919) % 65536, CASE WHEN i % 4 = 0 THEN (i::bigint * 7919) % 65536 END,"
        " CASE WHEN i % 4 = 0 THEN decode(repeat('5a', 300), 'hex') END, now(),"
        " CASE WHEN i % 2 = 0 THEN 'anna' ELSE 'boris' END"
        " FROM generate_series(1, %1) AS i; ANALYZE k7t.journal;")
                            .arg(rows);
    if (!cluster().psql(sql, nullptr, QString(), db)) {
        std::fprintf(stderr, "%s\n", cluster().error().toLocal8Bit().constData());
        return {};
    }
    return db;
}

// The main window and its store as the program entry makes them, connected as anna.
struct Window {
    explicit Window(const QString& uri)
    {
        store->start(uri);
        form->show();
        waitUntil([&] { return store->idle(); }, 60000);
    }
    ProgramWindows windows;
    std::unique_ptr<TForm1>& form = windows.form1;
    std::unique_ptr<company::CompanyStore>& store = windows.companyStore;
};

// Seconds from ticking "Вся фирма" in a new journal window to the grid's first paint with rows.
double openCompanyJournal(Window& w)
{
    journal::TJournalForm journalForm(w.form.get(), w.form->cardSet(), nullptr, QStringLiteral("none.sqlite"));
    journalForm.setCompanyStore(w.store.get());
    journalForm.show();
    QCoreApplication::processEvents();
    auto* grid = journalForm.findChild<QTableView*>(QStringLiteral("journalGrid"));
    struct PaintWatch : QObject {
        QTableView* grid = nullptr;
        bool painted = false;
        bool eventFilter(QObject* o, QEvent* e) override
        {
            if (e->type() == QEvent::Paint && grid->model()->rowCount() > 0)
                painted = true;
            return QObject::eventFilter(o, e);
        }
    } watch;
    watch.grid = grid;
    grid->viewport()->installEventFilter(&watch);
    QElapsedTimer t;
    t.start();
    journalForm.findChild<QCheckBox*>(QStringLiteral("companyCheck"))->click();
    if (!waitUntil([&] { return watch.painted; }, 30000))
        return -1;
    return double(t.nsecsElapsed()) / 1e9;
}

void BM_OpenCompanyJournalAndSearch(benchmark::State& state)
{
    const QString small = journalOf(1000);
    const QString large = journalOf(1000000);
    if (small.isEmpty() || large.isEmpty()) {
        state.SkipWithError("journal not filled");
        return;
    }
    MessageScript quiet;
    InTempDir dir;
    std::vector<double> open1k, open1m, keystroke, rare;
    for (auto _ : state) {
        {
            Window w(cluster().socketUri(QStringLiteral("anna"), small));
            for (int i = 0; i < 10; ++i)
                open1k.push_back(openCompanyJournal(w));
        }
        Window w(cluster().socketUri(QStringLiteral("anna"), large));
        for (int i = 0; i < 10; ++i)
            open1m.push_back(openCompanyJournal(w));

        // Keystrokes: a card number typed digit by digit, an object's words, a computer; and a
        // text no row holds (the server reads every row for it).
        company::ServerJournalModel model(w.store.get());
        model.reload();
        waitUntil([&] { return !model.loading(); });
        auto typed = [&](const QString& text, std::vector<double>* into) {
            QElapsedTimer t;
            t.start();
            model.setSearchText(text);
            waitUntil([&] { return !model.loading(); }, 60000);
            into->push_back(double(t.nsecsElapsed()) / 1e9);
        };
        const QString number = QStringLiteral("К000000417");
        for (int n = 1; n <= number.size(); ++n)
            typed(number.left(n), &keystroke);
        const QString object = QStringLiteral("Магазин «Продукты» №4");
        for (int n = 1; n <= object.size(); ++n)
            typed(object.left(n), &keystroke);
        for (const QString& s : {QStringLiteral("laptop-b"), QStringLiteral("anna"), QStringLiteral("417")})
            typed(s, &keystroke);
        for (const QString& s : {QStringLiteral("Нет такого"), QStringLiteral("zzz"), QStringLiteral("Склад")})
            typed(s, &rare);
        state.SetIterationTime(bench::median(open1m));
    }
    state.counters["open_1k_median_ms"] = bench::median(open1k) * 1000;
    state.counters["open_1m_median_ms"] = bench::median(open1m) * 1000;
    state.counters["open_1m_max_ms"] = *std::max_element(open1m.begin(), open1m.end()) * 1000;
    state.counters["open_ok_le_300ms"] = bench::median(open1m) > 0 && bench::median(open1m) <= 0.3;
    state.counters["keystroke_median_ms"] = bench::median(keystroke) * 1000;
    state.counters["keystroke_max_ms"] = *std::max_element(keystroke.begin(), keystroke.end()) * 1000;
    state.counters["keystroke_ok_le_300ms"] = bench::median(keystroke) <= 0.3;
    state.counters["no_match_median_ms"] = bench::median(rare) * 1000;
}
BENCHMARK(BM_OpenCompanyJournalAndSearch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StatusLineAfterAColleaguesChange(benchmark::State& state)
{
    const QString db = cluster().freshDatabase();
    MessageScript quiet;
    InTempDir dir;
    Window w(cluster().socketUri(QStringLiteral("anna"), db));
    // The colleague's laptop runs with the program's own timings.
    Laptop b(cluster().socketUri(QStringLiteral("boris"), db), false);
    b.store().start(b.uri);
    waitUntil([&] { return b.store().idle(); }, 60000);
    auto* label = w.form->findChild<QLabel*>(QStringLiteral("companyLabel"));
    std::vector<double> seconds;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            CardRecord c = fullCard(1000 + i);
            setText(c.remark, QStringLiteral("Правка %1").arg(i));
            const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
            QElapsedTimer t;
            t.start();
            b.save(i, c);
            // The card is in this laptop's table and the line tells of the sync that brought it.
            const bool shown = waitUntil(
                [&] {
                    const company::CompanyState s = w.store->state();
                    bool arrived = false;
                    for (int slot = 0; slot < kCardSlots && !arrived; ++slot)
                        arrived = recordBytes(w.form->cards.slot(slot)) == recordBytes(c);
                    return arrived && s.lastSync >= before && label->text() == company::statusText(s) &&
                           label->text().startsWith(QStringLiteral("Общая база: синхронизировано в"));
                },
                30000);
            seconds.push_back(shown ? double(t.nsecsElapsed()) / 1e9 : 30);
        }
        state.SetIterationTime(bench::median(seconds));
    }
    state.counters["status_median_ms"] = bench::median(seconds) * 1000;
    state.counters["status_max_ms"] = *std::max_element(seconds.begin(), seconds.end()) * 1000;
    state.counters["status_ok_le_2s"] = bench::median(seconds) <= 2;
}
BENCHMARK(BM_StatusLineAfterAColleaguesChange)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
