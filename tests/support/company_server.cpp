/*
 * Shared server fixtures for company store tests: one PostgreSQL cluster per test program, made
 * once in SetUpTestSuite and used by every test, with a fresh database per test from SetUp.
 * onServer runs superuser SQL there. WindowWithStore builds the main window with short sync
 * timings.
 */
#include "tests/support/company_server.h"

#include "main/text1251.h"
#include "tests/support/company_laptops.h"
#include "tests/support/test_support.h"

namespace k7t::test {

PgCluster* CompanyServerTest::cluster = nullptr;

WindowWithStore::WindowWithStore()
{
    form->companyOptions = fastOptions();
}

CardRecord namedCard(int code, const QString& object)
{
    CardRecord c = fullCard(code);
    // Starts from fullCard, then sets the object name and an SMS number on top of it.
    setText(c.objectName, object);
    setText(c.smsNumber1, QStringLiteral("89001234567"));
    return c;
}

void CompanyServerTest::SetUpTestSuite()
{
    // An ASSERT failing here only ends this setup; SetUp checks the cluster again so every test
    // then fails.
    cluster = new PgCluster(true);
    ASSERT_TRUE(cluster->ok()) << cluster->error().toStdString();
    ASSERT_TRUE(cluster->addInstaller(QStringLiteral("anna")));
    ASSERT_TRUE(cluster->addInstaller(QStringLiteral("boris")));
}

void CompanyServerTest::TearDownTestSuite()
{
    delete cluster;
    cluster = nullptr;
}

void CompanyServerTest::SetUp()
{
    ASSERT_TRUE(cluster && cluster->ok());
    db = cluster->freshDatabase();
    ASSERT_FALSE(db.isEmpty()) << cluster->error().toStdString();
}

QString CompanyServerTest::onServer(const QString& sql)
{
    QString out;
    // EXPECT rather than ASSERT: a failed query marks the test and still returns whatever output
    // was read.
    EXPECT_TRUE(cluster->psql(sql, &out, QString(), db)) << cluster->error().toStdString();
    return out.trimmed();
}

} // namespace k7t::test
