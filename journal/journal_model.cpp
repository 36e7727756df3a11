#include "journal/journal_model.h"

#include "journal/journal.h"
#include "main/card_record.h"
#include "main/editor_rules.h"
#include "main/text1251.h"
#include "read_frm/read_image.h"

#include <QDate>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTime>
#include <algorithm>
#include <functional>
#include <atomic>
#include <cstring>
#include <string_view>

namespace k7t::journal {
namespace {

// The columns a grid row is made of, in the order readCells takes them; the last is the
// block's card number and device code (bytes 0..21) for rows that name no card.
constexpr const char* kRowColumns =
    "id, local_time, kind, result, reason, device_code, card_number, object_name, cable_serial, firmware,"
    " image_crc, length(block) = 300, CASE WHEN length(block) = 300 THEN substr(block, 1, 22) END";
constexpr int kHeadBytes = 22;
constexpr int kPageRows = 64;
constexpr int kCacheRows = 4096;
constexpr char kFieldSeparator = '\x1f';

int digits(QStringView s, qsizetype at, qsizetype n)
{
    int v = 0;
    for (qsizetype i = at; i < at + n; ++i) {
        const char16_t c = s[i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        v = v * 10 + int(c - u'0');
    }
    return v;
}

QString sqlError(const QSqlError& e)
{
    const QString text = e.text().trimmed();
    return text.isEmpty() ? QStringLiteral("неизвестная ошибка") : text;
}

// A field as a spreadsheet reads it safely: quoted where it holds the separator, a quote or a
// line break, and with a leading apostrophe where it would start a formula.
void appendCsvField(QByteArray& out, const QString& field)
{
    QString f = field;
    if (!f.isEmpty() && (f[0] == u'=' || f[0] == u'+' || f[0] == u'-' || f[0] == u'@' || f[0] == u'\t' || f[0] == u'\r'))
        f.prepend(u'\'');
    if (f.contains(u';') || f.contains(u'"') || f.contains(u'\n') || f.contains(u'\r')) {
        f.replace(QLatin1String("\""), QLatin1String("\"\""));
        f = u'"' + f + u'"';
    }
    out += f.toUtf8();
}

} // namespace

void appendCsvLine(QByteArray& out, const QStringList& fields)
{
    for (int i = 0; i < fields.size(); ++i) {
        if (i)
            out += ';';
        appendCsvField(out, fields[i]);
    }
    out += "\r\n";
}

QStringList columnTitles()
{
    return {QStringLiteral("Дата"),   QStringLiteral("Операция"), QStringLiteral("Результат"),
            QStringLiteral("Код УО"), QStringLiteral("№ карточки"), QStringLiteral("Объект"),
            QStringLiteral("Кабель"), QStringLiteral("Версия"),   QStringLiteral("ID")};
}

QString journalTimeText(const QString& stored)
{
    // "yyyy-MM-ddTHH:mm:ss", milliseconds after it ignored.
    const QStringView s(stored);
    if (s.size() >= 19 && s[4] == u'-' && s[7] == u'-' && s[10] == u'T' && s[13] == u':' && s[16] == u':') {
        const QDate d(digits(s, 0, 4), digits(s, 5, 2), digits(s, 8, 2));
        const QTime t(digits(s, 11, 2), digits(s, 14, 2), digits(s, 17, 2));
        if (d.isValid() && t.isValid())
            return russianDateTimeText(QDateTime(d, t));
    }
    return stored;
}

QString resultText(int result, const QString& reason)
{
    if (result == 0)
        return QStringLiteral("Успешно");
    return reason.isEmpty() ? QStringLiteral("Ошибка, код %1").arg(result) : reason;
}

// ---------------------------------------------------------------------------- connection

JournalConnection::JournalConnection(const QString& path)
{
    static std::atomic<int> next{0};
    m_name = QStringLiteral("k7t-journal-read-%1").arg(next++);
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        m_state = Missing;
        return;
    }
    m_state = Failed;
    // Nothing that could block or is no file is opened (a FIFO, a device, a folder).
    if (!info.isFile()) {
        m_error = QStringLiteral("%1 не является файлом").arg(path);
        return;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
    if (!db.open()) {
        m_error = sqlError(db.lastError());
        return;
    }
    // A file that is no database fails at its first read.
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'exchanges'"))
        || !q.next()) {
        m_error = sqlError(q.lastError());
        return;
    }
    m_state = q.value(0).toInt() > 0 ? Open : Missing;
}

JournalConnection::~JournalConnection()
{
    if (QSqlDatabase::contains(m_name)) {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
}

// ---------------------------------------------------------------------------- origin

bool findOrigin(const QString& journalPath, const uint8_t* block, Origin* origin, QString* error)
{
    *origin = {};
    if (!block)
        return true;
    const JournalConnection db(journalPath);
    if (db.state() == JournalConnection::Failed) {
        if (error)
            *error = db.error();
        return false;
    }
    if (db.state() == JournalConnection::Missing)
        return true;
    const QByteArray bytes(reinterpret_cast<const char*>(block), int(kConfigBlockSize));
    const CardRecord b = cardFromReadImage(block);
    {
        QSqlQuery q(QSqlDatabase::database(db.name(), false));
        q.prepare(QStringLiteral("SELECT card_number, local_time FROM exchanges"
                                 " WHERE kind = ? AND image_crc = ? AND (block = ? OR (block IS NULL AND result = 0))"
                                 " ORDER BY id DESC LIMIT 1"));
        q.addBindValue(int(Kind::Programming));
        q.addBindValue(int(b.imageCrc.value()));
        q.addBindValue(bytes);
        if (!q.exec()) {
            if (error)
                *error = sqlError(q.lastError());
            return false;
        }
        if (q.next()) {
            origin->found = true;
            origin->cardNumber = q.value(0).isNull() ? readImageCardNumber(b) : q.value(0).toString();
            origin->date = journalTimeText(q.value(1).toString());
        }
    }
    return true;
}

QString originLine(const QString& journalPath, const uint8_t* block)
{
    Origin origin;
    QString error;
    if (!findOrigin(journalPath, block, &origin, &error))
        return QStringLiteral("Журнал обменов не прочитан: ") + error;
    if (!origin.found)
        return QStringLiteral("Нет в журнале этого компьютера");
    return QStringLiteral("Записано с карточки %1, %2").arg(origin.cardNumber, origin.date);
}

// ---------------------------------------------------------------------------- model

JournalModel::JournalModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

JournalModel::~JournalModel()
{
    m_indexQuery.reset(); // before its connection goes
}

bool JournalModel::open(const QString& path, QString* error)
{
    beginResetModel();
    m_indexQuery.reset();
    m_cache.clear();
    m_all.clear();
    m_shown.clear();
    m_text.clear();
    m_textEnd.clear();
    m_indexed = 0;
    m_db = std::make_unique<JournalConnection>(path);
    bool ok = m_db->state() != JournalConnection::Failed;
    if (!ok && error)
        *error = m_db->error();
    if (m_db->state() == JournalConnection::Open) {
        QSqlQuery q(QSqlDatabase::database(m_db->name(), false));
        q.setForwardOnly(true);
        // Without an order SQLite reads the ids from its smallest index rather than from the
        // table with its blocks; sorting them here is the cheaper part.
        if (q.exec(QStringLiteral("SELECT id FROM exchanges"))) {
            while (q.next())
                m_all.push_back(q.value(0).toLongLong());
            std::sort(m_all.begin(), m_all.end(), std::greater<qint64>());
        } else {
            ok = false;
            if (error)
                *error = sqlError(q.lastError());
        }
    }
    m_shown = m_all;
    endResetModel();
    return ok;
}

int JournalModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_shown.size());
}

int JournalModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant JournalModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_shown.size()) || index.column() >= kColumnCount)
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole)
        return cells(index.row()).text[std::size_t(index.column())];
    return {};
}

QVariant JournalModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kColumnCount)
        return columnTitles().at(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

bool JournalModel::readCells(QSqlQuery& q, Cells* out) const
{
    auto& t = out->text;
    t[ColDate] = journalTimeText(q.value(1).toString());
    const int kind = q.value(2).toInt();
    t[ColKind] = kind >= 0 && kind <= int(Kind::Reading) ? kindText(Kind(kind)) : QString::number(kind);
    t[ColResult] = resultText(q.value(3).toInt(), q.value(4).toString());
    t[ColDeviceCode] = q.value(5).isNull() ? QString() : QString::number(q.value(5).toLongLong());
    t[ColCardNumber] = q.value(6).toString();
    // A row without a card (a plain reading) shows what its block says.
    const QByteArray head = q.value(12).toByteArray();
    if (head.size() == kHeadBytes) {
        CardRecord b{};
        std::memcpy(cardBytes(b), head.constData(), kHeadBytes);
        if (q.value(5).isNull())
            t[ColDeviceCode] = readImageDeviceCode(b);
        if (q.value(6).isNull())
            t[ColCardNumber] = readImageCardNumber(b);
    }
    t[ColObject] = q.value(7).toString();
    t[ColCable] = q.value(8).toString();
    t[ColVersion] = q.value(9).toString();
    t[ColId] = q.value(10).isNull() ? QString() : progIdText(uint16_t(q.value(10).toLongLong()));
    out->hasBlock = q.value(11).toBool();
    return true;
}

void JournalModel::fetchPage(int page) const
{
    if (m_cache.size() > kCacheRows)
        m_cache.clear();
    const int from = page * kPageRows;
    const int to = std::min(int(m_shown.size()), from + kPageRows);
    if (!m_db || m_db->state() != JournalConnection::Open || from >= to)
        return;
    QString sql = QStringLiteral("SELECT %1 FROM exchanges WHERE id IN (").arg(QLatin1String(kRowColumns));
    for (int i = from; i < to; ++i)
        sql += i == from ? QStringLiteral("?") : QStringLiteral(",?");
    sql += u')';
    QSqlQuery q(QSqlDatabase::database(m_db->name(), false));
    q.setForwardOnly(true);
    q.prepare(sql);
    for (int i = from; i < to; ++i)
        q.addBindValue(m_shown[std::size_t(i)]);
    if (q.exec()) {
        while (q.next())
            readCells(q, &m_cache[q.value(0).toLongLong()]);
    }
    // A row that could not be read shows empty rather than being asked for again and again.
    for (int i = from; i < to; ++i)
        if (!m_cache.contains(m_shown[std::size_t(i)]))
            m_cache.insert(m_shown[std::size_t(i)], Cells());
}

const JournalModel::Cells& JournalModel::cells(int row) const
{
    const qint64 id = m_shown[std::size_t(row)];
    auto it = m_cache.constFind(id);
    if (it == m_cache.constEnd()) {
        fetchPage(row / kPageRows);
        it = m_cache.constFind(id);
    }
    return it.value();
}

QString JournalModel::cellText(int row, int column) const
{
    if (row < 0 || row >= int(m_shown.size()) || column < 0 || column >= kColumnCount)
        return {};
    return cells(row).text[std::size_t(column)];
}

qint64 JournalModel::rowId(int row) const
{
    return row >= 0 && row < int(m_shown.size()) ? m_shown[std::size_t(row)] : -1;
}

bool JournalModel::rowHasBlock(int row) const
{
    return row >= 0 && row < int(m_shown.size()) && cells(row).hasBlock;
}

QByteArray JournalModel::rowBlock(int row) const
{
    if (!rowHasBlock(row))
        return {};
    QSqlQuery q(QSqlDatabase::database(m_db->name(), false));
    q.prepare(QStringLiteral("SELECT block FROM exchanges WHERE id = ?"));
    q.addBindValue(rowId(row));
    if (!q.exec() || !q.next())
        return {};
    const QByteArray block = q.value(0).toByteArray();
    return block.size() == int(kConfigBlockSize) ? block : QByteArray();
}

bool JournalModel::buildSearchIndexStep(int rows)
{
    if (searchIndexBuilt())
        return true;
    if (!m_indexQuery) {
        m_indexQuery = std::make_unique<QSqlQuery>(QSqlDatabase::database(m_db->name(), false));
        m_indexQuery->setForwardOnly(true);
        m_indexQuery->prepare(QStringLiteral("SELECT %1 FROM exchanges WHERE id <= ? ORDER BY id DESC")
                                  .arg(QLatin1String(kRowColumns)));
        m_indexQuery->addBindValue(m_all.front());
        if (!m_indexQuery->exec()) {
            // Without the texts every row stays searchable by nothing.
            m_textEnd.assign(m_all.size(), m_text.size());
            m_indexed = m_all.size();
            return true;
        }
        m_textEnd.reserve(m_all.size());
        m_text.reserve(m_all.size() * 96);
    }
    Cells c;
    QString joined;
    for (int n = 0; n < rows && m_indexed < m_all.size(); ++n) {
        if (!m_indexQuery->next()) {
            // Rows gone from the file since it was opened cannot happen in an append-only
            // journal; should they, they simply match nothing.
            m_textEnd.resize(m_all.size(), m_text.size());
            m_indexed = m_all.size();
            break;
        }
        const qint64 id = m_indexQuery->value(0).toLongLong();
        while (m_indexed < m_all.size() && m_all[m_indexed] > id) {
            m_textEnd.push_back(m_text.size());
            ++m_indexed;
        }
        if (m_indexed == m_all.size() || m_all[m_indexed] != id)
            continue;
        readCells(*m_indexQuery, &c);
        joined.clear();
        for (const QString& cell : c.text) {
            joined += cell;
            joined += QChar(kFieldSeparator);
        }
        m_text += joined.toLower().toStdString();
        m_textEnd.push_back(m_text.size());
        ++m_indexed;
    }
    if (searchIndexBuilt())
        m_indexQuery.reset();
    return searchIndexBuilt();
}

void JournalModel::setSearchText(const QString& text)
{
    QString needle = text.toLower();
    needle.remove(QChar(kFieldSeparator));
    const std::string n = needle.toStdString();
    if (n == m_needle)
        return;
    m_needle = n;
    if (!m_needle.empty())
        buildSearchIndexStep(int(m_all.size()));
    applyFilters();
}

void JournalModel::setCardFilter(bool on, qint64 deviceCode, const QString& cardNumber)
{
    m_cardFilter = on;
    m_cardIds.clear();
    if (on && m_db && m_db->state() == JournalConnection::Open && !m_all.empty()) {
        QSqlQuery q(QSqlDatabase::database(m_db->name(), false));
        q.setForwardOnly(true);
        // The row's card, or for a row without one (a plain reading) its block's header.
        q.prepare(QStringLiteral("SELECT id FROM exchanges WHERE id <= ? AND (device_code = ? OR card_number = ?"
                                 " OR (device_code IS NULL AND length(block) = 300 AND substr(block, 19, 4) = ?)"
                                 " OR (card_number IS NULL AND length(block) = 300 AND substr(block, 1, 11) = ?))"));
        q.addBindValue(m_all.front());
        q.addBindValue(deviceCode);
        // An empty card number is nobody's: it matches no row.
        const QVariant noText(QMetaType(QMetaType::QString));
        q.addBindValue(cardNumber.isEmpty() ? noText : QVariant(cardNumber));
        const quint32 code = quint32(deviceCode);
        q.addBindValue(QByteArray(reinterpret_cast<const char*>(&code), 4));
        CardRecord header{};
        writeTextField(reinterpret_cast<char*>(header.imageHeader), 11, cardNumber);
        q.addBindValue(cardNumber.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray))
                                            : QVariant(QByteArray(reinterpret_cast<const char*>(header.imageHeader), 11)));
        if (q.exec())
            while (q.next())
                m_cardIds.insert(q.value(0).toLongLong());
    }
    applyFilters();
}

