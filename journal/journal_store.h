#pragma once
// Writing the journal: checking it at start (a damaged file is moved aside and a new one
// begun), and adding the rows of one run. Each call opens its own connection in the calling
// thread and removes it before returning, so the workers write from their own threads and
// the journal window reads through a connection of its own; WAL lets them run side by side.
#include "journal/journal.h"

#include <QString>
#include <QVector>
#include <memory>

namespace k7t::journal {

// A damaged journal is moved aside as "K7TJournal.sqlite.unreadable-<date>-<time>".
constexpr const char* kKeptAsideMarker = ".unreadable-";

// Opens the journal in folder (the current folder when empty), creating it with its schema
// when missing. A file that is no journal database, or whose table cannot be read, is moved
// aside and a new journal begun. Returns the Russian text to show once at start when that
// happened, else empty; a journal that cannot be opened for another reason is left to the
// first run to report.
QString prepareJournal(const QString& folder = QString());

// Holds one idle connection to the journal for its life (made at start, in the window thread),
// so that a run's connection is never the last one: closing that then costs no checkpoint,
// and adding a run's rows stays within a few milliseconds. Holds no lock while idle.
class JournalKeeper {
public:
    explicit JournalKeeper(const QString& folder = QString());
    ~JournalKeeper();
    JournalKeeper(const JournalKeeper&) = delete;
    JournalKeeper& operator=(const JournalKeeper&) = delete;

private:
    QString m_name;
};

// Adds the rows of one run in one transaction. Returns empty when they are written, or the
// Russian reason why not; the rows are then lost, and nothing else is changed.
QString recordRun(const QVector<Entry>& entries, const QString& folder = QString());

// Number of bytes in which two blocks of the same length differ.
int differingBytes(const QByteArray& a, const QByteArray& b);

} // namespace k7t::journal
