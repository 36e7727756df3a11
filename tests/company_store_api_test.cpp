// What the company store offers the windows, against a real PostgreSQL: the connection test, the
// counts before a first connection, the server's journal page by page, the password asked once,
// and the status line's texts.
#include "company/company.h"
#include "journal/journal_store.h"
#include "tests/support/company_laptops.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

using namespace k7t;
using namespace k7t::test;

// Each window request carries a ticket, and each answer comes back by signal with that ticket. The
// test therefore links every answer to its request and waits for it with waitUntil instead of
// blocking.
TEST(CompanyStoreApi, AnswersTheWindowsWithoutBlockingThem)
{
    PgCluster cluster(true);
    ASSERT_TRUE(cluster.ok()) << cluster.error().toStdString();
    ASSERT_TRUE(cluster.addInstaller(QStringLiteral("anna")));
    ASSERT_TRUE(cluster.addInstaller(QStringLiteral("boris")));
    // Anna's laptop puts two cards on the server and settles. The server then holds exactly the 2
    // cards that serverCards must report.
    Laptop colleague(cluster.socketUri(QStringLiteral("anna")));
    colleague.save(0, fullCard(1));
    colleague.save(1, fullCard(2));
    ASSERT_TRUE(settle({&colleague}));

    // A laptop with cards of its own, not yet connected.
    Laptop l(cluster.tcpUri(QStringLiteral("boris")), false);
    // Slots 0 to 2 get codes 100 to 102. These are the 3 local cards, and after syncing the laptop
    // should hold 3 + 2 = 5.
    for (int s = 0; s < 3; ++s)
        l.save(s, fullCard(100 + s));
    company::CompanyStore& store = l.store();

    company::ConnectionTest tested;
    QObject::connect(&store, &company::CompanyStore::connectionTested,
                     [&](quint64 ticket, const company::ConnectionTest& t) { if (ticket == 7) tested = t; });
    store.testConnection(7, cluster.tcpUri(QStringLiteral("boris")), QStringLiteral("secret"));
    ASSERT_TRUE(waitUntil([&] { return !tested.text.isEmpty(); }));
    EXPECT_EQ(tested.failure, company::ConnectionTest::None) << tested.text.toStdString();
    EXPECT_EQ(tested.user, QStringLiteral("boris"));

    company::FirstCounts counts;
    QObject::connect(&store, &company::CompanyStore::firstCountsReady,
                     [&](quint64, const company::FirstCounts& c) { counts = c; });
    store.requestFirstCounts(1, cluster.tcpUri(QStringLiteral("boris")), QStringLiteral("secret"));
    // The wait ends on success or on any reason given. A failure then shows its reason instead of
    // timing out.
    ASSERT_TRUE(waitUntil([&] { return counts.ok || !counts.reason.isEmpty(); }));
    EXPECT_TRUE(counts.ok) << counts.reason.toStdString();
    EXPECT_TRUE(counts.firstConnection);
    EXPECT_EQ(counts.localCards, 3);
    EXPECT_EQ(counts.serverCards, 2);

    // Started without a password libpq could find: asked once, and kept for the run.
    int asked = 0;
    QObject::connect(&store, &company::CompanyStore::passwordNeeded, [&] { ++asked; });
    l.start();
    ASSERT_TRUE(waitUntil([&] { return store.state().link == company::Link::NeedsPassword; }));
    store.syncNow();
    // The predicate never holds, so this is a plain 300 ms pause. During it the syncNow above must
    // not ask for the password a second time.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(company::statusText(store.state()), QStringLiteral("Общая база: нужен пароль"));
    store.setPassword(QStringLiteral("secret"));
    // After the password arrives, both laptops settle. Boris's laptop ends with its own 3 cards
    // plus Anna's 2.
    ASSERT_TRUE(settle({&l, &colleague}));
    EXPECT_EQ(l.cards().liveCards(), 5);

    // The server's journal, newest first, page by page, searched by the server.
    for (int i = 0; i < 5; ++i) {
        journal::Entry row = programmingEntry();
        // The five runs get device codes 100 to 104 and card numbers Карта0 to Карта4 in the
        // laptop's own journal. exchangeRecorded then has the store send them.
        row.deviceCode = 100 + i;
        row.cardNumber = QStringLiteral("Карта%1").arg(i);
        ASSERT_EQ(journal::recordRun({row}, l.folder()), QString());
    }
    l.store().exchangeRecorded();
    ASSERT_TRUE(settle({&l}));
    // Answers are keyed by ticket so that requests 3 and 4, sent together, can be told apart.
    QMap<quint64, company::JournalPage> pages;
    QObject::connect(&store, &company::CompanyStore::journalPageReady,
                     [&](quint64 ticket, const company::JournalPage& p) { pages.insert(ticket, p); });
    company::JournalQuery q;
    // With 3 of the 5 rows, newest first, the first page holds Карта4, Карта3 and Карта2, and more
    // is true.
    q.limit = 3;
    store.requestJournalPage(1, q);
    ASSERT_TRUE(waitUntil([&] { return pages.contains(1); }));
    const company::JournalPage first = pages.value(1);
    ASSERT_TRUE(first.ok) << first.reason.toStdString();
    ASSERT_EQ(first.rows.size(), 3);
    EXPECT_TRUE(first.more);
    EXPECT_EQ(first.rows[0].entry.cardNumber, QStringLiteral("Карта4"));
    EXPECT_EQ(first.rows[0].role, QStringLiteral("boris"));
    EXPECT_EQ(first.rows[0].entry.block.size(), 300);
    // The next page starts before the arrival of the last row shown. It gets the remaining two
    // rows, Карта1 and Карта0, and more turns false.
    q.before = first.rows.last().arrival;
    store.requestJournalPage(2, q);
    ASSERT_TRUE(waitUntil([&] { return pages.contains(2); }));
    ASSERT_EQ(pages.value(2).rows.size(), 2);
    EXPECT_FALSE(pages.value(2).more);
    EXPECT_EQ(pages.value(2).rows.last().entry.cardNumber, QStringLiteral("Карта0"));
    company::JournalQuery search;
    search.search = QStringLiteral("Карта%"); // a wildcard typed is a character looked for
    store.requestJournalPage(3, search);
    search.search = QStringLiteral("Карта3");
    // An exact card number finds one row, the run with device code 103.
    store.requestJournalPage(4, search);
    ASSERT_TRUE(waitUntil([&] { return pages.contains(3) && pages.contains(4); }));
    EXPECT_TRUE(pages.value(3).rows.isEmpty());
    ASSERT_EQ(pages.value(4).rows.size(), 1);
    EXPECT_EQ(pages.value(4).rows[0].entry.deviceCode, 103);

    // The status line through a server stop and start.
    ASSERT_TRUE(cluster.stop());
    // syncNow makes the store try at once, so Offline shows without waiting for a scheduled
    // attempt. The status line then names what it cannot reach and reports 0 unsent changes.
    store.syncNow();
    ASSERT_TRUE(waitUntil([&] { return store.state().link == company::Link::Offline; }));
    EXPECT_TRUE(company::statusText(store.state()).startsWith(QStringLiteral("Общая база: нет связи с ")));
    EXPECT_TRUE(company::statusText(store.state()).endsWith(QStringLiteral(", не отправлено изменений: 0")));
    ASSERT_TRUE(cluster.start());
    // Once the server is back, the link returns to Online without any further call from the test.
    ASSERT_TRUE(waitUntil([&] { return store.state().link == company::Link::Online; }));
}
