/*
 * Runs a private PostgreSQL server for tests from the newest version under /usr/lib/postgresql,
 * with its data, socket, log and password file in the cluster's own directory. The constructor
 * runs initdb, tries random ports until pg_ctl starts the server, creates database k7t and can
 * install the company store schema. m_ok and m_error record the outcome, and every later call
 * assumes a started server. Under root, server tools are run through runuser as postgres or
 * nobody. psql is always run as the calling user.
 */
#include "tests/support/pg_cluster.h"

#include "company/company.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <pwd.h>
#include <unistd.h>

namespace k7t::test {

namespace {

QString serverUser()
{
    // The first of these accounts that exists; an empty string when neither does.
    for (const char* name : {"postgres", "nobody"})
        if (::getpwnam(name))
            return QString::fromLatin1(name);
    return {};
}

} // namespace

PgCluster::PgCluster(bool withSchema)
{
    QDir versions(QStringLiteral("/usr/lib/postgresql"));
    QStringList found = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // Numeric sort, so 9 comes before 16 where a name sort would not; the last entry is the newest
    // version.
    std::sort(found.begin(), found.end(), [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
    if (found.isEmpty()) {
        m_error = QStringLiteral("PostgreSQL is not installed");
        return;
    }
    m_bin = versions.filePath(found.last() + QStringLiteral("/bin"));
    m_asOther = ::geteuid() == 0;
    m_data = m_dir.filePath(QStringLiteral("data"));
    if (m_asOther) {
        const passwd* pw = ::getpwnam(serverUser().toLatin1().constData());
        // When root, the directory is handed to the server account, since initdb and the server
        // refuse to run as root.
        if (!pw || ::chown(QFile::encodeName(m_dir.path()).constData(), pw->pw_uid, pw->pw_gid) != 0) {
            m_error = QStringLiteral("no user to run PostgreSQL as");
            return;
        }
    }
    const QString pwfile = m_dir.filePath(QStringLiteral("pw"));
    {
        QFile f(pwfile);
        f.open(QIODevice::WriteOnly);
        // Superuser password file for initdb. It is chowned below so that initdb, run as the other
        // account, can read it.
        f.write("postgres\n");
    }
    if (m_asOther)
        run(QStringLiteral("chown"), {serverUser(), pwfile});
    // Unix-socket logins are trusted, so psql and socketUri need no password; TCP logins need a
    // SCRAM password. --no-sync skips flushing the new data directory.
    if (!run(tool(QStringLiteral("initdb")), {QStringLiteral("-D"), m_data, QStringLiteral("-U"), QStringLiteral("postgres"),
                                              QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--locale=C"),
                                              QStringLiteral("--auth-local=trust"),
                                              QStringLiteral("--auth-host=scram-sha-256"),
                                              QStringLiteral("--pwfile=") + pwfile, QStringLiteral("--no-sync")}))
        return;
    // Up to 20 tries on random ports in 20000–49999; the config is truncated each time, so only
    // the last port is kept.
    for (int attempt = 0; attempt < 20 && !m_ok; ++attempt) {
        m_port = 20000 + int(QRandomGenerator::global()->bounded(30000));
        // fsync off: a server killed keeps every commit it acknowledged (the system still holds
        // the writes); only a crash of the machine would lose them. Commits stay synchronous, as
        // the laptops rely on a commit the server acknowledged.
        QFile conf(m_data + QStringLiteral("/postgresql.auto.conf"));
        conf.open(QIODevice::WriteOnly | QIODevice::Truncate);
        conf.write(QStringLiteral("port = %1\nunix_socket_directories = '%2'\nlisten_addresses = '127.0.0.1'\n"
                                  "fsync = off\nfull_page_writes = off\n"
                                  "max_connections = 120\nshared_buffers = 32MB\n")
                       .arg(m_port)
                       .arg(m_dir.path())
                       .toUtf8());
        conf.close();
        m_ok = start();
    }
    if (!m_ok)
        return;
    // psql exits non-zero on a failed statement, so m_ok also reports a failed CREATE DATABASE.
    m_ok = psql(QStringLiteral("CREATE DATABASE k7t"), nullptr, QString(), QStringLiteral("postgres"));
    if (m_ok && withSchema) {
        QString line;
        m_ok = company::setUpCompanyStore(socketUri(QStringLiteral("postgres")), &line);
        if (!m_ok)
            m_error = line;
    }
}

PgCluster::~PgCluster()
{
    // Only when a postmaster.pid remains; immediate mode stops without waiting for clients.
    if (!m_data.isEmpty() && QFile::exists(m_data + QStringLiteral("/postmaster.pid")))
        stop(QStringLiteral("immediate"));
}

QString PgCluster::tool(const QString& name) const
{
    return m_bin + QLatin1Char('/') + name;
}

bool PgCluster::run(const QString& program, const QStringList& args, QString* output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(m_dir.path());
    // Any tool from the install's bin directory except psql is a server tool and gets runuser when
    // root.
    const bool server = program.startsWith(m_bin + QLatin1Char('/')) && !program.endsWith(QLatin1String("/psql"));
    if (m_asOther && server)
        p.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), serverUser(), QStringLiteral("--"), program} + args);
    else
        p.start(program, args);
    // Two minutes per command; a process that hangs is killed and reaped before returning false.
    if (!p.waitForStarted() || !p.waitForFinished(120000)) {
        m_error = program + QStringLiteral(": did not run");
        p.kill();
        p.waitForFinished();
        return false;
    }
    const QString out = QString::fromUtf8(p.readAll());
    // The merged output is handed back even when the command fails, and on failure it also becomes
    // m_error.
    if (output)
        *output = out;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = out;
        return false;
    }
    return true;
}

