#pragma once
// Journal files for tests and benchmarks: the journal's schema, rows inserted directly.
#include "journal/journal.h"

#include <QDateTime>
#include <QString>
#include <vector>

namespace k7t::test {

struct JournalRow {
    journal::Entry entry;
    QDateTime local; // written as the row's local time
};

// Creates the journal file at path (schema, WAL, schema version, 0600) unless it exists, and
// adds rows in one transaction.
void writeJournal(const QString& path, const std::vector<JournalRow>& rows);

// A generated journal of count rows, ids 1..count, oldest first: every 4th row of each kind,
// cards "К000000000".."К000000499" (device codes 0..499) in turn, every 7th row failed, a
// 300-byte block on every successful programming and reading.
void writeGeneratedJournal(const QString& path, int count);

} // namespace k7t::test
