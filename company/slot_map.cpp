/*
 * Keeps the local SQLite file kSlotMapFile in step with in-memory containers: slot entries and
 * their uuid index, incoming server cards, conflicts, known cards and meta values (cursor, journal
 * sent, store id). open creates the file readable by its owner only, opens it under the connection
 * name given at construction, sets WAL and full sync, creates the tables and loads every table
 * into memory. Each put and remove method changes the container first and then writes the row.
 * Write errors land only in m_error. begin, commit and rollback let callers wrap several writes in
 * one transaction.
 */
#include "company/slot_map.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace k7t::company {

namespace {

// Written as SQLite's user_version on each open; this file never reads it back.
constexpr int kMapVersion = 1;

// Every statement is IF NOT EXISTS, so open runs unchanged on an existing file. meta.value has no
// declared type, so it stores integers and text alike.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value)",
    "CREATE TABLE IF NOT EXISTS slots (slot INTEGER PRIMARY KEY, uuid TEXT NOT NULL UNIQUE,"
    " revision INTEGER NOT NULL, base BLOB)",
    "CREATE TABLE IF NOT EXISTS incoming (uuid TEXT PRIMARY KEY, revision INTEGER NOT NULL, record BLOB NOT NULL,"
    " deleted INTEGER NOT NULL, changed_by TEXT NOT NULL, changed_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS conflicts (slot INTEGER PRIMARY KEY, kind INTEGER NOT NULL, uuid TEXT NOT NULL,"
    " mine BLOB NOT NULL, theirs BLOB NOT NULL, theirs_deleted INTEGER NOT NULL, theirs_revision INTEGER NOT NULL,"
    " changed_by TEXT NOT NULL, changed_at TEXT NOT NULL, holder TEXT NOT NULL, text TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS known (uuid TEXT PRIMARY KEY, revision INTEGER NOT NULL,"
    " device_code INTEGER NOT NULL, card_number TEXT NOT NULL, object_name TEXT NOT NULL,"
    " changed_by TEXT NOT NULL, changed_at TEXT NOT NULL, deleted INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS set_aside (id INTEGER PRIMARY KEY, uuid TEXT NOT NULL, slot INTEGER NOT NULL,"
    " record BLOB NOT NULL, time TEXT NOT NULL, why TEXT NOT NULL)",
};

QString timeText(const QDateTime& t)
{
    // Stored as UTC ISO text with milliseconds; timeOf parses it and returns local time, and an
    // unparsable value stays an invalid QDateTime.
    return t.toUTC().toString(Qt::ISODateWithMs);
}

QDateTime timeOf(const QVariant& v)
{
    QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    return t.isValid() ? t.toLocalTime() : t;
}

QString uuidText(const QUuid& u)
{
    return u.toString(QUuid::WithoutBraces);
}

// Creates the file readable by its owner only before SQLite opens it, and narrows an existing one.
bool makeOwnerOnly(const QString& path, QString* reason)
{
    const QByteArray name = QFile::encodeName(path);
    // O_CREAT with 0600 gives a new file owner-only permissions, which the umask can only narrow
    // further. O_NONBLOCK keeps a FIFO at the path from blocking the open; the regular-file check
    // then rejects it.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        *reason = QStringLiteral("это не обычный файл");
    else if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        ok = false;
    }
    ::close(fd);
    return ok;
}

} // namespace

// The name must be distinct for each map, since it names a process-wide Qt connection; nothing
// opens until open.
SlotMap::SlotMap(const QString& connectionName)
    : m_name(connectionName)
{
}

SlotMap::~SlotMap()
{
    // Only when open got as far as adding the connection.
    if (QSqlDatabase::contains(m_name)) {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
}

bool SlotMap::exec(const QString& sql, const QVariantList& values)
{
    // Values bind positionally to the ? placeholders in order. On failure the driver's text is
    // kept in m_error and false is returned.
    QSqlQuery q(QSqlDatabase::database(m_name, false));
    if (!q.prepare(sql)) {
        m_error = q.lastError().text();
        return false;
    }
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        m_error = q.lastError().text();
        return false;
    }
    return true;
}

