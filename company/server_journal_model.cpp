/*
 * Shows the server's journal rows as a table and asks the company store for them page by page, one
 * page at a time, using tickets. Each answer comes back through pageReady. An answer to a
 * replacing request resets the model; an answer to a following request appends its rows. A reload
 * asked for while a page is still awaited is put off until that answer arrives. CSV export runs
 * its own chain of tickets through the same pageReady, writing each page to a QSaveFile and
 * committing the file after the last page.
 */
#include "company/server_journal_model.h"

#include "journal/journal.h"
#include "main/editor_rules.h"
#include "read_frm/read_image.h"

#include <atomic>
#include <cstring>

namespace k7t::company {

// Pre-increments from 0, so the first ticket is 1 and 0 is never issued; the model uses 0 in
// m_pending to mean no request. The atomic gives concurrent callers distinct values.
quint64 newTicket()
{
    static std::atomic<quint64> next{0};
    return ++next;
}

QString hostText(const ServerJournalRow& row)
{
    // For example host "pc1" with role "admin" gives "pc1 (admin)"; an empty role, or one equal to
    // the host, gives just "pc1".
    if (row.role.isEmpty() || row.role == row.host)
        return row.host;
    return QStringLiteral("%1 (%2)").arg(row.host, row.role);
}

QStringList rowTexts(const ServerJournalRow& row)
{
    using namespace journal;
    const Entry& e = row.entry;
    // The order here must follow the column indices, because cellText picks a cell by position. A
    // negative device code or program id shows as an empty cell.
    QStringList t;
    t.reserve(kServerColumnCount);
    t << russianDateTimeText(e.time) << kindText(e.kind) << resultText(e.result, e.reason)
      << (e.deviceCode >= 0 ? QString::number(e.deviceCode) : QString()) << e.cardNumber << e.objectName
      << e.cableSerial << e.firmware << (e.progId >= 0 ? progIdText(uint16_t(e.progId)) : QString())
      << hostText(row);
    // A row without a card (a plain reading) shows what its block says.
    if (e.block.size() == int(kConfigBlockSize)) {
        // Only a block of exactly kConfigBlockSize bytes is decoded, and its values fill only the
        // cells the entry itself left empty.
        const CardRecord b = cardFromReadImage(reinterpret_cast<const uint8_t*>(e.block.constData()));
        if (e.deviceCode < 0)
            t[ColDeviceCode] = readImageDeviceCode(b);
        if (e.cardNumber.isEmpty())
            t[ColCardNumber] = readImageCardNumber(b);
    }
    return t;
}

QString companyOriginLine(const JournalPage& page, const uint8_t* block)
{
    // Rows are scanned in page order, and the first Programming row that matches gives the line.
    if (!block || !page.ok)
        return {};
    const QByteArray bytes(reinterpret_cast<const char*>(block), int(kConfigBlockSize));
    const int crc = cardFromReadImage(block).imageCrc.value();
    for (const ServerJournalRow& row : page.rows) {
        const journal::Entry& e = row.entry;
        if (e.kind != journal::Kind::Programming || e.imageCrc != crc)
            continue;
        // A row that kept its block must match the given bytes exactly. A row without a block is
        // taken only when its result is 0, with the CRC as the only other check.
        if (e.block.isEmpty() ? e.result != 0 : e.block != bytes)
            continue;
        // When the row has no card number, the one the block holds is used.
        const QString number = e.cardNumber.isEmpty() ? readImageCardNumber(cardFromReadImage(block)) : e.cardNumber;
        return QStringLiteral("Записано с карточки %1, %2, %3, компьютер %4")
            .arg(number, russianDateTimeText(e.time), row.role, row.host);
    }
    return {};
}

ServerJournalModel::ServerJournalModel(CompanyStore* store, QObject* parent, int pageRows)
    : QAbstractTableModel(parent)
    , m_store(store)
    , m_pageRows(qBound(1, pageRows, 1000))
{
    // Answers to every ticket arrive here, both for browsing and for export.
    connect(m_store, &CompanyStore::journalPageReady, this, &ServerJournalModel::pageReady);
}

ServerJournalModel::~ServerJournalModel()
{
    // An unfinished export discards its partial file instead of committing it.
    if (m_export)
        m_export->file.cancelWriting();
}

int ServerJournalModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int ServerJournalModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kServerColumnCount;
}

QVariant ServerJournalModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size() || index.column() >= kServerColumnCount)
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole)
        return cellText(index.row(), index.column());
    return {};
}

