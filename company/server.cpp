/*
 * Connects the company store to a PostgreSQL server through Qt's QPSQL driver. A URI is parsed
 * with libpq into the options it sets explicitly, then checked: it must hold no password and must
 * not allow an unencrypted mode toward a remote host. It is then rebuilt into the driver's option
 * string, with timeouts and keepalives added. openServer opens a named connection, checks
 * encryption and the schema version on the server itself, and keeps the connection only on
 * success; failures become ConnectionTest kinds by matching libpq's message text, and setUpSchema
 * runs the schema script and reports what changed.
 */
#include "company/server.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QVariant>
#include <libpq-fe.h>
#include <map>

namespace k7t::company {

namespace {

const QString kSetUpHint = QStringLiteral("выполните k7t-utility --company-store URI --set-up-company-store");

// The options libpq reads from uri, explicitly given ones only.
bool parseUri(const QString& uri, std::map<QString, QString>* out, QString* reason)
{
    // libpq allocates both the option array and the error text, and each is freed with its own
    // libpq function on every path.
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(uri.toUtf8().constData(), &err);
    if (!opts) {
        if (reason)
            *reason = QStringLiteral("Адрес общей базы не разобран: ") +
                      (err ? QString::fromUtf8(err).trimmed() : QStringLiteral("нет памяти"));
        if (err)
            PQfreemem(err);
        return false;
    }
    // The array ends at an entry with a null keyword; options with no value were not given and are
    // skipped, so the map holds only what the URI itself sets.
    for (PQconninfoOption* o = opts; o->keyword; ++o)
        if (o->val)
            (*out)[QString::fromUtf8(o->keyword)] = QString::fromUtf8(o->val);
    PQconninfoFree(opts);
    return true;
}

// 127.0.0.0/8, ::1 and 127.x written as an IPv6-mapped address.
bool isLoopbackAddress(QString a)
{
    a = a.trimmed().toLower();
    if (a.startsWith(QLatin1String("::ffff:")))
        a = a.mid(7);
    if (a == QLatin1String("::1") || a == QLatin1String("0:0:0:0:0:0:0:1"))
        return true;
    // Anything that isn't four dotted numbers in 0..255, a host name included, counts as not
    // loopback.
    const QStringList parts = a.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& p : parts) {
        bool ok = false;
        const int v = p.toInt(&ok);
        if (!ok || v < 0 || v > 255)
            return false;
    }
    return parts[0] == QLatin1String("127");
}

bool isLocalHost(const QString& host)
{
    if (host.startsWith(QLatin1Char('/')) || host.startsWith(QLatin1Char('@')))
        return true; // a Unix socket
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    return isLoopbackAddress(host);
}

QString quoted(const QString& value)
{
    QString v = value;
    // Backslashes are doubled before quotes are escaped, so the backslash added for a quote is not
    // doubled again.
    v.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    v.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + v + QLatin1Char('\'');
}

ConnectionTest failed(ConnectionTest::Failure failure, const QString& text)
{
    ConnectionTest t;
    t.failure = failure;
    t.text = text;
    return t;
}

// The reason of a failed connect, from libpq's message (its words are in English whatever
// the program's language, unless the system's messages are translated; the untranslated
// message is then shown as it is).
ConnectionTest connectFailure(const QString& message, const QString& user, const QString& database)
{
    // The checks run in order and the first match wins; anything unmatched becomes Other with
    // libpq's text appended.
    const QString m = message.trimmed();
    const QString who = user.isEmpty() ? QString() : QStringLiteral(" ") + user;
    if (m.contains(QLatin1String("no password supplied")))
        return failed(ConnectionTest::NoPassword, QStringLiteral("Нужен пароль пользователя") + who);
    if (m.contains(QLatin1String("password authentication failed")))
        return failed(ConnectionTest::WrongPassword, QStringLiteral("Неверный пароль пользователя") + who);
    if (m.contains(QLatin1String("database")) && m.contains(QLatin1String("does not exist")))
        return failed(ConnectionTest::NoDatabase,
                      QStringLiteral("На сервере нет базы") +
                          (database.isEmpty() ? QString() : QStringLiteral(" ") + database));
    if (m.contains(QLatin1String("does not support SSL")) || m.contains(QLatin1String("SSL off")))
        return failed(ConnectionTest::NotEncrypted,
                      QStringLiteral("Соединение с общей базой не зашифровано: сервер не поддерживает SSL"));
    if (m.contains(QLatin1String("could not connect")) || m.contains(QLatin1String("Connection refused")) ||
        m.contains(QLatin1String("timeout expired")) || m.contains(QLatin1String("could not translate host")) ||
        m.contains(QLatin1String("No such file or directory")) || m.contains(QLatin1String("unreachable")) ||
        m.contains(QLatin1String("No route to host")) || m.contains(QLatin1String("shutting down")) ||
        m.contains(QLatin1String("starting up")) || m.contains(QLatin1String("server closed the connection")))
        return failed(ConnectionTest::Unreachable, QStringLiteral("Сервер общей базы недоступен: ") + m);
    return failed(ConnectionTest::Other, QStringLiteral("Общая база не подключена: ") + m);
}

} // namespace

