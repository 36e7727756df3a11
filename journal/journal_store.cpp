#include "journal/journal_store.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QUuid>
#include <QVariant>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace k7t::journal {
namespace {

// SQLite's primary result codes for a file that is no database or a damaged one.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;

QString journalPath(const QString& folder)
{
    return QDir(folder.isEmpty() ? QDir::currentPath() : folder).absoluteFilePath(QLatin1String(kFileName));
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// What the journal's path holds, when it is no plain file (or a link to one).
QString notAPlainFile(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return QString();
    if (info.isDir())
        return QStringLiteral("на месте файла журнала %1 папка").arg(QDir::toNativeSeparators(path));
    if (!info.isFile())
        return QStringLiteral("на месте файла журнала %1 не обычный файл").arg(QDir::toNativeSeparators(path));
    return QString();
}

// One connection of the calling thread, removed again when it goes.
class Connection {
public:
    explicit Connection(const QString& path)
    {
        static QAtomicInteger<quint64> counter;
        m_name = QStringLiteral("k7t-journal-%1").arg(counter.fetchAndAddRelaxed(1));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        // The journal window may hold a read transaction; a writer waits for the lock briefly.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
    }
    ~Connection()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
};

struct Failure {
    QString reason;
    bool damaged = false;
    explicit operator bool() const { return !reason.isEmpty(); }
};

Failure sqlFailure(const QSqlError& error)
{
    // The usual causes in the installer's words; SQLite's own text for the rest.
    switch (error.nativeErrorCode().toInt() & 0xFF) {
    case 5:
    case 6:
        return {QStringLiteral("файл журнала занят другой программой")};
    case 8:
        return {QStringLiteral("файл журнала открыт только для чтения")};
    case 10:
        return {QStringLiteral("ошибка записи на диск")};
    case 13:
        return {QStringLiteral("диск заполнен")};
    case 14:
        return {QStringLiteral("файл журнала не открывается")};
    case kSqliteCorrupt:
    case kSqliteNotADatabase:
        return {QStringLiteral("файл журнала повреждён"), true};
    default:
        break;
    }
    QString text = error.databaseText();
    if (text.isEmpty())
        text = error.driverText();
    if (text.isEmpty())
        text = QStringLiteral("ошибка SQLite");
    return {text};
}

// Creates the file readable by its owner only before SQLite opens it (its -wal and -shm
// files take the same mode), and narrows an existing one.
Failure makeOwnerOnly(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return {systemReason(errno)};
    struct stat st {};
    Failure failure;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        failure = {QStringLiteral("файл журнала не обычный файл")};
    else if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0)
        failure = {systemReason(errno)};
    ::close(fd);
    return failure;
}

bool exec(QSqlQuery& query, const QString& sql, Failure* failure)
{
    if (query.exec(sql))
        return true;
    *failure = sqlFailure(query.lastError());
    return false;
}

// Opens the journal, creates or checks its schema. At start (thorough) the table is read once
// (its last row), so that a file whose pages are damaged shows it there, and WAL is set.
Failure openJournal(Connection& connection, const QString& path, bool thorough)
{
    if (const QString what = notAPlainFile(path); !what.isEmpty())
        return {what};
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")))
        return {QStringLiteral("нет драйвера SQLite для Qt (пакет libqt6sql6-sqlite)")};
    if (Failure failure = makeOwnerOnly(path))
        return failure;
    QSqlDatabase db = connection.db();
    if (!db.open())
        return sqlFailure(db.lastError());
    QSqlQuery query(db);
    Failure failure;
    if (!exec(query, QStringLiteral("PRAGMA user_version"), &failure) || !query.next())
        return failure ? failure : Failure{QStringLiteral("версия журнала не прочитана")};
    const int version = query.value(0).toInt();
    query.finish();
    if (version > kSchemaVersion)
        return {QStringLiteral("журнал записан более новой версией программы (версия %1)").arg(version)};
    // WAL is kept in the file: set at start and when the journal is begun.
    if ((thorough || version == 0) && !exec(query, QStringLiteral("PRAGMA journal_mode=WAL"), &failure))
        return failure;
    query.finish();
    // WAL's usual setting: the file stays whole whatever happens; a power cut may lose the
    // latest rows. A sync at every commit would cost several milliseconds per run.
    if (!exec(query, QStringLiteral("PRAGMA synchronous=NORMAL"), &failure))
        return failure;
    if (version < kSchemaVersion) {
        if (!db.transaction())
            return sqlFailure(db.lastError());
        if (!exec(query, QLatin1String(kCreateSql), &failure) || !exec(query, QLatin1String(kCreateIndexSql), &failure)
            || !exec(query, QStringLiteral("PRAGMA user_version=%1").arg(kSchemaVersion), &failure)) {
            db.rollback();
            return failure;
        }
        if (!db.commit())
            return sqlFailure(db.lastError());
    }
    if (!thorough)
        return {};
    if (!exec(query, QStringLiteral("SELECT id, uuid, block FROM exchanges ORDER BY id DESC LIMIT 1"), &failure))
        return failure;
    query.next();
    if (query.lastError().isValid())
        return sqlFailure(query.lastError());
    return {};
}

QString movedAsideName(const QString& path)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path + QLatin1String(kKeptAsideMarker) + stamp;
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo::exists(aside + QLatin1String("-wal")); ++n)
        aside = path + QLatin1String(kKeptAsideMarker) + stamp + QLatin1Char('-') + QString::number(n);
    return aside;
}

