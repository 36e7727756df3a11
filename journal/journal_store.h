#pragma once
// Writing the journal: checking it at start (a damaged file is moved aside and a new one
// begun), and adding the rows of one run. Each call opens its own connection in the calling
// thread and removes it before returning, so the workers write from their own threads and
// the journal window reads through a connection of its own; WAL lets them run side by side.
#include "journal/journal.h"

#include <QString>

class QSqlDatabase;
#include <QVector>
#include <memory>

namespace k7t::journal {

// A damaged journal is moved aside as "K7TJournal.sqlite.unreadable-<date>-<time>".
constexpr const char* kKeptAsideMarker = ".unreadable-";

// What every connection to the journal checks before SQLite opens it, so that no file placed
// beside or instead of it can read a secret or change another file:
// - its folder lets no other user create files (a shared folder, even with the sticky bit,
//   would let them plant a -wal or -shm file, or swap the journal for a link);
// - the journal, its -wal and its -shm file are no links and no special files, belong to the
//   user, and are owner-only (a file of the user's own that is not is narrowed to 0600).
// With create, a missing journal is made owner-only; otherwise a missing one is no failure
// (missing is then set). Returns empty when the journal may be opened, else the reason.
QString checkJournalFiles(const QString& path, bool create, bool* missing = nullptr);

// Whether the journal's schema is exactly the program's (the table, its two indexes, no
// triggers or views; the file's schema version). db is open. Returns empty when it is, else
// the reason; sets empty when the file holds no schema yet (a new journal).
QString checkJournalSchema(const QSqlDatabase& db, bool* empty);
// Sets PRAGMA trusted_schema=OFF on an open connection: nothing the file's schema names runs
// a function of the program. False on failure (db.lastError() says why).
bool distrustSchema(const QSqlDatabase& db);

// Opens the journal in folder (the current folder when empty), creating it with its schema
// when missing. A file that is no journal database, or whose table cannot be read, is moved
// aside and a new journal begun. Returns the Russian text to show once at start when that
// happened, else empty; a journal that cannot be opened for another reason is left to the
// first run to report.
QString prepareJournal(const QString& folder = QString());

// Holds one idle connection to the journal for its life (made at start, in the window thread),
// so that a run's connection is never the last one: closing that then costs no full
// checkpoint, and adding a run's rows stays within a few milliseconds. Holds no lock while
// idle. When it goes (the program ends), every row still in the -wal file is copied into the
// journal itself, so that the journal file alone holds every row.
class JournalKeeper {
public:
    explicit JournalKeeper(const QString& folder = QString());
    ~JournalKeeper();
    JournalKeeper(const JournalKeeper&) = delete;
    JournalKeeper& operator=(const JournalKeeper&) = delete;

private:
    QString m_name;
    QString m_folder;
};

// Adds the rows of one run in one transaction, then copies what it can of the -wal file into
// the journal itself (a copy of the journal file alone then holds the run). Returns empty
// when they are written, or the Russian reason why not; the rows are then lost, and nothing
// else is changed.
QString recordRun(const QVector<Entry>& entries, const QString& folder = QString());

// Copies every row of the -wal file into the journal and empties the -wal file. Returns
// empty when done (or when there is no journal), else the reason.
QString checkpointJournal(const QString& folder = QString());

// Number of bytes in which two blocks of the same length differ.
int differingBytes(const QByteArray& a, const QByteArray& b);

} // namespace k7t::journal
