// Two laptops (two data folders) against one real PostgreSQL server: cards travel both ways,
// device codes stay unique across the company, an edit on both sides is kept as a conflict with
// both versions, deletes propagate and the journal arrives once.
#include "company/company.h"
#include "journal/journal_store.h"
#include "main/editor_rules.h"
#include "main/text1251.h"
#include "tests/support/company_laptops.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/test_support.h"

#include <QFile>
#include <QSysInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <gtest/gtest.h>

using namespace k7t;
using namespace k7t::test;
using company::Conflict;
using company::SlotMark;

namespace {

class CompanySync : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cluster = new PgCluster(false);
        ASSERT_TRUE(cluster->ok()) << cluster->error().toStdString();
        ASSERT_TRUE(cluster->psql(QStringLiteral("SELECT 1"))); // the roles come with the first store
    }
    static void TearDownTestSuite()
    {
        delete cluster;
        cluster = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(cluster && cluster->ok());
        db = cluster->freshDatabase();
        ASSERT_FALSE(db.isEmpty()) << cluster->error().toStdString();
        static bool roles = false;
        if (!roles) {
            ASSERT_TRUE(cluster->addInstaller(QStringLiteral("anna")));
            ASSERT_TRUE(cluster->addInstaller(QStringLiteral("boris")));
            roles = true;
        }
    }
    QString uri(const QString& user) const { return cluster->socketUri(user, db); }
    QString onServer(const QString& sql)
    {
        QString out;
        EXPECT_TRUE(cluster->psql(sql, &out, QString(), db)) << cluster->error().toStdString();
        return out.trimmed();
    }

    static PgCluster* cluster;
    QString db;
};
PgCluster* CompanySync::cluster = nullptr;

CardRecord card(int code, const QString& object = QString())
{
    CardRecord c = fullCard(code);
    if (!object.isEmpty())
        setText(c.objectName, object);
    return c;
}

} // namespace

TEST_F(CompanySync, ACardTravelsBothWaysAndADeleteKeepsTheLastRecordOnTheServer)
{
    Laptop a(uri(QStringLiteral("anna")));
    Laptop b(uri(QStringLiteral("boris")));
    ASSERT_TRUE(settle({&a, &b}));

    // Made on one, it appears on the other, byte for byte, in a free slot.
    a.save(5, card(101));
    ASSERT_TRUE(settle({&a, &b}));
    const int onB = b.slotOfCode(101);
    ASSERT_GE(onB, 0);
    EXPECT_EQ(recordBytes(b.cards().card(onB)), recordBytes(a.cards().card(5)));
    EXPECT_EQ(onServer(QStringLiteral("SELECT changed_by, device_code, card_number FROM k7t.cards")),
              QStringLiteral("anna|101|К000000101"));
    // ... and in its file, not just in memory.
    company::FileCards reread(b.folder());
    EXPECT_EQ(recordBytes(reread.card(onB)), recordBytes(a.cards().card(5)));

    // Edited there, it comes back into the same slot here.
    b.save(onB, card(101, QStringLiteral("Склад после ремонта")));
    ASSERT_TRUE(settle({&a, &b}));
    EXPECT_EQ(recordBytes(a.cards().card(5)), recordBytes(b.cards().card(onB)));
    EXPECT_EQ(onServer(QStringLiteral("SELECT changed_by, object_name FROM k7t.cards")),
              QStringLiteral("boris|Склад после ремонта"));

    // Deleted here, it goes there; the server keeps its last record for the office.
    a.remove(5);
    ASSERT_TRUE(settle({&a, &b}));
    EXPECT_TRUE(isEmptySlot(b.cards().card(onB)));
    EXPECT_EQ(onServer(QStringLiteral("SELECT deleted, changed_by, object_name FROM k7t.cards")),
              QStringLiteral("t|anna|Склад после ремонта"));
    EXPECT_EQ(onServer(QStringLiteral("SELECT count(*) FROM k7t.card_history")), QStringLiteral("2"));
    EXPECT_EQ(a.store().state().unsent, 0);
    EXPECT_EQ(a.store().state().link, company::Link::Online);
    // The code is free again at once.
    b.save(7, card(101));
    ASSERT_TRUE(settle({&a, &b}));
    EXPECT_GE(a.slotOfCode(101), 0);
    EXPECT_TRUE(a.store().conflicts().isEmpty());
    EXPECT_TRUE(b.store().conflicts().isEmpty());
}