// A URI that libpq cannot parse counts as having no password.
bool uriHasPassword(const QString& uri)
{
    std::map<QString, QString> o;
    return parseUri(uri, &o, nullptr) && o.count(QStringLiteral("password"));
}

QString uriUser(const QString& uri)
{
    std::map<QString, QString> o;
    // An unparsable URI and one without the option both give an empty string.
    if (!parseUri(uri, &o, nullptr))
        return {};
    const auto it = o.find(QStringLiteral("user"));
    return it == o.end() ? QString() : it->second;
}

QString uriDatabase(const QString& uri)
{
    std::map<QString, QString> o;
    if (!parseUri(uri, &o, nullptr))
        return {};
    const auto it = o.find(QStringLiteral("dbname"));
    return it == o.end() ? QString() : it->second;
}

// reason and options must be non-null because they are written without a check. On success,
// options holds every explicit URI option plus the added ones, sorted by key because they come
// from a std::map.
bool connectOptionsFor(const QString& uri, int timeoutS, QString* options, QString* reason)
{
    std::map<QString, QString> o;
    if (uri.trimmed().isEmpty()) {
        *reason = QStringLiteral("Адрес общей базы не задан");
        return false;
    }
    if (!parseUri(uri, &o, reason))
        return false;
    if (o.count(QStringLiteral("password"))) {
        *reason = QStringLiteral("Адрес общей базы не должен содержать пароль: пароль хранится в ~/.pgpass "
                                 "или вводится при подключении");
        return false;
    }
    // Where the connection goes: the hosts of the URI, or else PGHOST. A service file may name
    // the host: then only the check after connecting can tell.
    QString hosts = o.count(QStringLiteral("host")) ? o[QStringLiteral("host")] : qEnvironmentVariable("PGHOST");
    // hostaddr replaces host as the place connected to, so only its addresses are judged local or
    // remote.
    if (o.count(QStringLiteral("hostaddr")))
        hosts = o[QStringLiteral("hostaddr")];
    bool remote = false;
    // One non-local host in a comma list makes the whole connection remote; with no host at all,
    // nothing is remote and sslmode is left alone.
    for (const QString& h : hosts.split(QLatin1Char(','), Qt::SkipEmptyParts))
        remote = remote || !isLocalHost(h.trimmed());
    QString sslmode = o.count(QStringLiteral("sslmode")) ? o[QStringLiteral("sslmode")] : qEnvironmentVariable("PGSSLMODE");
    if (remote) {
        if (sslmode == QLatin1String("disable") || sslmode == QLatin1String("allow") ||
            sslmode == QLatin1String("prefer")) {
            *reason = QStringLiteral("Соединение с общей базой не зашифровано: sslmode=%1 допускает передачу "
                                     "карточек с PIN-кодами и паролями без шифрования; укажите sslmode=verify-full")
                          .arg(sslmode);
            return false;
        }
        // An unset mode toward a remote host becomes require, which refuses a server without SSL.
        if (sslmode.isEmpty())
            o[QStringLiteral("sslmode")] = QStringLiteral("require");
    }
    // The URI's connect_timeout is kept only when it is a positive number below timeoutS: with
    // timeoutS 10, a given 5 stays 5, while 30, 0 or text becomes 10.
    bool ok = false;
    const int given = o.count(QStringLiteral("connect_timeout")) ? o[QStringLiteral("connect_timeout")].toInt(&ok) : 0;
    o[QStringLiteral("connect_timeout")] = QString::number(ok && given > 0 && given < timeoutS ? given : timeoutS);
    // A network that drops without a word must not hold the engine for the system's minutes.
    const std::pair<const char*, const char*> network[] = {
        {"keepalives_idle", "10"}, {"keepalives_interval", "5"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "20000"}};
    // Values set in the URI win over these defaults, and so does an explicit application_name.
    for (const auto& [key, value] : network)
        if (!o.count(QLatin1String(key)))
            o[QLatin1String(key)] = QLatin1String(value);
    if (!o.count(QStringLiteral("application_name")))
        o[QStringLiteral("application_name")] = QStringLiteral("k7t-utility");
    QStringList parts;
    for (const auto& [key, value] : o) {
        // Qt's driver takes ';' as the separator of its options.
        if (value.contains(QLatin1Char(';'))) {
            *reason = QStringLiteral("Адрес общей базы не разобран: знак ';' в значении %1").arg(key);
            return false;
        }
        parts << key + QLatin1Char('=') + quoted(value);
    }
    *options = parts.join(QLatin1Char(';'));
    return true;
}