bool PgCluster::stop(const QString& mode)
{
    return run(tool(QStringLiteral("pg_ctl")),
               {QStringLiteral("-D"), m_data, QStringLiteral("-m"), mode, QStringLiteral("-w"), QStringLiteral("stop")});
}

bool PgCluster::start()
{
    // -w with -t 60 blocks until the server accepts connections or 60 seconds pass, so a port
    // already in use shows as a failed start.
    return run(tool(QStringLiteral("pg_ctl")), {QStringLiteral("-D"), m_data, QStringLiteral("-l"),
                                                m_dir.filePath(QStringLiteral("log")), QStringLiteral("-w"),
                                                QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("start")});
}

QString PgCluster::socketUri(const QString& user, const QString& database) const
{
    return QStringLiteral("postgresql:///%1?host=%2&port=%3&user=%4").arg(database, m_dir.path()).arg(m_port).arg(user);
}

QString PgCluster::tcpUri(const QString& user, const QString& database) const
{
    // No password in the URI; the TCP login needs one.
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(user).arg(m_port).arg(database);
}

bool PgCluster::psql(const QString& sql, QString* out, const QString& user, const QString& database)
{
    // -X ignores psqlrc, -q -A -t leave only bare unaligned rows, and ON_ERROR_STOP turns an SQL
    // error into a non-zero exit. An empty user means the superuser.
    return run(QStringLiteral("psql"),
               {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"), QStringLiteral("-t"),
                QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), m_dir.path(),
                QStringLiteral("-p"), QString::number(m_port), QStringLiteral("-U"),
                user.isEmpty() ? QStringLiteral("postgres") : user, QStringLiteral("-d"), database,
                QStringLiteral("-c"), sql},
               out);
}

QString PgCluster::value(const QString& sql, const QString& user)
{
    QString out;
    if (!psql(sql, &out, user))
        return QStringLiteral("<error: ") + m_error.trimmed() + QLatin1Char('>');
    return out.trimmed();
}

QString PgCluster::freshDatabase()
{
    // The counter gives k7t_1, k7t_2, …, unique for this cluster's lifetime.
    const QString name = QStringLiteral("k7t_%1").arg(++m_databases);
    QString line;
    if (!psql(QStringLiteral("CREATE DATABASE ") + name, nullptr, QString(), QStringLiteral("postgres")) ||
        !company::setUpCompanyStore(socketUri(QStringLiteral("postgres"), name), &line)) {
        m_error += line;
        // An empty name signals failure; the cause is appended to m_error.
        return {};
    }
    return name;
}

bool PgCluster::addInstaller(const QString& name, const QString& password)
{
    // The role joins k7t_installer, which the company store schema is expected to have created.
    return psql(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2' IN ROLE k7t_installer").arg(name, password));
}

} // namespace k7t::test