QVariant ServerJournalModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kServerColumnCount)
        return section == ColHost ? QStringLiteral("Компьютер") : journal::columnTitles().at(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

bool ServerJournalModel::canFetchMore(const QModelIndex& parent) const
{
    // Blocked while any page is awaited, so scrolling never stacks up requests.
    return !parent.isValid() && m_more && !m_pending;
}

void ServerJournalModel::fetchMore(const QModelIndex& parent)
{
    // Keyset paging: asks for the rows before the arrival of the last row shown, and appends them.
    // An empty model fetches nothing here; its first page comes from reload.
    if (canFetchMore(parent) && !m_rows.isEmpty())
        request(m_rows.constLast().arrival, false);
}

JournalQuery ServerJournalModel::query(qint64 before, int limit) const
{
    JournalQuery q;
    q.before = before;
    q.limit = limit;
    q.search = m_search;
    q.deviceCode = m_deviceCode;
    return q;
}

void ServerJournalModel::request(qint64 before, bool replace)
{
    // Overwriting m_pending makes pageReady ignore any answer still due for an earlier browsing
    // ticket.
    m_pending = newTicket();
    m_pendingReplaces = replace;
    m_store->requestJournalPage(m_pending, query(before, m_pageRows));
}

void ServerJournalModel::reload()
{
    m_opened = true;
    // One request at a time: a search typed while a page is on its way is asked for once that
    // page is in, so keystrokes never queue up on the server.
    if (m_pending) {
        m_reloadWanted = true;
        return;
    }
    request(0, true);
}

void ServerJournalModel::setSearchText(const QString& text)
{
    // Trimmed first, so "  12 " equals "12" and asks for nothing new.
    const QString search = text.trimmed();
    if (search == m_search)
        return;
    m_search = search;
    if (m_opened)
        reload();
}

void ServerJournalModel::setCardFilter(bool on, qint64 deviceCode, const QString&)
{
    // Off, or a negative code, becomes -1, which means no filter. The card number argument is not
    // used.
    const int code = on && deviceCode >= 0 ? int(deviceCode) : -1;
    if (code == m_deviceCode)
        return;
    m_deviceCode = code;
    if (m_opened)
        reload();
}

void ServerJournalModel::pageReady(quint64 ticket, const JournalPage& page)
{
    // Export tickets are checked first, so export pages never reach the table.
    if (m_export && ticket == m_export->ticket) {
        exportPage(page);
        return;
    }
    if (ticket != m_pending)
        return;
    m_pending = 0;
    // The answer that was awaited is thrown away, and the first page is asked for again with the
    // current search and filter; pageLoaded waits for that answer.
    if (m_reloadWanted) {
        m_reloadWanted = false;
        request(0, true);
        return;
    }
    m_error = page.ok ? QString() : page.reason;
    if (m_pendingReplaces) {
        beginResetModel();
        // A failed replacing page empties the table and clears more. A failed following page, in
        // the else branch, leaves the rows and more as they were and only sets error().
        m_rows = page.ok ? page.rows : QVector<ServerJournalRow>();
        m_more = page.ok && page.more;
        endResetModel();
    } else if (page.ok) {
        if (!page.rows.isEmpty()) {
            // For example, with 200 rows shown and 200 arriving, rows 200 to 399 are inserted.
            beginInsertRows({}, int(m_rows.size()), int(m_rows.size() + page.rows.size() - 1));
            m_rows += page.rows;
            endInsertRows();
        }
        m_more = page.more;
    }
    Q_EMIT pageLoaded();
}

const ServerJournalRow* ServerJournalModel::row(int r) const
{
    return r >= 0 && r < m_rows.size() ? &m_rows[r] : nullptr;
}

QString ServerJournalModel::cellText(int r, int column) const
{
    const ServerJournalRow* x = row(r);
    if (!x || column < 0 || column >= kServerColumnCount)
        return {};
    // Builds every column's text for each cell asked for.
    return rowTexts(*x).at(column);
}

bool ServerJournalModel::rowHasBlock(int r) const
{
    const ServerJournalRow* x = row(r);
    return x && x->entry.block.size() == int(kConfigBlockSize);
}

QByteArray ServerJournalModel::rowBlock(int r) const
{
    return rowHasBlock(r) ? m_rows[r].entry.block : QByteArray();
}

bool ServerJournalModel::exportCsv(const QString& path, QString* error)
{
    if (m_export) {
        if (error)
            *error = QStringLiteral("выгрузка уже идёт");
        return false;
    }
    auto ex = std::make_unique<Export>(path);
    if (!ex->file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = ex->file.errorString();
        return false;
    }
    // The UTF-8 byte order mark and then the header: the journal's titles plus the computer.
    QByteArray head("\xEF\xBB\xBF");
    QStringList titles = journal::columnTitles();
    titles << QStringLiteral("Компьютер");
    journal::appendCsvLine(head, titles);
    ex->file.write(head);
    ex->ticket = newTicket();
    m_export = std::move(ex);
    // Export pages are 1000 rows, the store's maximum, whatever pageRows is.
    m_store->requestJournalPage(m_export->ticket, query(0, 1000));
    return true;
}

void ServerJournalModel::exportPage(const JournalPage& page)
{
    if (!page.ok) {
        finishExport(false, page.reason);
        return;
    }
    QByteArray out;
    for (const ServerJournalRow& r : page.rows)
        journal::appendCsvLine(out, rowTexts(r));
    // Rows are counted before the write, so a failed write still counts this page.
    m_export->rows += int(page.rows.size());
    if (m_export->file.write(out) != out.size()) {
        finishExport(false, m_export->file.errorString());
        return;
    }
    // Continues from the last row's arrival while the server reports more and the page was not
    // empty.
    if (page.more && !page.rows.isEmpty()) {
        m_export->ticket = newTicket();
        m_store->requestJournalPage(m_export->ticket, query(page.rows.constLast().arrival, 1000));
        return;
    }
    // QSaveFile only puts the file in place on commit; before that the target is untouched.
    if (!m_export->file.commit()) {
        finishExport(false, m_export->file.errorString());
        return;
    }
    finishExport(true, QString());
}

void ServerJournalModel::finishExport(bool ok, const QString& error)
{
    // m_export is moved out before the signal, so exporting() is already false in its handlers and
    // a new export can start from there.
    std::unique_ptr<Export> ex = std::move(m_export);
    if (!ok)
        ex->file.cancelWriting();
    Q_EMIT exported(ok, error, ex->rows);
}

} // namespace k7t::company