bool SlotMap::open(const QString& folder, QString* reason)
{
    // Repeat calls after a successful open do nothing.
    if (m_open)
        return true;
    // An empty folder means the current directory.
    const QString path = QDir(folder.isEmpty() ? QDir::currentPath() : folder).filePath(QString::fromLatin1(kSlotMapFile));
    if (!makeOwnerOnly(path, reason)) {
        *reason = QStringLiteral("Файл %1 не открыт: %2").arg(QString::fromLatin1(kSlotMapFile), *reason);
        return false;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    db.setDatabaseName(path);
    if (!db.open()) {
        *reason = QStringLiteral("Файл %1 не открыт: %2").arg(QString::fromLatin1(kSlotMapFile), db.lastError().text());
        return false;
    }
    // The && chain stops at the first failing statement, whose error stays in m_error for the
    // reason.
    bool ok = exec(QStringLiteral("PRAGMA journal_mode=WAL")) && exec(QStringLiteral("PRAGMA synchronous=FULL"));
    for (const char* sql : kSchema)
        ok = ok && exec(QString::fromLatin1(sql));
    ok = ok && exec(QStringLiteral("PRAGMA user_version=%1").arg(kMapVersion));
    if (!ok || !load()) {
        *reason = QStringLiteral("Файл %1 не прочитан: %2").arg(QString::fromLatin1(kSlotMapFile), m_error);
        return false;
    }
    m_open = true;
    return true;
}

bool SlotMap::load()
{
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT key, value FROM meta")))
        return m_error = q.lastError().text(), false;
    while (q.next()) {
        const QString key = q.value(0).toString();
        if (key == QLatin1String("cursor"))
            cursor = q.value(1).toLongLong();
        else if (key == QLatin1String("journal_sent"))
            journalSent = q.value(1).toLongLong();
        else if (key == QLatin1String("journal_sent_uuid"))
            journalSentUuid = q.value(1).toString();
        else if (key == QLatin1String("store_id"))
            storeId = q.value(1).toString();
    }
    if (!q.exec(QStringLiteral("SELECT slot, uuid, revision, base FROM slots")))
        return m_error = q.lastError().text(), false;
    while (q.next()) {
        const int slot = q.value(0).toInt();
        // Slots outside 0 to 8999 are skipped, here and for conflicts.
        if (slot < 0 || slot >= 9000)
            continue;
        MapEntry e{QUuid(q.value(1).toString()), q.value(2).toLongLong(), q.value(3).toByteArray()};
        // A base of the wrong size is read as no base, so the entry loads without one; for
        // example, a 10-byte base is cleared.
        if (!e.base.isEmpty() && e.base.size() != int(kCardRecordSize))
            e.base.clear();
        entries.insert(slot, e);
        // slotOf is the reverse index from uuid to slot, rebuilt from the rows.
        slotOf.insert(e.uuid, slot);
    }
    if (!q.exec(QStringLiteral("SELECT uuid, revision, record, deleted, changed_by, changed_at FROM incoming")))
        return m_error = q.lastError().text(), false;
    while (q.next()) {
        ServerCard c{QUuid(q.value(0).toString()), q.value(1).toLongLong(), q.value(2).toByteArray(),
                     q.value(3).toBool(), q.value(4).toString(), timeOf(q.value(5))};
        // Incoming cards whose record is not exactly kCardRecordSize bytes are dropped.
        if (c.record.size() == int(kCardRecordSize))
            incoming.insert(c.uuid, c);
    }
    if (!q.exec(QStringLiteral("SELECT slot, kind, uuid, mine, theirs, theirs_deleted, theirs_revision, changed_by,"
                               " changed_at, holder, text FROM conflicts")))
        return m_error = q.lastError().text(), false;
    while (q.next()) {
        Conflict c;
        c.slot = q.value(0).toInt();
        // Any stored kind other than Code is read as Changed.
        c.kind = q.value(1).toInt() == int(Conflict::Code) ? Conflict::Code : Conflict::Changed;
        c.uuid = QUuid(q.value(2).toString());
        c.mine = q.value(3).toByteArray();
        c.theirs = q.value(4).toByteArray();
        c.theirsDeleted = q.value(5).toBool();
        c.theirsRevision = q.value(6).toLongLong();
        c.changedBy = q.value(7).toString();
        c.changedAt = timeOf(q.value(8));
        c.holder = QUuid(q.value(9).toString());
        c.text = q.value(10).toString();
        if (c.slot >= 0 && c.slot < 9000)
            conflicts.insert(c.slot, c);
    }
    if (!q.exec(QStringLiteral("SELECT uuid, revision, device_code, card_number, object_name, changed_by, changed_at,"
                               " deleted FROM known")))
        return m_error = q.lastError().text(), false;
    while (q.next())
        known.insert(QUuid(q.value(0).toString()),
                     KnownCard{q.value(1).toLongLong(), q.value(2).toInt(), q.value(3).toString(), q.value(4).toString(),
                               q.value(5).toString(), timeOf(q.value(6)), q.value(7).toBool()});
    return true;
}

bool SlotMap::begin()
{
    // Returns the driver's result without setting m_error.
    return QSqlDatabase::database(m_name, false).transaction();
}

bool SlotMap::commit()
{
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    if (db.commit())
        return true;
    m_error = db.lastError().text();
    return false;
}

void SlotMap::rollback()
{
    QSqlDatabase::database(m_name, false).rollback();
}

void SlotMap::putEntry(int slot, const MapEntry& entry)
{
    const auto old = entries.constFind(slot);
    // When the slot held another uuid, that uuid's reverse entry is removed so it no longer points
    // at this slot.
    if (old != entries.constEnd() && old->uuid != entry.uuid)
        slotOf.remove(old->uuid);
    entries.insert(slot, entry);
    slotOf.insert(entry.uuid, slot);
    // An empty base is written as a typed NULL BLOB, which load reads back as empty. The result is
    // not returned; a failure shows only in m_error.
    exec(QStringLiteral("INSERT OR REPLACE INTO slots (slot, uuid, revision, base) VALUES (?, ?, ?, ?)"),
         {slot, uuidText(entry.uuid), entry.revision,
          entry.base.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray)) : QVariant(entry.base)});
}