TEST_F(CompanySync, ACodeGivenOnAnotherLaptopIsRefusedOnSaveAndAtPush)
{
    Laptop a(uri(QStringLiteral("anna")));
    Laptop b(uri(QStringLiteral("boris")));
    a.save(0, card(200, QStringLiteral("Аптека")));
    ASSERT_TRUE(settle({&a, &b}));
    const int onB = b.slotOfCode(200);
    ASSERT_GE(onB, 0);

    // Online, the check on save knows the server's codes; the card itself keeps its own code.
    const company::CodeCheck taken = b.store().checkCode(200, onB + 1);
    EXPECT_TRUE(taken.taken);
    const QString when = russianDateTimeText(
        QDateTime::fromString(onServer(QStringLiteral("SELECT to_char(changed_at, 'YYYY-MM-DD\"T\"HH24:MI:SS.MS')"
                                                      " FROM k7t.cards")),
                              Qt::ISODateWithMs));
    EXPECT_EQ(taken.text.left(taken.text.size() - when.size()),
              QStringLiteral("Такой код УО уже есть в общей базе: карточка К000000200 «Аптека», изменена anna "));
    EXPECT_FALSE(b.store().checkCode(200, onB).taken);
    EXPECT_FALSE(b.store().checkCode(201, onB + 1).taken);

    // Offline, both give code 300 to a card; the server takes the first and refuses the second.
    b.stop();
    EXPECT_FALSE(b.store().checkCode(200, onB + 1).taken); // offline: the local rule alone
    b.save(10, card(300, QStringLiteral("Гараж")));
    a.save(1, card(300, QStringLiteral("Киоск")));
    ASSERT_TRUE(settle({&a}));
    b.start();
    ASSERT_TRUE(settle({&a, &b}));
    ASSERT_EQ(b.store().conflicts().size(), 1);
    const Conflict c = b.store().conflicts().first();
    EXPECT_EQ(c.kind, Conflict::Code);
    EXPECT_EQ(c.slot, 10);
    EXPECT_TRUE(c.text.startsWith(QStringLiteral("Такой код УО уже есть в общей базе: карточка К000000300 «Киоск», "
                                                 "изменена anna ")))
        << c.text.toStdString();
    EXPECT_EQ(c.mine, recordBytes(b.cards().card(10)));
    EXPECT_EQ(b.store().mark(10), SlotMark::Conflict);
    // The card stays here, the server keeps one live card per code, and the other laptop never
    // receives the refused one.
    EXPECT_EQ(b.cards().card(10).deviceCode, 300);
    EXPECT_EQ(onServer(QStringLiteral("SELECT count(*) FROM k7t.cards WHERE device_code = 300")), QStringLiteral("1"));
    EXPECT_EQ(a.slotOfCode(300), 1);
    EXPECT_EQ(b.store().state().conflicts, 1);

    // A new code settles it: the card goes to the server and to the other laptop.
    b.save(10, card(301, QStringLiteral("Гараж")));
    ASSERT_TRUE(settle({&a, &b}));
    EXPECT_TRUE(b.store().conflicts().isEmpty());
    EXPECT_EQ(b.store().mark(10), SlotMark::None);
    EXPECT_GE(a.slotOfCode(301), 0);
}

TEST_F(CompanySync, AnEditOnBothSidesIsAConflictWithBothVersionsUntilTheInstallerChooses)
{
    Laptop a(uri(QStringLiteral("anna")));
    Laptop b(uri(QStringLiteral("boris")));
    a.save(3, card(400, QStringLiteral("Исходный")));
    ASSERT_TRUE(settle({&a, &b}));
    const int s = b.slotOfCode(400);
    ASSERT_GE(s, 0);

    auto conflictBoth = [&](const QString& mine, const QString& theirs) {
        b.stop();
        a.save(3, card(400, theirs));
        b.save(s, card(400, mine));
        EXPECT_EQ(b.store().state().link, company::Link::Off);
        ASSERT_TRUE(settle({&a}));
        b.start();
        ASSERT_TRUE(settle({&a, &b}));
    };

    conflictBoth(QStringLiteral("Версия Бориса"), QStringLiteral("Версия Анны"));
    ASSERT_EQ(b.store().conflicts().size(), 1);
    Conflict c = b.store().conflicts().first();
    EXPECT_EQ(c.kind, Conflict::Changed);
    EXPECT_EQ(c.mine, recordBytes(card(400, QStringLiteral("Версия Бориса"))));
    EXPECT_EQ(c.theirs, recordBytes(card(400, QStringLiteral("Версия Анны"))));
    EXPECT_EQ(c.changedBy, QStringLiteral("anna"));
    EXPECT_TRUE(c.text.startsWith(QStringLiteral("Карточка К000000400 «Версия Бориса» изменена и здесь, и в общей базе "
                                                 "(изменена anna ")))
        << c.text.toStdString();
    // Nothing was picked: each side still holds its own.
    EXPECT_EQ(recordBytes(b.cards().card(s)), c.mine);
    EXPECT_EQ(recordBytes(a.cards().card(3)), c.theirs);
    EXPECT_EQ(b.store().mark(s), SlotMark::Conflict);

    // Take theirs: the slot gets the server's version.
    QVector<int> arrived;
    QObject::connect(&b.store(), &company::CompanyStore::cardsArrived, [&](const QVector<int>& slots) { arrived << slots; });
    b.store().takeTheirs(s);
    ASSERT_TRUE(settle({&a, &b}));
    EXPECT_EQ(recordBytes(b.cards().card(s)), c.theirs);
    EXPECT_TRUE(b.store().conflicts().isEmpty());
    EXPECT_TRUE(arrived.contains(s));

    // Again, and keep mine this time: the server and the other laptop get it, the server keeps
    // the version it replaced in its history.
    conflictBoth(QStringLiteral("Снова Борис"), QStringLiteral("Снова Анна"));
    ASSERT_EQ(b.store().conflicts().size(), 1);
    b.store().keepMine(s);
    ASSERT_TRUE(settle({&a, &b}));
    EXPECT_TRUE(b.store().conflicts().isEmpty());
    EXPECT_EQ(recordBytes(a.cards().card(3)), recordBytes(card(400, QStringLiteral("Снова Борис"))));
    EXPECT_EQ(onServer(QStringLiteral("SELECT changed_by, object_name FROM k7t.cards")), QStringLiteral("boris|Снова Борис"));
    EXPECT_EQ(onServer(QStringLiteral("SELECT count(*) FROM k7t.card_history"
                                      " WHERE k7t.record_text(record, 410, 100) = 'Снова Анна'")),
              QStringLiteral("1"));
}