void JournalModel::applyFilters()
{
    beginResetModel();
    m_cache.clear();
    if (m_needle.empty() && !m_cardFilter) {
        m_shown = m_all;
    } else {
        m_shown.clear();
        const std::string_view needle(m_needle);
        for (std::size_t i = 0; i < m_all.size(); ++i) {
            if (m_cardFilter && !m_cardIds.contains(m_all[i]))
                continue;
            if (!needle.empty()) {
                const std::size_t start = i ? m_textEnd[i - 1] : 0;
                const std::string_view row(m_text.data() + start, m_textEnd[i] - start);
                if (row.find(needle) == std::string_view::npos)
                    continue;
            }
            m_shown.push_back(m_all[i]);
        }
    }
    endResetModel();
}

bool JournalModel::exportCsv(const QString& path, QString* error) const
{
    QSaveFile file(path);
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        file.cancelWriting();
        return false;
    };
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    QByteArray out("\xEF\xBB\xBF");
    appendCsvLine(out, columnTitles());
    if (!m_shown.empty()) {
        QSqlQuery q(QSqlDatabase::database(m_db->name(), false));
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT %1 FROM exchanges WHERE id <= ? AND id >= ? ORDER BY id DESC")
                      .arg(QLatin1String(kRowColumns)));
        q.addBindValue(m_shown.front());
        q.addBindValue(m_shown.back());
        if (!q.exec())
            return fail(sqlError(q.lastError()));
        // Both run newest first: the shown ids are met in the query's order.
        std::size_t next = 0;
        Cells c;
        QStringList fields;
        while (next < m_shown.size() && q.next()) {
            if (q.value(0).toLongLong() != m_shown[next])
                continue;
            ++next;
            readCells(q, &c);
            fields.clear();
            for (const QString& cell : c.text)
                fields += cell;
            appendCsvLine(out, fields);
            if (out.size() > (1 << 20)) {
                if (file.write(out) != out.size())
                    return fail(file.errorString());
                out.clear();
            }
        }
        if (q.lastError().isValid())
            return fail(sqlError(q.lastError()));
    }
    if (file.write(out) != out.size())
        return fail(file.errorString());
    if (!file.commit())
        return fail(file.errorString());
    return true;
}

} // namespace k7t::journal
