#pragma once
// Shared fixtures of the test programs.
#include "journal/journal.h"
#include "main/card_record.h"

#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <QVariant>
#include <QVector>

namespace k7t::test {

// Makes a fresh temporary folder the current directory for the life of the object.
class InTempDir {
public:
    InTempDir();
    ~InTempDir();
    QString path() const { return m_dir.path(); }
    QString file(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    QString m_previous;
};

// A card with every text field filled to its limit and every selector set.
CardRecord fullCard(int deviceCode);

// Writes bytes as a whole file.
void writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

// Starts the program's card database in the current folder (load, which keeps a damaged
// file aside) in a child process. Returns how far the child's peak memory grew, in KiB, or
// -1 when nothing was kept aside or the child failed.
long keepAsidePeakGrowthKiB();

// Runs body in a forked child process and returns its result (0..255), or -1 when the child did
// not end by itself: it is killed after 20 s, so a body that hangs fails instead of stalling the
// tests. With uid >= 0 the child first becomes that user (and the group of that number), to play
// another user of a shared folder while the tests run as root.
int runInChild(const std::function<int()>& body, int uid = -1);
constexpr int kNobody = 65534;

// A programming row with a card and every column filled (the object name with SQL in it).
journal::Entry programmingEntry();

// The rows of the journal in folder (the current folder when empty), oldest first, read
// through a connection of the test's own. Columns by name, as stored (NULL: invalid QVariant).
QVector<QVariantMap> journalRows(const QString& folder = QString());

} // namespace k7t::test
