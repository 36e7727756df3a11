/*
 * Writes journal database files with Qt's SQLite driver, bypassing the journal code: schema, WAL
 * mode and schema version, then all rows inside one transaction. Any SQL failure prints the error
 * and aborts the process, so a broken fixture can never pass silently. Each call uses its own
 * uniquely named connection, which is removed once the file is closed. writeGeneratedJournal
 * builds a repeating pattern of rows and hands them to writeJournal.
 */
#include "tests/support/journal_fixture.h"

#include "main/card_record.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace k7t::test {
namespace {

void check(bool ok, const QSqlQuery& q)
{
    if (!ok) {
        std::fprintf(stderr, "journal fixture: %s\n", qPrintable(q.lastError().text()));
        std::abort();
    }
}

QVariant orNull(bool present, const QVariant& v)
{
    // A null QVariant of the same type, so the column gets SQL NULL and not a converted value.
    return present ? v : QVariant(v.metaType());
}

} // namespace

void writeJournal(const QString& path, const std::vector<JournalRow>& rows)
{
    // A counter shared across calls keeps connection names unique, so repeated or concurrent calls
    // never reuse one of Qt's named connections.
    static std::atomic<int> next{0};
    const QString name = QStringLiteral("k7t-journal-fixture-%1").arg(next++);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open()) {
            std::fprintf(stderr, "journal fixture: %s\n", qPrintable(db.lastError().text()));
            std::abort();
        }
        QSqlQuery q(db);
        check(q.exec(QStringLiteral("PRAGMA journal_mode=WAL")), q);
        check(q.exec(QString::fromLatin1(journal::kCreateSql)), q);
        check(q.exec(QString::fromLatin1(journal::kCreateIndexSql)), q);
        check(q.exec(QStringLiteral("PRAGMA user_version=%1").arg(journal::kSchemaVersion)), q);
        db.transaction();
        check(q.prepare(QStringLiteral(
                  "INSERT INTO exchanges (uuid, host, local_time, utc_time, kind, result, reason, slot, device_code,"
                  " card_number, object_name, cable_serial, firmware, image_crc, prog_id, block)"
                  " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")),
              q);
        for (const JournalRow& r : rows) {
            const journal::Entry& e = r.entry;
            // A negative slot means the row has no card, so slot, device code, card number and
            // object name are written as NULL.
            const bool card = e.slot >= 0;
            q.addBindValue(QUuid::createUuid().toString(QUuid::WithoutBraces));
            q.addBindValue(QStringLiteral("test-host"));
            // The local time is stored with milliseconds and no zone. The UTC copy below ends in
            // Z.
            q.addBindValue(r.local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
            q.addBindValue(r.local.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")));
            q.addBindValue(int(e.kind));
            q.addBindValue(e.result);
            // A null reason is stored as an empty string, never as NULL.
            q.addBindValue(e.reason.isNull() ? QStringLiteral("") : e.reason);
            q.addBindValue(orNull(card, e.slot));
            q.addBindValue(orNull(card, e.deviceCode));
            q.addBindValue(orNull(card, e.cardNumber));
            q.addBindValue(orNull(card, e.objectName));
            q.addBindValue(e.cableSerial);
            q.addBindValue(e.firmware);
            // Negative CRC or program id, and an empty block, become NULL.
            q.addBindValue(orNull(e.imageCrc >= 0, e.imageCrc));
            q.addBindValue(orNull(e.progId >= 0, e.progId));
            q.addBindValue(orNull(!e.block.isEmpty(), e.block));
            check(q.exec(), q);
        }
        db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    // Owner read and write only, 0600, set after the connection is closed.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void writeGeneratedJournal(const QString& path, int count)
{
    std::vector<JournalRow> rows;
    rows.reserve(std::size_t(count));
    const QDateTime start(QDate(2026, 1, 1), QTime(8, 0));
    for (int i = 0; i < count; ++i) {
        JournalRow r;
        journal::Entry& e = r.entry;
        // Kinds cycle every four rows.
        e.kind = journal::Kind(i % 4);
        // Rows 3, 10, 17, … fail with result 3 and a reason; the rest succeed with an empty
        // reason.
        const bool failed = i % 7 == 3;
        e.result = failed ? 3 : 0;
        e.reason = failed ? QStringLiteral("Устройство не отвечает") : QString();
        // Cards repeat every 500 rows, so row 500 reuses card 0. Card 42 gets the number
        // К000000042.
        const int card = i % 500;
        e.slot = card;
        e.deviceCode = card;
        e.cardNumber = QStringLiteral("К%1").arg(card, 9, 10, QLatin1Char('0'));
        e.objectName = QStringLiteral("Объект №%1").arg(card);
        e.cableSerial = QStringLiteral("K7TSIM01");
        e.firmware = QStringLiteral("56.12");
        // Row 1 gives 7919, 0x1EEF. The mask keeps the value within 16 bits.
        e.imageCrc = (i * 7919) & 0xFFFF;
        if (!failed && (e.kind == journal::Kind::Programming || e.kind == journal::Kind::Reading)) {
            // A zero-filled block with the CRC stored little-endian at offsets 298–299, e.g. 0xEF
            // then 0x1E for row 1.
            e.block = QByteArray(int(kConfigBlockSize), '\0');
            e.block[298] = char(e.imageCrc & 0xFF);
            e.block[299] = char(e.imageCrc >> 8);
        }
        // Rows are one minute apart, oldest first.
        r.local = start.addSecs(qint64(i) * 60);
        rows.push_back(std::move(r));
    }
    writeJournal(path, rows);
}

} // namespace k7t::test
