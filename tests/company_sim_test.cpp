// A company in simulation: 20 laptops (sync engines, no windows) against one real PostgreSQL
// server create, edit and delete cards at random and go offline and back, while the server is
// restarted twice. At the end every laptop holds the server's cards, no two live cards share a
// code, and the server's journal holds exactly the rows the laptops wrote.
#include "company/company.h"
#include "journal/journal_store.h"
#include "main/text1251.h"
#include "tests/support/company_laptops.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/test_support.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSet>
#include <QUuid>
#include <gtest/gtest.h>

using namespace k7t;
using namespace k7t::test;

namespace {

constexpr int kLaptops = 20;

QList<QByteArray> serverLiveRecords(PgCluster& cluster)
{
    QString out;
    EXPECT_TRUE(cluster.psql(QStringLiteral("SELECT encode(record, 'hex') FROM k7t.cards WHERE NOT deleted"), &out));
    QList<QByteArray> records;
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        records << QByteArray::fromHex(line.trimmed().toLatin1());
    std::sort(records.begin(), records.end());
    return records;
}

} // namespace

TEST(CompanySimulation, TwentyLaptopsAndTwoServerRestartsEndInStep)
{
    PgCluster cluster(true);
    ASSERT_TRUE(cluster.ok()) << cluster.error().toStdString();
    std::vector<std::unique_ptr<Laptop>> laptops;
    for (int i = 0; i < kLaptops; ++i) {
        const QString role = QStringLiteral("installer%1").arg(i);
        ASSERT_TRUE(cluster.addInstaller(role));
        laptops.push_back(std::make_unique<Laptop>(cluster.socketUri(role), false));
        laptops.back()->cards().inMemoryOnly = true; // 20 laptops writing 7 MB per change is a disk test
        laptops.back()->start();
    }
    std::vector<Laptop*> all;
    for (auto& l : laptops)
        all.push_back(l.get());

    QRandomGenerator random(20261215);
    const int seconds = qEnvironmentVariableIntValue("K7T_SIM_SECONDS") > 0 ? qEnvironmentVariableIntValue("K7T_SIM_SECONDS")
                                                                           : 60;
    std::vector<bool> online(kLaptops, true);
    int restarts = 0;
    int rowsWritten = 0;
    int edits = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000) {
        // Two restarts of the server, a third and two thirds of the way.
        if (restarts < 2 && clock.elapsed() > (restarts + 1) * seconds * 1000 / 3) {
            ASSERT_TRUE(cluster.stop());
            waitUntil([] { return false; }, 300);
            ASSERT_TRUE(cluster.start());
            ++restarts;
        }
        const int who = int(random.bounded(kLaptops));
        Laptop& l = *laptops[std::size_t(who)];
        const int slot = int(random.bounded(60));
        const CardRecord current = l.cards().card(slot);
        switch (random.bounded(10)) {
        case 0: case 1: case 2: { // a new card, with a code free as far as this laptop can tell
            if (!isEmptySlot(current))
                break;
            const int code = int(random.bounded(400));
            if (l.slotOfCode(code) >= 0 || l.store().checkCode(code, slot).taken)
                break;
            l.save(slot, fullCard(code));
            ++edits;
            break;
        }
        case 3: case 4: case 5: { // an edit
            if (isEmptySlot(current))
                break;
            CardRecord c = current;
            setText(c.remark, QStringLiteral("Правка %1").arg(++edits));
            c.changedAt = double(c.changedAt) + 0.001;
            l.save(slot, c);
            break;
        }
        case 6: // a delete
            if (!isEmptySlot(current)) {
                l.remove(slot);
                ++edits;
            }
            break;
        case 7: // an exchange in the journal
            ASSERT_EQ(journal::recordRun({programmingEntry()}, l.folder()), QString());
            l.store().exchangeRecorded();
            ++rowsWritten;
            break;
        default: // the network goes or comes back
            if (online[std::size_t(who)])
                l.stop();
            else
                l.start();
            online[std::size_t(who)] = !online[std::size_t(who)];
            break;
        }
        waitUntil([] { return false; }, 20);
    }
    for (int i = 0; i < kLaptops; ++i)
        if (!online[std::size_t(i)])
            laptops[std::size_t(i)]->start();

    // Every laptop settles its conflicts as an installer would: a refused code is changed, a
    // card changed on both sides is kept or taken at random.
    int freeCode = 30000;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(settle(all, 2, 120000));
        bool any = false;
        for (Laptop* l : all) {
            for (const company::Conflict& c : l->store().conflicts()) {
                any = true;
                if (c.kind == company::Conflict::Code) {
                    CardRecord mine = l->cards().card(c.slot);
                    mine.deviceCode = freeCode++;
                    l->save(c.slot, mine);
                } else if (random.bounded(2) == 0) {
                    l->store().keepMine(c.slot);
                } else {
                    l->store().takeTheirs(c.slot);
                }
            }
        }
        if (!any)
            break;
    }
    ASSERT_TRUE(settle(all, 2, 120000));

    const QList<QByteArray> server = serverLiveRecords(cluster);
    EXPECT_GT(server.size(), 10);
    for (Laptop* l : all) {
        EXPECT_TRUE(l->store().conflicts().isEmpty());
        const QList<QByteArray> here = l->liveRecords();
        EXPECT_TRUE(here == server) << "laptop " << (&l - all.data()) << " holds " << here.size() << " live cards, the server "
                                    << server.size();
    }
    EXPECT_EQ(cluster.value(QStringLiteral("SELECT count(*) = count(DISTINCT device_code) FROM k7t.cards"
                                           " WHERE NOT deleted")),
              QStringLiteral("t"));
    QSet<QString> written;
    for (Laptop* l : all)
        for (const QVariantMap& row : journalRows(l->folder()))
            written << QUuid(row.value(QStringLiteral("uuid")).toString()).toString();
    EXPECT_EQ(written.size(), rowsWritten);
    QString out;
    ASSERT_TRUE(cluster.psql(QStringLiteral("SELECT uuid FROM k7t.journal"), &out));
    QSet<QString> arrived;
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        arrived << QUuid(line.trimmed()).toString();
    EXPECT_EQ(arrived.size(), written.size());
    EXPECT_TRUE(QSet<QString>(written).subtract(arrived).isEmpty()) << "rows written but not on the server";
    EXPECT_TRUE(QSet<QString>(arrived).subtract(written).isEmpty()) << "rows on the server nobody wrote";
    EXPECT_EQ(restarts, 2);
    RecordProperty("edits", edits);
}
