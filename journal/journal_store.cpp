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

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// What stands at a path that is no plain file, in the installer's words.
QString kindOfFile(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("папка");
    if (S_ISLNK(mode))
        return QStringLiteral("символическая ссылка");
    if (S_ISFIFO(mode))
        return QStringLiteral("канал (FIFO)");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("устройство");
    if (S_ISSOCK(mode))
        return QStringLiteral("сокет");
    return QStringLiteral("не обычный файл");
}

// Whether users other than this one (and the system's administrator) can create files in the
// folder: a group that can write counts unless it is the user's own.
QString folderFailure(const QString& folder)
{
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return systemReason(errno);
    if (!S_ISDIR(st.st_mode))
        return systemReason(ENOTDIR);
    const bool othersWrite = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid())
                             || (st.st_uid != ::geteuid() && st.st_uid != 0);
    if (othersWrite)
        return QStringLiteral("в папке %1 могут создавать файлы другие пользователи, а журнал хранит PIN-коды и "
                              "пароли; журнал ведётся только в папке, куда пишет лишь её владелец")
            .arg(native(folder));
    return QString();
}

QString linkFailure(const QString& path)
{
    return QStringLiteral("файл %1 - символическая ссылка; журнал через ссылки не открывается").arg(native(path));
}

// A file that exists: a plain file of this user's, owner-only afterwards.
QString fileFailure(const QString& path, int fd, const QString& what)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return systemReason(errno);
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("на месте %1 %2 %3").arg(what, native(path), kindOfFile(st.st_mode));
    if (st.st_uid != ::geteuid())
        return QStringLiteral("файл %1 принадлежит другому пользователю").arg(native(path));
    // Only ever narrowed: what the owner may do stays.
    if ((st.st_mode & 0077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
        return systemReason(errno);
    return QString();
}

// Checks (and creates, with create) the file at path without following a link or blocking.
QString checkOneFile(const QString& path, const QString& what, bool create, bool* missing)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) {
        if (errno != ENOENT)
            return systemReason(errno);
        *missing = true;
        if (!create)
            return QString();
    } else {
        *missing = false;
        if (S_ISLNK(st.st_mode))
            return linkFailure(path);
        if (!S_ISREG(st.st_mode))
            return QStringLiteral("на месте %1 %2 %3").arg(what, native(path), kindOfFile(st.st_mode));
    }
    const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    const int fd = ::open(name.constData(), flags, 0600);
    if (fd < 0)
        return errno == ELOOP ? linkFailure(path) : systemReason(errno);
    const QString failure = fileFailure(path, fd, what);
    ::close(fd);
    return failure;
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

bool exec(QSqlQuery& query, const QString& sql, Failure* failure)
{
    if (query.exec(sql))
        return true;
    *failure = sqlFailure(query.lastError());
    return false;
}

// The rows of sqlite_master, one text each; false on a read error.
bool schemaRows(const QSqlDatabase& db, QStringList* rows, QSqlError* error)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"))) {
        *error = query.lastError();
        return false;
    }
    while (query.next())
        rows->append(QStringList{query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                                 query.value(3).toString()}
                         .join(QChar(0x1f)));
    if (query.lastError().isValid()) {
        *error = query.lastError();
        return false;
    }
    return true;
}