// The QPSQL driver's native error code, which is the server's SQLSTATE; it is empty when the
// server gave none.
QString sqlState(const QSqlError& err)
{
    return err.nativeErrorCode();
}

// Counts as lost a connection-type error, a missing state, any state in the two prefixed classes
// and the two exact states listed; every other error is left to the caller as an ordinary failure.
bool connectionLost(const QSqlError& err)
{
    if (err.type() == QSqlError::ConnectionError)
        return true;
    const QString state = sqlState(err);
    // No SQLSTATE: the driver lost the server before it could answer.
    return state.isEmpty() || state.startsWith(QLatin1String("08")) || state.startsWith(QLatin1String("57")) ||
           state == QLatin1String("40P01") || state == QLatin1String("40001");
}

void closeServer(const QString& name)
{
    // Nothing is done for a name that was never added.
    if (!QSqlDatabase::contains(name))
        return;
    {
        // Taken without opening, and released before removeDatabase, which Qt wants called with no
        // handle alive.
        QSqlDatabase db = QSqlDatabase::database(name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// name is a Qt connection name, and any earlier connection under it is dropped first. storeId,
// when given, is set as soon as the schema table is read, even if its version is then refused.
ConnectionTest openServer(const QString& name, const QString& uri, const QString& password, int timeoutS,
                          bool checkSchema, QString* storeId)
{
    QString options, reason;
    const QString user = uriUser(uri);
    const QString database = uriDatabase(uri);
    if (!connectOptionsFor(uri, timeoutS, &options, &reason)) {
        // The kind is recovered from the reason text, so it relies on the wording used in
        // connectOptionsFor.
        const bool plain = reason.startsWith(QStringLiteral("Соединение с общей базой не зашифровано"));
        return failed(plain ? ConnectionTest::NotEncrypted : ConnectionTest::Other, reason);
    }
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        return failed(ConnectionTest::Other,
                      QStringLiteral("Общая база не подключена: нет драйвера PostgreSQL (пакет libqt6sql6-psql)"));
    closeServer(name);
    ConnectionTest result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setConnectOptions(options);
        if (!password.isEmpty())
            db.setPassword(password);
        if (!db.open()) {
            result = connectFailure(db.lastError().databaseText(), user, database);
        } else {
            QSqlQuery q(db);
            // One query reports whether this backend uses SSL (false when pg_stat_ssl has no row),
            // the server's address, version, database and session user, so the checks rest on what
            // the server itself says rather than on the URI.
            if (!q.exec(QStringLiteral(
                    "SELECT coalesce((SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()), false),"
                    " host(inet_server_addr()), current_setting('server_version'), current_database(),"
                    " session_user")) ||
                !q.next()) {
                result = connectFailure(q.lastError().databaseText(), user, database);
            } else {
                const bool ssl = q.value(0).toBool();
                const QString address = q.value(1).toString();
                // Only the first space-separated word of server_version is kept.
                result.serverVersion = q.value(2).toString().section(QLatin1Char(' '), 0, 0);
                result.database = q.value(3).toString();
                result.user = q.value(4).toString();
                result.failure = ConnectionTest::None;
                // An empty address, as for a Unix socket, or a loopback one may go unencrypted;
                // any other address without SSL fails even if the URI passed, which covers hosts
                // named by a service file.
                if (!ssl && !address.isEmpty() && !isLoopbackAddress(address))
                    result = failed(ConnectionTest::NotEncrypted,
                                    QStringLiteral("Соединение с общей базой не зашифровано: сервер %1 принял "
                                                   "соединение без SSL; укажите sslmode=verify-full")
                                        .arg(address));
            }
            if (result.failure == ConnectionTest::None && checkSchema) {
                QSqlQuery v(db);
                if (!v.exec(QStringLiteral("SELECT version, store_id FROM k7t.schema_version")) || !v.next()) {
                    const QString state = sqlState(v.lastError());
                    // These states, or no state at all, are taken as no schema and lead to the
                    // set-up hint; the privileges state gets its own text, and any other error
                    // goes through connectFailure.
                    if (state == QLatin1String("42P01") || state == QLatin1String("3F000") || state.isEmpty())
                        result = failed(ConnectionTest::NoSchema,
                                        QStringLiteral("В базе %1 нет общей базы фирмы: ").arg(result.database) +
                                            kSetUpHint);
                    else if (state == QLatin1String("42501"))
                        result = failed(ConnectionTest::Other,
                                        QStringLiteral("Пользователю %1 не даны права на общую базу: его роль должна "
                                                       "входить в k7t_installer")
                                            .arg(result.user));
                    else
                        result = connectFailure(v.lastError().databaseText(), user, database);
                } else {
                    const int version = v.value(0).toInt();
                    if (storeId)
                        *storeId = v.value(1).toString();
                    // Both an older and a newer version give OldSchema, with different texts; only
                    // an exact match passes.
                    if (version < kSchemaVersion)
                        result = failed(ConnectionTest::OldSchema,
                                        QStringLiteral("Схема общей базы устарела (версия %1): ").arg(version) + kSetUpHint);
                    else if (version > kSchemaVersion)
                        result = failed(ConnectionTest::OldSchema,
                                        QStringLiteral("Схема общей базы новее программы (версия %1): обновите программу")
                                            .arg(version));
                }
            }
            if (result.failure == ConnectionTest::None)
                result.text = QStringLiteral("Соединение установлено: PostgreSQL %1, база %2, пользователь %3")
                                  .arg(result.serverVersion, result.database, result.user);
        }
    }
    // A returned failure never leaves a named connection behind; only a passing test keeps it
    // open.
    if (result.failure != ConnectionTest::None)
        closeServer(name);
    return result;
}

bool setUpSchema(QSqlDatabase& db, QString* line)
{
    // known is false when the version table can't be read, and the version then counts as 0.
    auto versionNow = [&db](bool* known) {
        QSqlQuery q(db);
        *known = q.exec(QStringLiteral("SELECT max(version) FROM k7t.schema_version")) && q.next();
        return *known ? q.value(0).toInt() : 0;
    };
    bool known = false;
    const int before = versionNow(&known);
    QSqlQuery q(db);
    // The whole kCompanyStoreSql script goes to the server in a single exec.
    if (!q.exec(QString::fromUtf8(kCompanyStoreSql))) {
        *line = QStringLiteral("Общая база не создана: ") + q.lastError().databaseText().trimmed();
        return false;
    }
    const int after = versionNow(&known);
    // The script must leave exactly kSchemaVersion as the highest version, readable afterward.
    if (!known || after != kSchemaVersion) {
        *line = QStringLiteral("Общая база не создана: версия схемы %1").arg(after);
        return false;
    }
    // before is 0 both when the table was missing and when it held no version, so either case
    // reports a fresh creation.
    if (before == after)
        *line = QStringLiteral("Общая база фирмы уже в версии %1 (схема k7t), ничего не изменено").arg(after);
    else if (before == 0)
        *line = QStringLiteral("Общая база фирмы создана: схема k7t, версия %1, роли k7t_installer и k7t_office").arg(after);
    else
        *line = QStringLiteral("Общая база фирмы обновлена: схема k7t, версия %1 (была %2)").arg(after).arg(before);
    return true;
}

} // namespace k7t::company
