// The company store's server side against a real PostgreSQL: the administrator's set-up command,
// the roles' rights, and which connections are made and how their failures read.
#include "company/company.h"
#include "company/server.h"
#include "tests/support/pg_cluster.h"

#include <QProcess>
#include <QSqlDatabase>
#include <gtest/gtest.h>

using namespace k7t;
using namespace k7t::test;
using company::ConnectionTest;

namespace {

class CompanyServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cluster = new PgCluster(true);
        ASSERT_TRUE(cluster->ok()) << cluster->error().toStdString();
        ASSERT_TRUE(cluster->addInstaller(QStringLiteral("anna")));
        ASSERT_TRUE(cluster->psql(QStringLiteral("CREATE ROLE olga LOGIN IN ROLE k7t_office")));
        ASSERT_TRUE(cluster->psql(QStringLiteral("CREATE ROLE stranger LOGIN")));
    }
    static void TearDownTestSuite()
    {
        delete cluster;
        cluster = nullptr;
    }
    static PgCluster* cluster;
};
PgCluster* CompanyServer::cluster = nullptr;

const QString kRecordHex = [] {
    QByteArray r(829, '\0');
    r[18] = 17;                              // device code 17
    r.replace(399, 4, QByteArray("C017"));   // card number
    r[710 + 7] = 0x40;                       // changedAt: a date far from zero
    return QString::fromLatin1(r.toHex());
}();

} // namespace

TEST_F(CompanyServer, TheSetUpCommandPrintsOneLineAndRunAgainChangesNothing)
{
#ifndef K7T_UTILITY_PATH
    GTEST_SKIP() << "the program is not built";
#else
    ASSERT_TRUE(cluster->psql(QStringLiteral("CREATE DATABASE fresh"), nullptr, QString(), QStringLiteral("postgres")));
    const QString uri = cluster->socketUri(QStringLiteral("postgres"), QStringLiteral("fresh"));
    auto run = [&](QString* out, QString* err) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(K7T_UTILITY_PATH),
                {QStringLiteral("--company-store"), uri, QStringLiteral("--set-up-company-store")});
        EXPECT_TRUE(p.waitForFinished(60000));
        *out = QString::fromUtf8(p.readAllStandardOutput());
        *err = QString::fromUtf8(p.readAllStandardError());
        return p.exitCode();
    };
    QString out, err;
    ASSERT_EQ(run(&out, &err), 0) << err.toStdString();
    EXPECT_EQ(out, QStringLiteral("Общая база фирмы создана: схема k7t, версия 1, роли k7t_installer и k7t_office\n"));
    const auto dump = [&] {
        QString schema;
        cluster->psql(QStringLiteral("SELECT string_agg(table_name || ':' || column_name, ',' ORDER BY table_name,"
                                     " ordinal_position) FROM information_schema.columns WHERE table_schema = 'k7t'"),
                      &schema, QString(), QStringLiteral("fresh"));
        QString store;
        cluster->psql(QStringLiteral("SELECT version, store_id FROM k7t.schema_version"), &store, QString(),
                      QStringLiteral("fresh"));
        return schema + store;
    };
    const QString before = dump();
    ASSERT_EQ(run(&out, &err), 0) << err.toStdString();
    EXPECT_EQ(out, QStringLiteral("Общая база фирмы уже в версии 1 (схема k7t), ничего не изменено\n"));
    EXPECT_EQ(dump(), before);

    // A server that cannot be reached: one line on the error output, and a failure.
    const QString nowhere = QStringLiteral("postgresql:///k7t?host=/nonexistent&user=postgres");
    QProcess p;
    p.start(QStringLiteral(K7T_UTILITY_PATH),
            {QStringLiteral("--company-store"), nowhere, QStringLiteral("--set-up-company-store")});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).startsWith(QStringLiteral("Сервер общей базы недоступен: ")));
#endif
}

