#pragma once
// The card database: 9000 card slots and the card template, kept in memory and
// written whole to ProgInfo_10.K7T in the current directory.
#include "main/card_record.h"

#include <QString>
#include <memory>

namespace k7t {

constexpr int kCardSlots = 9000;
constexpr qint64 kCardFileSize = qint64(kCardSlots + 1) * qint64(kCardRecordSize); // 7461829
extern const char kCardDatabaseFile[]; // "ProgInfo_10.K7T"

enum class LoadOutcome {
    Loaded,     // every record read (table and template)
    NoFile,     // no such file: nothing changed
    OpenFailed, // the file exists but could not be opened for reading, or is a link that leads nowhere
    InUse,      // another program holds the folder's lock on the database: nothing read
    LockFailed, // the lock could not be taken (its file cannot be opened or locked): nothing read
    Rejected,   // empty or not a whole number of records: nothing changed
    Short,      // fewer bytes arrived than the size promised: the slots before stay loaded
};

struct LoadReport {
    LoadOutcome outcome = LoadOutcome::NoFile;
    QString error;           // the system's reason, for OpenFailed, LockFailed and Short
    qint64 fileSize = 0;
    int slotsRead = 0;
    bool recordsIgnored = false; // the file held more slot records than the table
};

// Reads up to count records into table and the record after them into cardTemplate.
// True when the file was read completely.
bool loadCardDatabase(const QString& fileName, CardRecord* table, int count, CardRecord* cardTemplate);
// The same, telling what happened.
LoadReport loadCardDatabaseReport(const QString& fileName, CardRecord* table, int count, CardRecord* cardTemplate);

// Writes count records and the template as the file's whole new content, atomically.
// On failure shows "Ошибка записи на диск" / "Ошибка" and returns false; the old file stays.
bool saveCardDatabase(const QString& fileName, const CardRecord* table, int count, const CardRecord* cardTemplate);

// The card table and template of the running program, bound to the fixed file name.
class CardDatabase {
public:
    CardDatabase();
    ~CardDatabase();
    CardDatabase(const CardDatabase&) = delete;
    CardDatabase& operator=(const CardDatabase&) = delete;

    CardRecord* table() { return m_table.get(); }
    const CardRecord* table() const { return m_table.get(); }
    CardRecord& slot(int index) { return m_table[std::size_t(index)]; }
    const CardRecord& slot(int index) const { return m_table[std::size_t(index)]; }
    CardRecord& cardTemplate() { return m_template; }
    const CardRecord& cardTemplate() const { return m_template; }

    // Loads ProgInfo_10.K7T from the current directory. First it takes the lock that keeps a
    // second program away from this database for as long as this object lives (released by
    // the system when the process dies), and removes the temporary files of saves that were
    // killed midway: of this database, of its copies aside and of the radio devices file. A
    // start that cannot take the lock, for whatever reason, reads nothing. A file that is
    // rejected or read only in part is first copied aside, once: a copy kept at an earlier
    // start of the same file serves again (startupNotice() then says where). A copy the disk
    // has no room for is not begun, and saves are refused instead.
    LoadReport load();
    // Saves to ProgInfo_10.K7T in the current directory. On failure shows "Ошибка записи на
    // диск" / "Ошибка" and returns false; the old file stays.
    bool save();
    // The same, showing nothing: on failure reason (when given) says why.
    bool saveQuietly(QString* reason);
    // The table and template in memory are, byte for byte, what the file held when it was
    // last loaded whole or saved by this object.
    bool tableOnDisk() const;

    // The file exists but could not be opened, another program works with it, or the lock
    // could not be taken: the program must not go on with this table.
    bool openFailed() const { return m_openFailed; }
    // Russian text for the installer about an unopenable file, a database in use or a lock
    // that could not be taken.
    QString openFailureText() const;
    // The hidden lock file that guards the database, beside the file a save writes.
    static QString lockFilePath();
    // Russian text to show once at start-up when the file was kept aside; empty otherwise.
    QString startupNotice() const { return m_notice; }
    QString keptAsidePath() const { return m_keptAside; }

private:
    std::unique_ptr<CardRecord[]> m_table;
    CardRecord m_template{};
    LoadOutcome takeLock();

    std::size_t fingerprint() const;

    int m_lockFd = -1;
    bool m_diskKnown = false;         // m_diskFingerprint tells what the file holds
    std::size_t m_diskFingerprint = 0;
    bool m_inUse = false;
    bool m_lockFailed = false;
    bool m_openFailed = false;
    bool m_saveBlocked = false;
    QString m_openError;
    QString m_lockError;
    QString m_notice;
    QString m_keptAside;
};

} // namespace k7t