// The schema a journal made by the program holds, as SQLite keeps it.
const QStringList& programSchema()
{
    static const QStringList rows = [] {
        QStringList made;
        const QString name = QStringLiteral("k7t-journal-schema");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(QStringLiteral(":memory:"));
            QSqlError error;
            if (db.open()) {
                QSqlQuery query(db);
                query.exec(QLatin1String(kCreateSql));
                query.exec(QLatin1String(kCreateIndexSql));
                schemaRows(db, &made, &error);
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return made;
    }();
    return rows;
}

Failure schemaFailure(const QSqlDatabase& db, bool* empty)
{
    QStringList rows;
    QSqlError error;
    if (!schemaRows(db, &rows, &error))
        return sqlFailure(error);
    *empty = rows.isEmpty();
    if (*empty || rows == programSchema())
        return {};
    return {QStringLiteral("в файле журнала таблицы, представления или триггеры, которых программа не создаёт"), true};
}

// Opens the journal, creates or checks its schema. At start (thorough) the table is read once
// (its last row), so that a file whose pages are damaged shows it there, and WAL is set.
Failure openJournal(Connection& connection, const QString& path, bool thorough)
{
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")))
        return {QStringLiteral("нет драйвера SQLite для Qt (пакет libqt6sql6-sqlite)")};
    // Created owner-only before SQLite opens it: its -wal and -shm files take the same mode.
    if (const QString why = checkJournalFiles(path, true); !why.isEmpty())
        return {why};
    QSqlDatabase db = connection.db();
    if (!db.open() || !distrustSchema(db))
        return sqlFailure(db.lastError());
    QSqlQuery query(db);
    Failure failure;
    if (!exec(query, QStringLiteral("PRAGMA user_version"), &failure) || !query.next())
        return failure ? failure : Failure{QStringLiteral("версия журнала не прочитана")};
    int version = query.value(0).toInt();
    query.finish();
    if (version > kSchemaVersion)
        return {QStringLiteral("журнал записан более новой версией программы (версия %1)").arg(version)};
    // A planted table, view or trigger would run with every row added, or read what it adds.
    bool empty = false;
    if (Failure wrong = schemaFailure(db, &empty))
        return wrong;
    if (empty)
        version = 0;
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
    // The block's length only: a huge block is not read.
    if (!exec(query, QStringLiteral("SELECT id, typeof(uuid), length(block) FROM exchanges ORDER BY id DESC LIMIT 1"),
              &failure))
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

bool distrustSchema(const QSqlDatabase& db)
{
    return QSqlQuery(db).exec(QStringLiteral("PRAGMA trusted_schema=OFF"));
}

QString checkJournalFiles(const QString& path, bool create, bool* missing)
{
    if (const QString why = folderFailure(QFileInfo(path).absolutePath()); !why.isEmpty())
        return why;
    bool none = false;
    if (const QString why = checkOneFile(path, QStringLiteral("файла журнала"), create, &none); !why.isEmpty())
        return why;
    if (missing)
        *missing = none;
    if (none && !create)
        return QString();
    // SQLite would open whatever stands here: a file of another user would read every block.
    for (const char* suffix : {"-wal", "-shm"}) {
        bool absent = false;
        if (const QString why = checkOneFile(path + QLatin1String(suffix), QStringLiteral("файла"), false, &absent);
            !why.isEmpty())
            return why;
    }
    return QString();
}

QString checkJournalSchema(const QSqlDatabase& db, bool* empty)
{
    return schemaFailure(db, empty).reason;
}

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
    : m_folder(folder)
{
    static QAtomicInteger<quint64> counter;
    m_name = QStringLiteral("k7t-journal-keeper-%1").arg(counter.fetchAndAddRelaxed(1));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    const QString path = journalPath(folder);
    db.setDatabaseName(path);
    // Opening never creates the file: that is the runs' job, with its mode and schema.
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    // SQLite opens the file at the first statement; one read makes the connection hold it.
    bool missing = true;
    if (checkJournalFiles(path, false, &missing).isEmpty() && !missing && db.open() && distrustSchema(db))
        QSqlQuery(QStringLiteral("PRAGMA user_version"), db).next();
}

JournalKeeper::~JournalKeeper()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
    checkpointJournal(m_folder);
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
    // A few pages: a millisecond or two. What a reader holds back stays for the next run, or
    // the end of the program.
    QSqlQuery(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"), db).next();
    return QString();
}

QString checkpointJournal(const QString& folder)
{
    const QString path = journalPath(folder);
    bool missing = true;
    if (const QString why = checkJournalFiles(path, false, &missing); !why.isEmpty() || missing)
        return why;
    Connection connection(path);
    if (const Failure failure = openJournal(connection, path, false))
        return failure.reason;
    QSqlQuery query(connection.db());
    Failure failure;
    if (!exec(query, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"), &failure))
        return failure.reason;
    // busy, pages in the -wal file, pages copied
    if (query.next() && query.value(0).toInt() != 0)
        return sqlFailure(QSqlError(QString(), QString(), QSqlError::StatementError, QStringLiteral("5"))).reason;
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