TEST_F(CompanyServer, InstallersCannotRewriteTheJournalNorSayWhoChangedACard)
{
    ASSERT_TRUE(cluster->psql(
        QStringLiteral("SELECT count(*) FROM k7t.push_cards('[{\"uuid\": \"11111111-1111-1111-1111-111111111111\","
                       " \"base\": 0, \"record\": \"%1\", \"deleted\": false}]')")
            .arg(kRecordHex),
        nullptr, QStringLiteral("anna")))
        << cluster->error().toStdString();
    ASSERT_TRUE(cluster->psql(QStringLiteral("INSERT INTO k7t.journal (uuid, host, local_time, utc_time, kind, result,"
                                             " reason) VALUES (gen_random_uuid(), 'laptop', 'a', 'b', 0, 0, '')"),
                              nullptr, QStringLiteral("anna")));
    struct Case {
        const char* who;
        const char* sql;
    } refused[] = {
        {"anna", "UPDATE k7t.journal SET reason = 'другое'"},
        {"anna", "DELETE FROM k7t.journal"},
        {"anna", "TRUNCATE k7t.journal"},
        {"anna", "INSERT INTO k7t.journal (uuid, host, local_time, utc_time, kind, result, reason, arrived_by)"
                 " VALUES (gen_random_uuid(), 'h', 'a', 'b', 0, 0, '', 'boss')"},
        {"anna", "UPDATE k7t.cards SET changed_by = 'boss'"},
        {"anna", "UPDATE k7t.cards SET changed_at = now() - interval '1 year'"},
        {"anna", "UPDATE k7t.cards SET revision = 1000"},
        {"anna", "DELETE FROM k7t.cards"},
        {"olga", "UPDATE k7t.cards SET deleted = true"},
        {"olga", "INSERT INTO k7t.journal (uuid, host, local_time, utc_time, kind, result, reason)"
                 " VALUES (gen_random_uuid(), 'h', 'a', 'b', 0, 0, '')"},
        {"stranger", "SELECT count(*) FROM k7t.cards"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.sql);
        EXPECT_FALSE(cluster->psql(QString::fromUtf8(c.sql), nullptr, QString::fromLatin1(c.who)));
        EXPECT_TRUE(cluster->error().contains(QLatin1String("permission denied"))) << cluster->error().toStdString();
    }
    // What the rights allow an installer stamps the server's own time and role, whatever is sent.
    ASSERT_TRUE(cluster->psql(QStringLiteral("UPDATE k7t.cards SET deleted = false"), nullptr, QStringLiteral("anna")));
    EXPECT_EQ(cluster->value(QStringLiteral("SELECT changed_by, device_code, card_number, revision > 1 FROM k7t.cards")),
              QStringLiteral("anna|17|C017|t"));
    EXPECT_EQ(cluster->value(QStringLiteral("SELECT arrived_by, arrival FROM k7t.journal")), QStringLiteral("anna|1"));
    // The office reads everything.
    EXPECT_EQ(cluster->value(QStringLiteral("SELECT count(*) FROM k7t.card_history"), QStringLiteral("olga")),
              QStringLiteral("1"));
}

