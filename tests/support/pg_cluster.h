#pragma once
// A throwaway PostgreSQL cluster for the company store's tests: initdb in a temporary folder,
// started on a free port (a Unix socket in that folder and 127.0.0.1), with a database k7t;
// stopped and removed at the end. PostgreSQL refuses to run as root, so under root the
// cluster runs as the user postgres (or nobody). The server can be stopped (as a crash does)
// and started again while the tests run.
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace k7t::test {

class PgCluster {
public:
    // withSchema: the company store's schema is set up in k7t.
    explicit PgCluster(bool withSchema = true);
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    bool ok() const { return m_ok; }
    QString error() const { return m_error; }
    int port() const { return m_port; }

    // Over the Unix socket (no password asked) and over TCP to 127.0.0.1 (password asked).
    QString socketUri(const QString& user, const QString& database = QStringLiteral("k7t")) const;
    QString tcpUri(const QString& user, const QString& database = QStringLiteral("k7t")) const;

    // pg_ctl stop in mode ("immediate": as a crash; "fast"), and start again.
    bool stop(const QString& mode = QStringLiteral("immediate"));
    bool start();

    // Runs sql through psql as user (superuser postgres when empty) on database; rows come back
    // one a line, columns split by '|'. False (error holds psql's message) when it fails.
    bool psql(const QString& sql, QString* out = nullptr, const QString& user = QString(),
              const QString& database = QStringLiteral("k7t"));
    QString value(const QString& sql, const QString& user = QString());
    // A new database with the company store's schema (each test its own store); its name.
    QString freshDatabase();
    // A login role of an installer, member of k7t_installer, with a password for TCP.
    bool addInstaller(const QString& name, const QString& password = QStringLiteral("secret"));

private:
    bool run(const QString& program, const QStringList& args, QString* output = nullptr);
    QString tool(const QString& name) const;

    QTemporaryDir m_dir;
    QString m_bin;
    QString m_data;
    int m_port = 0;
    int m_databases = 0;
    bool m_ok = false;
    bool m_asOther = false;
    QString m_error;
};

} // namespace k7t::test