void SlotMap::removeEntry(int slot)
{
    const auto old = entries.constFind(slot);
    // An unknown slot changes nothing in memory or on disk.
    if (old == entries.constEnd())
        return;
    slotOf.remove(old->uuid);
    entries.remove(slot);
    exec(QStringLiteral("DELETE FROM slots WHERE slot = ?"), {slot});
}

void SlotMap::putIncoming(const ServerCard& c)
{
    incoming.insert(c.uuid, c);
    exec(QStringLiteral("INSERT OR REPLACE INTO incoming (uuid, revision, record, deleted, changed_by, changed_at)"
                        " VALUES (?, ?, ?, ?, ?, ?)"),
         {uuidText(c.uuid), c.revision, c.record, c.deleted, c.changedBy, timeText(c.changedAt)});
}

void SlotMap::removeIncoming(const QUuid& uuid)
{
    // The row is deleted only when memory held the uuid.
    if (incoming.remove(uuid))
        exec(QStringLiteral("DELETE FROM incoming WHERE uuid = ?"), {uuidText(uuid)});
}

void SlotMap::putConflict(const Conflict& c)
{
    conflicts.insert(c.slot, c);
    exec(QStringLiteral("INSERT OR REPLACE INTO conflicts (slot, kind, uuid, mine, theirs, theirs_deleted,"
                        " theirs_revision, changed_by, changed_at, holder, text) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
         {c.slot, int(c.kind), uuidText(c.uuid), c.mine, c.theirs, c.theirsDeleted, c.theirsRevision, c.changedBy,
          timeText(c.changedAt), uuidText(c.holder), c.text});
}

void SlotMap::removeConflict(int slot)
{
    if (conflicts.remove(slot))
        exec(QStringLiteral("DELETE FROM conflicts WHERE slot = ?"), {slot});
}

void SlotMap::putKnown(const QUuid& uuid, const KnownCard& c)
{
    known.insert(uuid, c);
    exec(QStringLiteral("INSERT OR REPLACE INTO known (uuid, revision, device_code, card_number, object_name,"
                        " changed_by, changed_at, deleted) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
         {uuidText(uuid), c.revision, c.deviceCode, c.cardNumber, c.objectName, c.changedBy, timeText(c.changedAt),
          c.deleted});
}

void SlotMap::setMeta(const QString& key, const QVariant& value)
{
    exec(QStringLiteral("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)"), {key, value});
}

void SlotMap::setCursor(qint64 revision)
{
    cursor = revision;
    setMeta(QStringLiteral("cursor"), revision);
}

void SlotMap::setJournalSent(qint64 id, const QString& uuid)
{
    // Two separate statements; both are atomic only inside a begin and commit.
    journalSent = id;
    journalSentUuid = uuid;
    setMeta(QStringLiteral("journal_sent"), id);
    setMeta(QStringLiteral("journal_sent_uuid"), uuid);
}

void SlotMap::setStoreId(const QString& id)
{
    storeId = id;
    setMeta(QStringLiteral("store_id"), id);
}

void SlotMap::setAside(const QUuid& uuid, int slot, const QByteArray& record, const QString& why)
{
    // A plain INSERT with an automatic id, so the same card can be set aside many times. These
    // rows are not kept in memory.
    exec(QStringLiteral("INSERT INTO set_aside (uuid, slot, record, time, why) VALUES (?, ?, ?, ?, ?)"),
         {uuidText(uuid), slot, record, timeText(QDateTime::currentDateTime()), why});
}

int SlotMap::setAsideCount() const
{
    QSqlQuery q(QSqlDatabase::database(m_name, false));
    // 0 both for an empty table and for a failed query.
    return q.exec(QStringLiteral("SELECT count(*) FROM set_aside")) && q.next() ? q.value(0).toInt() : 0;
}

void SlotMap::forgetStore()
{
    // set_aside is not in this list, so set-aside records outlive a change of store while every
    // other table and container is emptied.
    for (const char* table : {"slots", "incoming", "conflicts", "known", "meta"})
        exec(QStringLiteral("DELETE FROM ") + QLatin1String(table));
    entries.clear();
    slotOf.clear();
    incoming.clear();
    conflicts.clear();
    known.clear();
    cursor = 0;
    journalSent = 0;
    journalSentUuid.clear();
    storeId.clear();
}

} // namespace k7t::company