TEST(CompanyConnection, OnlyLocalConnectionsMayGoUnencryptedAndNoPasswordIsTakenFromTheAddress)
{
    struct Case {
        const char* uri;
        bool ok;
        const char* has;   // in the options, or the start of the reason
    } cases[] = {
        {"postgresql://anna@office.example/k7t", true, "sslmode='require'"},
        {"postgresql://anna@office.example/k7t?sslmode=verify-full", true, "sslmode='verify-full'"},
        {"postgresql://anna@office.example/k7t?sslmode=prefer", false,
         "Соединение с общей базой не зашифровано: sslmode=prefer"},
        {"host=10.0.0.5 dbname=k7t sslmode=disable", false, "Соединение с общей базой не зашифровано: sslmode=disable"},
        {"postgresql://anna@127.0.0.1:5433/k7t?sslmode=disable", true, "sslmode='disable'"},
        {"postgresql://anna@[::1]/k7t", true, "host='::1'"},
        {"postgresql:///k7t?host=/run/postgresql", true, "host='/run/postgresql'"},
        {"postgresql://anna@localhost/k7t?connect_timeout=60", true, "connect_timeout='5'"},
        {"postgresql://anna:secret@office.example/k7t", false, "Адрес общей базы не должен содержать пароль"},
        {"postgresql://anna@office.example/k7t?application_name=a;b", false, "Адрес общей базы не разобран"},
        {"postgresql://[bad", false, "Адрес общей базы не разобран"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        QString options, reason;
        EXPECT_EQ(company::connectOptionsFor(QString::fromUtf8(c.uri), 5, &options, &reason), c.ok) << reason.toStdString();
        if (c.ok)
            EXPECT_TRUE(options.contains(QString::fromUtf8(c.has))) << options.toStdString();
        else
            EXPECT_TRUE(reason.startsWith(QString::fromUtf8(c.has))) << reason.toStdString();
    }
    EXPECT_FALSE(company::CompanyStore::saveUri(QStringLiteral("postgresql://anna:secret@office.example/k7t")));
    EXPECT_TRUE(company::CompanyStore::savedUri().isEmpty());
    EXPECT_TRUE(company::CompanyStore::saveUri(QStringLiteral("postgresql://anna@office.example/k7t")));
    EXPECT_EQ(company::CompanyStore::savedUri(), QStringLiteral("postgresql://anna@office.example/k7t"));
}

TEST_F(CompanyServer, AConnectionTestSaysWhatItFoundInRussian)
{
    ASSERT_TRUE(cluster->psql(QStringLiteral("CREATE DATABASE bare"), nullptr, QString(), QStringLiteral("postgres")));
    auto test = [](const QString& uri, const QString& password) {
        const ConnectionTest t = company::openServer(QStringLiteral("probe"), uri, password, 2, true);
        company::closeServer(QStringLiteral("probe"));
        return t;
    };
    const ConnectionTest ok = test(cluster->tcpUri(QStringLiteral("anna")), QStringLiteral("secret"));
    EXPECT_EQ(ok.failure, ConnectionTest::None);
    EXPECT_TRUE(ok.text.startsWith(QStringLiteral("Соединение установлено: PostgreSQL 1"))) << ok.text.toStdString();
    EXPECT_TRUE(ok.text.endsWith(QStringLiteral(", база k7t, пользователь anna"))) << ok.text.toStdString();

    struct Case {
        QString uri;
        QString password;
        ConnectionTest::Failure failure;
        QString text;
    } cases[] = {
        {cluster->tcpUri(QStringLiteral("anna")), QString(), ConnectionTest::NoPassword,
         QStringLiteral("Нужен пароль пользователя anna")},
        {cluster->tcpUri(QStringLiteral("anna")), QStringLiteral("wrong"), ConnectionTest::WrongPassword,
         QStringLiteral("Неверный пароль пользователя anna")},
        {cluster->socketUri(QStringLiteral("anna"), QStringLiteral("nosuch")), QString(), ConnectionTest::NoDatabase,
         QStringLiteral("На сервере нет базы nosuch")},
        {cluster->socketUri(QStringLiteral("anna"), QStringLiteral("bare")), QString(), ConnectionTest::NoSchema,
         QStringLiteral("В базе bare нет общей базы фирмы: выполните k7t-utility --company-store URI "
                        "--set-up-company-store")},
        {cluster->socketUri(QStringLiteral("stranger")), QString(), ConnectionTest::Other,
         QStringLiteral("Пользователю stranger не даны права на общую базу: его роль должна входить в k7t_installer")},
        {QStringLiteral("postgresql://anna@127.0.0.1:1/k7t"), QString(), ConnectionTest::Unreachable,
         QStringLiteral("Сервер общей базы недоступен: ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri.toStdString());
        const ConnectionTest t = test(c.uri, c.password);
        EXPECT_EQ(t.failure, c.failure) << t.text.toStdString();
        EXPECT_TRUE(t.text.startsWith(c.text)) << t.text.toStdString();
        EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("probe")));
    }
    // A server stopped: unreachable, and so it says.
    ASSERT_TRUE(cluster->stop());
    const ConnectionTest down = test(cluster->socketUri(QStringLiteral("anna")), QString());
    ASSERT_TRUE(cluster->start());
    EXPECT_EQ(down.failure, ConnectionTest::Unreachable) << down.text.toStdString();
}