QVariant orNull(int value)
{
    return value < 0 ? QVariant(QMetaType(QMetaType::Int)) : QVariant(value);
}

QVariant orNull(const QString& text, bool applies)
{
    return applies ? QVariant(text) : QVariant(QMetaType(QMetaType::QString));
}

} // namespace

QString prepareJournal(const QString& folder)
{
    const QString path = journalPath(folder);
    Failure failure;
    {
        Connection connection(path);
        failure = openJournal(connection, path, true);
    }
    if (!failure.damaged)
        return QString();
    // The write-ahead file belongs to the damaged file: it goes along, and the shared-memory
    // index is dropped, so that nothing of the old file is replayed into the new one.
    const QString aside = movedAsideName(path);
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0)
        return QStringLiteral("Журнал обменов %1 повреждён (%2), и отложить его не удалось: %3.\n"
                              "Обмены не будут записываться в журнал, пока файл не убран.")
            .arg(QDir::toNativeSeparators(path), failure.reason, systemReason(errno));
    ::rename(QFile::encodeName(path + QLatin1String("-wal")).constData(),
             QFile::encodeName(aside + QLatin1String("-wal")).constData());
    ::unlink(QFile::encodeName(path + QLatin1String("-shm")).constData());
    QString notice = QStringLiteral("Журнал обменов %1 повреждён (%2).\n"
                                    "Он перенесён в файл:\n%3\nНачат новый журнал.")
                         .arg(QDir::toNativeSeparators(path), failure.reason, QDir::toNativeSeparators(aside));
    Connection connection(path);
    if (const Failure again = openJournal(connection, path, true))
        notice += QStringLiteral("\nНовый журнал не создан: %1.").arg(again.reason);
    return notice;
}

JournalKeeper::JournalKeeper(const QString& folder)
{
    static QAtomicInteger<quint64> counter;
    m_name = QStringLiteral("k7t-journal-keeper-%1").arg(counter.fetchAndAddRelaxed(1));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    db.setDatabaseName(journalPath(folder));
    // Opening never creates the file: that is the runs' job, with its mode and schema.
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    // SQLite opens the file at the first statement; one read makes the connection hold it.
    if (QFileInfo(journalPath(folder)).isFile() && db.open())
        QSqlQuery(QStringLiteral("PRAGMA user_version"), db).next();
}

JournalKeeper::~JournalKeeper()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

QString recordRun(const QVector<Entry>& entries, const QString& folder)
{
    if (entries.isEmpty())
        return QString();
    const QString path = journalPath(folder);
    Connection connection(path);
    if (const Failure failure = openJournal(connection, path, false))
        return failure.reason;
    QSqlDatabase db = connection.db();
    if (!db.transaction())
        return sqlFailure(db.lastError()).reason;
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral(
        "INSERT INTO exchanges (uuid, host, local_time, utc_time, kind, result, reason, slot, device_code,"
        " card_number, object_name, cable_serial, firmware, image_crc, prog_id, block)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    const QString host = QSysInfo::machineHostName();
    for (const Entry& entry : entries) {
        const QDateTime when = entry.time.isValid() ? entry.time : QDateTime::currentDateTime();
        const bool card = entry.slot >= 0;
        insert.addBindValue(QUuid::createUuid().toString(QUuid::WithoutBraces));
        insert.addBindValue(host);
        insert.addBindValue(when.toLocalTime().toString(Qt::ISODateWithMs));
        insert.addBindValue(when.toUTC().toString(Qt::ISODateWithMs));
        insert.addBindValue(int(entry.kind));
        insert.addBindValue(entry.result);
        insert.addBindValue(entry.reason.isNull() ? QString(QLatin1String("")) : entry.reason);
        insert.addBindValue(orNull(entry.slot));
        insert.addBindValue(card ? orNull(entry.deviceCode) : orNull(-1));
        insert.addBindValue(orNull(entry.cardNumber, card));
        insert.addBindValue(orNull(entry.objectName, card));
        insert.addBindValue(orNull(entry.cableSerial, !entry.cableSerial.isEmpty()));
        insert.addBindValue(orNull(entry.firmware, !entry.firmware.isEmpty()));
        insert.addBindValue(orNull(entry.imageCrc));
        insert.addBindValue(orNull(entry.progId));
        insert.addBindValue(entry.block.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray)) : QVariant(entry.block));
        if (!insert.exec()) {
            const QString reason = sqlFailure(insert.lastError()).reason;
            db.rollback();
            return reason;
        }
    }
    insert.finish();
    if (!db.commit()) {
        const QString reason = sqlFailure(db.lastError()).reason;
        db.rollback();
        return reason;
    }
    return QString();
}

int differingBytes(const QByteArray& a, const QByteArray& b)
{
    const qsizetype common = std::min(a.size(), b.size());
    int count = int(std::max(a.size(), b.size()) - common);
    for (qsizetype i = 0; i < common; ++i)
        count += a[i] != b[i];
    return count;
}

} // namespace k7t::journal
