// The company store under faults, against a real PostgreSQL: the server killed in the middle of a
// push and of a pull, and a laptop killed in the middle of its sync. Afterwards laptops and server
// agree: every card once, none lost.
#include "company/company.h"
#include "tests/support/company_laptops.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QProcess>
#include <csignal>
#include <gtest/gtest.h>

using namespace k7t;
using namespace k7t::test;

namespace {

// There are enough cards for the sync to report progress more than once. The stop hooks below rely
// on seeing a state partway through.
constexpr int kCards = 6000;

// One PostgreSQL cluster serves the whole suite. When K7T_CHILD_FOLDER is set, this process is the
// child laptop started by the kill test, and it must not start or truncate a server of its own.
class CompanyFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!qEnvironmentVariableIsEmpty("K7T_CHILD_FOLDER"))
            return;
        cluster = new PgCluster(true);
        ASSERT_TRUE(cluster->ok()) << cluster->error().toStdString();
        ASSERT_TRUE(cluster->addInstaller(QStringLiteral("anna")));
        ASSERT_TRUE(cluster->addInstaller(QStringLiteral("boris")));
    }
    static void TearDownTestSuite()
    {
        delete cluster;
        cluster = nullptr;
    }
    void SetUp() override
    {
        if (!qEnvironmentVariableIsEmpty("K7T_CHILD_FOLDER"))
            return;
        // Every test starts with empty card and history tables on the server.
        ASSERT_TRUE(cluster->psql(QStringLiteral("TRUNCATE k7t.cards, k7t.card_history")));
    }
    // The value comes back as the two counts joined by "|". kAll, "6000|6000", therefore means
    // 6000 live rows with 6000 distinct device codes: every card exactly once.
    QString count(const QString& what = QStringLiteral("count(*), count(DISTINCT device_code)"))
    {
        return cluster->value(QStringLiteral("SELECT %1 FROM k7t.cards WHERE NOT deleted").arg(what));
    }
    static PgCluster* cluster;
};
PgCluster* CompanyFaults::cluster = nullptr;

void fill(Laptop& laptop, int first)
{
    QVector<QPair<int, CardRecord>> cards;
    for (int s = 0; s < kCards; ++s)
        cards << qMakePair(s, fullCard(first + s));
    ASSERT_TRUE(laptop.cards().storeCards(cards, nullptr));
}

const QString kAll = QStringLiteral("%1|%1").arg(kCards);

} // namespace

TEST_F(CompanyFaults, TheServerKilledDuringAPushAndDuringAPull)
{
    if (!qEnvironmentVariableIsEmpty("K7T_CHILD_FOLDER"))
        GTEST_SKIP();
    // Push: the server goes down once the first batches are in.
    Laptop a(cluster->socketUri(QStringLiteral("anna")), false);
    fill(a, 1);
    // stateChanged keeps firing after the stop, and the flag makes sure the server is stopped only
    // once.
    bool stopped = false;
    QObject::connect(&a.store(), &company::CompanyStore::stateChanged, [&](const company::CompanyState& s) {
        // The server is stopped only while a push is partway done, with some but not all progress
        // reported.
        if (!stopped && s.syncing && s.progressDone > 0 && s.progressDone < s.progressTotal) {
            stopped = true;
            EXPECT_TRUE(cluster->stop());
        }
    });
    a.start();
    // Waits until the store itself reports Offline, not just until the stop was requested.
    ASSERT_TRUE(waitUntil([&] { return stopped && a.store().state().link == company::Link::Offline; }));
    const company::CompanyState offline = a.store().state();
    EXPECT_GT(offline.unsent, 0);
    EXPECT_TRUE(company::statusText(offline).startsWith(QStringLiteral("Общая база: нет связи с ")))
        << company::statusText(offline).toStdString();
    ASSERT_TRUE(cluster->start());
    // If the whole push had landed before the stop, this test would prove nothing.
    EXPECT_NE(count(), kAll) << "the server was stopped after the whole push";
    ASSERT_TRUE(settle({&a}));
    EXPECT_EQ(count(), kAll);
    EXPECT_EQ(a.store().state().unsent, 0);
    EXPECT_TRUE(a.store().conflicts().isEmpty());

    // Pull: a new laptop, the server goes down while it takes the cards in.
    Laptop b(cluster->socketUri(QStringLiteral("boris")), false);
    stopped = false;
    QObject::connect(&b.store(), &company::CompanyStore::stateChanged, [&](const company::CompanyState& s) {
        // A fresh laptop's sync is a pull, so any progress at all is enough to stop the server.
        if (!stopped && s.syncing && s.progressDone > 0) {
            stopped = true;
            EXPECT_TRUE(cluster->stop());
        }
    });
    b.start();
    ASSERT_TRUE(waitUntil([&] { return stopped && b.store().state().link == company::Link::Offline; }));
    // The pull must have been cut short, leaving this laptop with fewer than all the cards.
    EXPECT_LT(b.cards().liveCards(), kCards);
    ASSERT_TRUE(cluster->start());
    ASSERT_TRUE(settle({&a, &b}));
    EXPECT_EQ(b.liveRecords(), a.liveRecords());
    EXPECT_EQ(b.cards().liveCards(), kCards);
    EXPECT_EQ(count(), kAll);
}

TEST_F(CompanyFaults, ALaptopKilledInTheMiddleOfItsSyncFinishesTheJobNextTime)
{
    const QString childFolder = qEnvironmentVariable("K7T_CHILD_FOLDER");
    // The child is this same test binary, filtered to this test. It runs a laptop on the parent's
    // folder and waits up to 120 s, so it is killed long before it would return.
    if (!childFolder.isEmpty()) {
        // The laptop to be killed: it syncs until it is.
        Laptop child(qEnvironmentVariable("K7T_CHILD_URI"), childFolder);
        waitUntil([] { return false; }, 120000);
        return;
    }
    auto a = std::make_unique<Laptop>(cluster->socketUri(QStringLiteral("anna")), false);
    fill(*a, 1);
    const QString folder = a->folder();
    const QList<QByteArray> mine = a->liveRecords();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("K7T_CHILD_FOLDER"), folder);
    env.insert(QStringLiteral("K7T_CHILD_URI"), cluster->socketUri(QStringLiteral("anna")));
    // The child's leak report is turned off through the sanitizer's environment.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=CompanyFaults.ALaptopKilledInTheMiddleOfItsSyncFinishesTheJobNextTime")});
    ASSERT_TRUE(child.waitForStarted());
    // The kill waits until at least one card from the child has reached the server.
    ASSERT_TRUE(waitUntil([&] { return count(QStringLiteral("count(*)")).toInt() > 0; }, 60000));
    ::kill(pid_t(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished());
    // If the child had pushed everything before the kill, there would be nothing left to resume.
    EXPECT_LT(count(QStringLiteral("count(*)")).toInt(), kCards) << "the child was killed after the whole push";

    // The program started again on the same folder: everything once, nothing lost.
    Laptop again(cluster->socketUri(QStringLiteral("anna")), folder);
    Laptop other(cluster->socketUri(QStringLiteral("boris")));
    ASSERT_TRUE(settle({&again, &other}));
    EXPECT_EQ(count(), kAll);
    EXPECT_EQ(again.liveRecords(), mine);
    EXPECT_EQ(other.liveRecords(), mine);
    EXPECT_TRUE(again.store().conflicts().isEmpty());
    EXPECT_EQ(again.store().state().unsent, 0);
}