TEST_F(CompanySync, ACardBeingEditedIsNotOverwrittenUntilTheEditEnds)
{
    Laptop a(uri(QStringLiteral("anna")));
    Laptop b(uri(QStringLiteral("boris")));
    a.save(0, card(500, QStringLiteral("Первая")));
    ASSERT_TRUE(settle({&a, &b}));
    const int s = b.slotOfCode(500);
    b.cards().editing = s;
    a.save(0, card(500, QStringLiteral("Вторая")));
    ASSERT_TRUE(settle({&a}));
    b.store().syncNow();
    waitUntil([] { return false; }, 500); // the engine tries, and tries again
    EXPECT_EQ(recordBytes(b.cards().card(s)), recordBytes(card(500, QStringLiteral("Первая"))));
    EXPECT_FALSE(b.store().idle());
    // The edit is dropped: the card comes in.
    b.cards().editing = -1;
    ASSERT_TRUE(settle({&a, &b}));
    EXPECT_EQ(recordBytes(b.cards().card(s)), recordBytes(card(500, QStringLiteral("Вторая"))));
}

TEST_F(CompanySync, JournalRowsArriveOnceAlsoWhenSentTwice)
{
    Laptop a(uri(QStringLiteral("anna")));
    journal::Entry row = programmingEntry();
    ASSERT_EQ(journal::recordRun({row, row, row}, a.folder()), QString());
    a.store().exchangeRecorded();
    ASSERT_TRUE(settle({&a}));
    EXPECT_EQ(onServer(QStringLiteral("SELECT count(*), count(DISTINCT uuid), min(arrived_by), min(host),"
                                      " min(octet_length(block)) FROM k7t.journal")),
              QStringLiteral("3|3|anna|%1|300").arg(QSysInfo::machineHostName()));

    // The laptop forgets what it sent (a killed sync) and sends everything again: nothing is added.
    a.stop();
    a.restart();
    a.stop();
    {
        QSqlDatabase map = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("map"));
        map.setDatabaseName(a.folder() + QStringLiteral("/") + QString::fromLatin1(company::kSlotMapFile));
        ASSERT_TRUE(map.open());
        ASSERT_TRUE(QSqlQuery(map).exec(QStringLiteral("UPDATE meta SET value = 0 WHERE key = 'journal_sent'")));
        map.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("map"));
    ASSERT_EQ(journal::recordRun({row}, a.folder()), QString());
    a.restart();
    ASSERT_TRUE(settle({&a}));
    EXPECT_EQ(onServer(QStringLiteral("SELECT count(*), count(DISTINCT uuid) FROM k7t.journal")), QStringLiteral("4|4"));

    // A journal begun anew (the old one moved aside) numbers its rows from 1 again: they go all the same.
    a.stop();
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(a.folder() + QStringLiteral("/") + QLatin1String(journal::kFileName) + QLatin1String(suffix));
    ASSERT_EQ(journal::recordRun({row, row}, a.folder()), QString());
    a.restart();
    ASSERT_TRUE(settle({&a}));
    EXPECT_EQ(onServer(QStringLiteral("SELECT count(*), count(DISTINCT uuid) FROM k7t.journal")), QStringLiteral("6|6"));
}

