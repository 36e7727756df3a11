#pragma once
// The journal of exchanges: every programming, verification, reading of the former settings
// ("before") and plain reading adds one row to the SQLite database K7TJournal.sqlite beside
// the card database. Rows are only ever added; nothing in the program changes or deletes
// them. Each row carries a random UUID and the computer's host name, so the journals of
// several laptops can later be merged into one store without two rows colliding.
//
// Blocks are the device's own 300 bytes, PIN codes and passwords included, so the file is
// owner-only (0600). Whatever shows or exports a row masks them unless the installer asks.
//
// This folder also holds the journal window and the comparison of a device's block with a
// card. The store and the comparison are core (Qt Core and Qt SQL, no widgets); the windows
// are thin.
#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace k7t::journal {

constexpr const char* kFileName = "K7TJournal.sqlite";
// PRAGMA user_version of the schema below; a later version migrates from it.
constexpr int kSchemaVersion = 1;

// The one table. Times are ISO 8601 texts: local_time "2026-12-15T14:33:18.120",
// utc_time "2026-12-15T13:33:18.120Z". Columns that do not apply to a row are NULL
// (slot .. object_name without a card; image_crc, prog_id, block when unknown).
constexpr const char* kCreateSql =
    "CREATE TABLE IF NOT EXISTS exchanges ("
    " id INTEGER PRIMARY KEY,"
    " uuid TEXT NOT NULL UNIQUE,"
    " host TEXT NOT NULL,"
    " local_time TEXT NOT NULL,"
    " utc_time TEXT NOT NULL,"
    " kind INTEGER NOT NULL,"
    " result INTEGER NOT NULL,"
    " reason TEXT NOT NULL,"
    " slot INTEGER,"
    " device_code INTEGER,"
    " card_number TEXT,"
    " object_name TEXT,"
    " cable_serial TEXT,"
    " firmware TEXT,"
    " image_crc INTEGER,"
    " prog_id INTEGER,"
    " block BLOB)";
constexpr const char* kCreateIndexSql =
    "CREATE INDEX IF NOT EXISTS exchanges_image_crc ON exchanges(image_crc)";

enum class Kind : int {
    Programming = 0,  // the card's image sent to the device
    Verification = 1, // the device read back right after programming, compared with the image
    Before = 2,       // the device read right before programming: its former settings
    Reading = 3,      // a plain reading ("Считать")
};
// "Программирование", "Проверка", "Прежние настройки", "Чтение".
QString kindText(Kind kind);

// Result codes kept in the result column: the exchanges' own (0 success, 1 cable failure,
// 2 stopped, 3 device error or time-out), kNotOpened when the cable did not open, and
// kDifferent for a verification that read the device whole but found other bytes.
constexpr int kNotOpened = -1;
constexpr int kDifferent = 4;

// One row as the program writes it. reason is the text the installer saw (empty for a
// success); a verification that differs gives its byte count there.
struct Entry {
    Kind kind = Kind::Reading;
    int result = 0;
    QString reason;
    int slot = -1;          // -1: no card involved
    int deviceCode = -1;
    QString cardNumber;
    QString objectName;
    QString cableSerial;
    QString firmware;
    int imageCrc = -1;      // -1: unknown
    int progId = -1;        // -1: none written
    QByteArray block;       // 300 bytes whenever a block went over the wire whole, else empty
    QDateTime time;         // when the exchange ended; invalid: when the row is written
};

} // namespace k7t::journal