TEST_F(CompanySync, MoreServerCardsThanFreeSlotsFillTheFreeOnesAndTheRestWait)
{
    Laptop a(uri(QStringLiteral("anna")));
    for (int i = 0; i < 3; ++i)
        a.save(i, card(20000 + i));
    ASSERT_TRUE(settle({&a}));

    // A laptop whose table is full but for two slots, none of its cards pushed aside.
    Laptop b(uri(QStringLiteral("boris")), false);
    QVector<QPair<int, CardRecord>> cards;
    for (int s = 0; s < 8998; ++s)
        cards << qMakePair(s, card(s));
    ASSERT_TRUE(b.cards().storeCards(cards, nullptr));
    b.start();
    ASSERT_TRUE(settle({&a, &b}, 1, 180000));
    EXPECT_EQ(b.cards().liveCards(), 9000);
    EXPECT_EQ(b.store().state().notFitted, 1);
    EXPECT_TRUE(company::statusText(b.store().state()).endsWith(QStringLiteral("; не поместилось карточек: 1")));
    EXPECT_EQ(b.slotOfCode(100), 100); // nothing of its own was moved or evicted
    // A slot freed here takes the card that waited.
    b.remove(100);
    ASSERT_TRUE(settle({&a, &b}));
    EXPECT_EQ(b.store().state().notFitted, 0);
    EXPECT_EQ(b.cards().liveCards(), 9000);
    for (int i = 0; i < 3; ++i)
        EXPECT_GE(b.slotOfCode(20000 + i), 0);
}

TEST_F(CompanySync, ALaptopThatLostItsSlotMapFindsItsCardsOnTheServerAgain)
{
    Laptop a(uri(QStringLiteral("anna")));
    for (int i = 0; i < 3; ++i)
        a.save(i, card(800 + i));
    ASSERT_TRUE(settle({&a}));
    a.stop();
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(a.folder() + QStringLiteral("/") + QLatin1String(company::kSlotMapFile) + QLatin1String(suffix));
    a.restart();
    ASSERT_TRUE(settle({&a}));
    EXPECT_EQ(a.cards().liveCards(), 3);
    EXPECT_TRUE(a.store().conflicts().isEmpty());
    EXPECT_EQ(a.store().state().unsent, 0);
    EXPECT_EQ(onServer(QStringLiteral("SELECT count(*) FROM k7t.cards")), QStringLiteral("3"));
}

TEST_F(CompanySync, RowsTheProgramNeverWritesStayOffTheServerAndHoldNoLaterRowBack)
{
    Laptop a(uri(QStringLiteral("anna")));
    const journal::Entry row = programmingEntry();
    ASSERT_EQ(journal::recordRun({row}, a.folder()), QString());
    a.stop();
    {
        // Rows a damaged or planted journal may hold: each would either be taken for the truth or
        // be refused by the server's typed columns and stop every later row.
        QSqlDatabase j = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("planted"));
        j.setDatabaseName(a.folder() + QStringLiteral("/") + QLatin1String(journal::kFileName));
        ASSERT_TRUE(j.open());
        const QString insert = QStringLiteral(
            "INSERT INTO exchanges (uuid, host, local_time, utc_time, kind, result, reason, slot, object_name, block)"
            " VALUES (lower(hex(randomblob(4))) || '-0000-4000-8000-' || lower(hex(randomblob(6))), 'h',"
            " '2026-12-15T10:00:00.000', '2026-12-15T09:00:00.000Z', %1, %2, '', %3, %4, %5)");
        const QString planted[][5] = {
            {"'ноль'", "0", "NULL", "NULL", "NULL"},                           // text where a number belongs
            {"0", "4294967296", "NULL", "NULL", "NULL"},                       // a result no int holds
            {"0", "0", "9999999999", "NULL", "NULL"},                          // a slot no int holds
            {"0", "0", "NULL", "printf('%.2000c', 'x')", "NULL"},              // a text far too long
            {"0", "0", "NULL", "NULL", "zeroblob(299)"},                       // a block that is none
            {"9", "0", "NULL", "NULL", "NULL"},                                // no such operation
        };
        for (const auto& p : planted)
            ASSERT_TRUE(QSqlQuery(j).exec(insert.arg(p[0], p[1], p[2], p[3], p[4])));
        j.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("planted"));
    ASSERT_EQ(journal::recordRun({row}, a.folder()), QString());
    a.restart();
    ASSERT_TRUE(settle({&a}));
    EXPECT_EQ(onServer(QStringLiteral("SELECT count(*), min(octet_length(block)), max(octet_length(block))"
                                      " FROM k7t.journal")),
              QStringLiteral("2|300|300"))
        << onServer(QStringLiteral("SELECT kind, result, slot, length(object_name), octet_length(block)"
                                   " FROM k7t.journal")).toStdString();
}
