#include "journal/journal_model.h"

#include "journal/journal.h"
#include "journal/journal_store.h"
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
#include <QThread>
#include <QTime>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace k7t::journal {
namespace {

// The columns a grid row is made of, in the order readCells takes them: the texts cut at one
// character past kTextCap, whether the row has a block (its length only is read), the block's
// card number and device code (bytes 0..21) for rows that name no card, and whether every
// column has the type the program writes (typeof reads no value).
const QString& rowColumns()
{
    static const QString columns = QStringLiteral(
        "id, substr(local_time, 1, %1), kind, result, substr(reason, 1, %1), device_code,"
        " substr(card_number, 1, %1), substr(object_name, 1, %1), substr(cable_serial, 1, %1),"
        " substr(firmware, 1, %1), image_crc,"
        " typeof(block) = 'blob' AND length(block) = 300,"
        " CASE WHEN typeof(block) = 'blob' AND length(block) = 300 THEN substr(block, 1, 22) END,"
        " typeof(local_time) = 'text' AND typeof(kind) = 'integer' AND typeof(result) = 'integer'"
        " AND typeof(reason) = 'text' AND typeof(device_code) IN ('integer', 'null')"
        " AND typeof(card_number) IN ('text', 'null') AND typeof(object_name) IN ('text', 'null')"
        " AND typeof(cable_serial) IN ('text', 'null') AND typeof(firmware) IN ('text', 'null')"
        " AND typeof(image_crc) IN ('integer', 'null') AND typeof(block) IN ('blob', 'null')")
                                      .arg(kTextCap + 1);
    return columns;
}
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

template <typename Fields> void appendCsvFields(QByteArray& out, const Fields& fields)
{
    bool first = true;
    for (const QString& field : fields) {
        if (!first)
            out += ';';
        first = false;
        out += csvField(field).toUtf8();
    }
    out += "\r\n";
}

bool tooLong(const QString& text)
{
    return text.size() > kTextCap && text.toUcs4().size() > kTextCap;
}

} // namespace

void appendCsvLine(QByteArray& out, const QStringList& fields)
{
    appendCsvFields(out, fields);
}

// A field as a spreadsheet reads it safely: quoted where it holds the separator, a quote or a
// line break, and with a leading apostrophe where it would start a formula, also behind
// leading blanks and quotes, which a spreadsheet skips.
QString csvField(const QString& field)
{
    qsizetype first = 0;
    while (first < field.size() && (field[first].isSpace() || field[first] == u'"' || field[first] == u'\''))
        ++first;
    const bool formula = first < field.size()
                         && (field[first] == u'=' || field[first] == u'+' || field[first] == u'-' || field[first] == u'@');
    const bool quoted = std::any_of(field.cbegin(), field.cend(), [](QChar c) {
        return c == u';' || c == u'"' || c == u'\n' || c == u'\r';
    });
    const bool guarded = formula || (!field.isEmpty() && (field[0] == u'\t' || field[0] == u'\r'));
    if (!guarded && !quoted)
        return field; // the usual case, copied by nobody
    QString f = field;
    if (guarded)
        f.prepend(u'\'');
    if (quoted) {
        f.replace(QLatin1String("\""), QLatin1String("\"\""));
        f = u'"' + f + u'"';
    }
    return f;
}

QString damagedRowText()
{
    return QStringLiteral("Запись журнала повреждена");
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
            return russianDateTimeText(QDateTime(d, t, Qt::UTC)); // as stored: no time zone to look up
    }
    return stored;
}

QString resultText(qint64 result, const QString& reason)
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
    // No link is followed and nothing that could block or is no file is opened (a FIFO, a
    // device, a folder); the -wal and -shm files are checked as the writers check them.
    bool missing = false;
    m_error = checkJournalFiles(path, false, &missing);
    if (!m_error.isEmpty()) {
        m_state = Failed;
        return;
    }
    if (missing) {
        m_state = Missing;
        return;
    }
    m_state = Failed;
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
    if (!db.open() || !distrustSchema(db)) {
        m_error = sqlError(db.lastError());
        return;
    }
    // A file that is no database fails at its first read; one with a schema of its own is
    // not read at all.
    bool empty = false;
    m_error = checkJournalSchema(db, &empty);
    if (m_error.isEmpty())
        m_state = empty ? Missing : Open;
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
        // Only rows whose columns hold what the program writes count; a block is compared
        // only once its length is known to be a block's.
        q.prepare(QStringLiteral("SELECT substr(card_number, 1, %1), substr(local_time, 1, %1) FROM exchanges"
                                 " WHERE kind = ? AND image_crc = ? AND typeof(local_time) = 'text'"
                                 " AND typeof(card_number) IN ('text', 'null')"
                                 " AND ((typeof(block) = 'blob' AND length(block) = 300 AND block = ?)"
                                 " OR (block IS NULL AND typeof(result) = 'integer' AND result = 0))"
                                 " ORDER BY id DESC LIMIT 1")
                      .arg(kTextCap + 1));
        q.addBindValue(int(Kind::Programming));
        q.addBindValue(int(b.imageCrc.value()));
        q.addBindValue(bytes);
        if (!q.exec()) {
            if (error)
                *error = sqlError(q.lastError());
            return false;
        }
        if (q.next()) {
            const QString number = q.value(0).toString();
            const QString time = q.value(1).toString();
            if (tooLong(number) || tooLong(time)) {
                if (error)
                    *error = damagedRowText();
                return false;
            }
            origin->found = true;
            origin->cardNumber = q.value(0).isNull() ? readImageCardNumber(b) : number;
            origin->date = journalTimeText(time);
        } else if (q.lastError().isValid()) {
            if (error)
                *error = sqlError(q.lastError());
            return false;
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

// ---------------------------------------------------------------------------- search

// The search and the card filter, in a thread of their own with a connection of their own.
// The search texts of every row are read once, in id order newest first (as the model holds
// the ids), lower-cased into one Windows-1251 buffer (one byte a letter). A newer request
// makes the one being worked out stale; it is dropped unanswered.
class JournalSearch : public QThread {
public:
    struct Request {
        quint64 asked = 0;
        QString needle; // lower case
        bool card = false;
        qint64 code = -1;
        QString number;
    };

    JournalSearch(JournalModel* model, const QString& path, const std::vector<qint64>* all)
        : m_model(model), m_path(path), m_all(*all)
    {
    }
    ~JournalSearch() override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        wait();
    }

    void ask(Request request)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_request = std::move(request);
            m_pending = true;
            m_build = true;
        }
        m_wake.notify_all();
    }
    // Reads the search texts without waiting for a search.
    void build()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_build = true;
        }
        m_wake.notify_all();
    }
    bool built() const { return m_built; }

protected:
    void run() override
    {
        // Made at the first work: an idle window holds no read of the journal of its own, so
        // that nothing holds back the copying of a run's rows into the journal file.
        std::unique_ptr<JournalConnection> opened;
        auto connection = [&]() -> const JournalConnection& {
            if (!opened)
                opened = std::make_unique<JournalConnection>(m_path);
            return *opened;
        };
        std::unique_ptr<QSqlQuery> index;
        for (;;) {
            Request request;
            bool have = false;
            {
                std::unique_lock<std::mutex> guard(m_lock);
                m_wake.wait(guard, [&] { return m_stop || m_pending || (m_build && !m_built); });
                if (m_stop)
                    break;
                if (m_pending) {
                    request = std::move(m_request);
                    m_pending = false;
                    have = true;
                }
            }
            if (!have) {
                readTexts(connection(), index, 2000);
                continue;
            }
            if (!request.needle.isEmpty()) {
                while (!m_built && !stale())
                    readTexts(connection(), index, 2000);
                if (stale())
                    continue;
            }
            answer(connection(), request);
        }
        index.reset(); // before its connection goes
    }

private:
    bool stale()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_stop || m_pending;
    }

    void post(quint64 asked, std::vector<qint64> found, const QString& error)
    {
        JournalModel* model = m_model;
        QMetaObject::invokeMethod(
            model, [model, asked, found = std::move(found), error]() mutable {
                model->takeFound(asked, std::move(found), error);
            },
            Qt::QueuedConnection);
    }

    // Reads the search texts of up to rows more rows.
    void readTexts(const JournalConnection& connection, std::unique_ptr<QSqlQuery>& query, int rows)
    {
        if (m_built)
            return;
        if (!query) {
            if (connection.state() != JournalConnection::Open || m_all.empty()) {
                finishTexts(connection.state() == JournalConnection::Failed ? connection.error() : QString());
                return;
            }
            query = std::make_unique<QSqlQuery>(QSqlDatabase::database(connection.name(), false));
            query->setForwardOnly(true);
            query->prepare(QStringLiteral("SELECT %1 FROM exchanges WHERE id <= ? ORDER BY id DESC").arg(rowColumns()));
            query->addBindValue(m_all.front());
            if (!query->exec()) {
                const QString error = sqlError(query->lastError());
                query.reset();
                finishTexts(error);
                return;
            }
            m_ends.reserve(m_all.size());
            m_rowWords.reserve(m_all.size() * kSharedCount);
            m_dates.reserve(m_all.size());
        }
        JournalModel::Cells c;
        QString joined;
        for (int n = 0; n < rows && m_ends.size() < m_all.size(); ++n) {
            if (!query->next()) {
                const QString error = query->lastError().isValid() ? sqlError(query->lastError()) : QString();
                query.reset();
                finishTexts(error);
                return;
            }
            const qint64 id = query->value(0).toLongLong();
            // Ids the model holds that the query skipped match nothing.
            while (m_ends.size() < m_all.size() && m_all[m_ends.size()] > id)
                endRow();
            if (m_ends.size() == m_all.size() || m_all[m_ends.size()] != id)
                continue;
            JournalModel::readCells(*query, &c);
            joined.clear();
            for (int column = 0; column < kColumnCount; ++column) {
                const QString& cell = c.text[std::size_t(column)];
                if (column == ColDate) {
                    const uint64_t packed = packDate(cell);
                    m_dates.push_back(packed);
                    if (packed)
                        continue;
                }
                const int shared = sharedSlot(column);
                if (shared >= 0) {
                    const uint16_t word = wordOf(shared, toCp1251(cell.toLower()));
                    m_rowWords.push_back(word);
                    if (word != kOwnText)
                        continue;
                }
                joined += cell;
                joined += QChar(kFieldSeparator);
            }
            const QByteArray bytes = toCp1251(joined.toLower());
            m_text.append(bytes.constData(), std::size_t(bytes.size()));
            m_ends.push_back(uint32_t(m_text.size()));
        }
        if (m_ends.size() == m_all.size()) {
            query.reset();
            finishTexts(QString());
        }
    }

    // Columns whose texts repeat from row to row (the operation, the result, the cable, the
    // version) are kept once each; a row holds their numbers, kOwnText for a text kept in the
    // row's own text (when a column has more distinct texts than the numbers hold).
    static constexpr int kShared[] = {ColKind, ColResult, ColCable, ColVersion};
    static constexpr int kSharedCount = int(sizeof kShared / sizeof kShared[0]);
    static constexpr uint16_t kOwnText = 0xFFFF;
    static int sharedSlot(int column)
    {
        for (int i = 0; i < kSharedCount; ++i)
            if (kShared[i] == column)
                return i;
        return -1;
    }
    uint16_t wordOf(int slot, const QByteArray& text)
    {
        Words& words = m_words[std::size_t(slot)];
        const std::string key(text.constData(), std::size_t(text.size()));
        const auto found = words.index.find(key);
        if (found != words.index.end())
            return found->second;
        if (words.texts.size() >= kOwnText)
            return kOwnText;
        const auto word = uint16_t(words.texts.size());
        words.texts.push_back(key);
        words.index.emplace(key, word);
        return word;
    }
    // The grid's date "dd.MM.yyyy HH:mm:ss" (or "dd.MM.yyyy") kept as the number yyyyMMddHHmmss
    // and a bit for the time shown: 8 bytes a row instead of 20. 0: the text is kept in the
    // row's own text (no such date, or nothing to keep).
    static uint64_t packDate(const QString& text)
    {
        static const char kFull[] = "00.00.0000 00:00:00";
        const bool full = text.size() == 19;
        if (!full && text.size() != 10)
            return 0;
        uint64_t day = 0, time = 0;
        for (int i = 0; i < int(text.size()); ++i) {
            const char16_t c = text[i].unicode();
            if (kFull[i] != '0') {
                if (c != char16_t(kFull[i]))
                    return 0;
                continue;
            }
            if (c < u'0' || c > u'9')
                return 0;
            uint64_t& part = i < 10 ? day : time;
            part = part * 10 + uint64_t(c - u'0');
        }
        // day holds ddMMyyyy
        const uint64_t number = (day % 10000) * 10000000000ULL + (day / 1000000) * 1000000ULL
                                + (day / 10000 % 100) * 100000000ULL + time;
        return number == 0 ? 0 : number << 1 | (full ? 1 : 0);
    }
    // Writes the date packed into out (room for 19); returns its length.
    static int unpackDate(uint64_t packed, char* out)
    {
        const uint64_t n = packed >> 1;
        const unsigned parts[] = {unsigned(n / 1000000 % 100), unsigned(n / 100000000 % 100),
                                  unsigned(n / 10000000000ULL % 10000), unsigned(n / 10000 % 100),
                                  unsigned(n / 100 % 100), unsigned(n % 100)};
        auto put = [&](int at, unsigned value, int digits) {
            for (int k = digits - 1; k >= 0; --k, value /= 10)
                out[at + k] = char('0' + value % 10);
        };
        put(0, parts[0], 2);
        out[2] = '.';
        put(3, parts[1], 2);
        out[5] = '.';
        put(6, parts[2], 4);
        if (!(packed & 1))
            return 10;
        out[10] = ' ';
        put(11, parts[3], 2);
        out[13] = ':';
        put(14, parts[4], 2);
        out[16] = ':';
        put(17, parts[5], 2);
        return 19;
    }

    // A row whose texts are unknown: it matches nothing.
    void endRow()
    {
        m_dates.push_back(0);
        m_rowWords.insert(m_rowWords.end(), kSharedCount, kOwnText);
        m_ends.push_back(uint32_t(m_text.size()));
    }

    void finishTexts(const QString& error)
    {
        while (m_ends.size() < m_all.size())
            endRow();
        m_text.shrink_to_fit();
        m_rowWords.shrink_to_fit();
        m_dates.shrink_to_fit();
        m_built = true;
        if (!error.isEmpty())
            post(0, {}, error);
    }

    void answer(const JournalConnection& connection, const Request& request)
    {
        QString error;
        std::vector<qint64> cardIds;
        if (request.card && connection.state() == JournalConnection::Open && !m_all.empty()) {
            QSqlQuery q(QSqlDatabase::database(connection.name(), false));
            q.setForwardOnly(true);
            // The row's card, or for a row without one (a plain reading) its block's header.
            q.prepare(QStringLiteral(
                "SELECT id FROM exchanges WHERE id <= ? AND (device_code = ? OR card_number = ?"
                " OR (device_code IS NULL AND typeof(block) = 'blob' AND length(block) = 300 AND substr(block, 19, 4) = ?)"
                " OR (card_number IS NULL AND typeof(block) = 'blob' AND length(block) = 300"
                " AND substr(block, 1, 11) = ?))"));
            q.addBindValue(m_all.front());
            q.addBindValue(request.code);
            // An empty card number is nobody's: it matches no row.
            const QVariant noText{QMetaType(QMetaType::QString)};
            q.addBindValue(request.number.isEmpty() ? noText : QVariant(request.number));
            const quint32 code = quint32(request.code);
            q.addBindValue(QByteArray(reinterpret_cast<const char*>(&code), 4));
            CardRecord header{};
            writeTextField(reinterpret_cast<char*>(header.imageHeader), 11, request.number);
            q.addBindValue(request.number.isEmpty()
                               ? QVariant(QMetaType(QMetaType::QByteArray))
                               : QVariant(QByteArray(reinterpret_cast<const char*>(header.imageHeader), 11)));
            if (q.exec())
                while (q.next())
                    cardIds.push_back(q.value(0).toLongLong());
            if (q.lastError().isValid())
                error = sqlError(q.lastError());
            std::sort(cardIds.begin(), cardIds.end());
        }
        std::vector<qint64> found;
        const QString lowered = request.needle;
        // A letter Windows-1251 cannot hold is in no text the program writes.
        const bool findable = cp1251CanEncode(lowered);
        const QByteArray needleBytes = toCp1251(lowered);
        const std::string_view needle(needleBytes.constData(), std::size_t(needleBytes.size()));
        // Which of the texts kept once hold the needle.
        std::array<std::vector<char>, kSharedCount> wordHolds;
        for (int k = 0; k < kSharedCount && !needle.empty(); ++k)
            for (const std::string& text : m_words[std::size_t(k)].texts)
                wordHolds[std::size_t(k)].push_back(std::string_view(text).find(needle) != std::string_view::npos);
        auto holds = [&](std::size_t i) {
            if (m_dates[i]) {
                char date[19];
                const int length = unpackDate(m_dates[i], date);
                if (std::string_view(date, std::size_t(length)).find(needle) != std::string_view::npos)
                    return true;
            }
            for (int k = 0; k < kSharedCount; ++k) {
                const uint16_t word = m_rowWords[i * kSharedCount + std::size_t(k)];
                if (word != kOwnText && wordHolds[std::size_t(k)][word])
                    return true;
            }
            const std::size_t start = i ? m_ends[i - 1] : 0;
            return std::string_view(m_text.data() + start, m_ends[i] - start).find(needle) != std::string_view::npos;
        };
        for (std::size_t i = 0; i < m_all.size(); ++i) {
            if ((i & 0xFFFF) == 0 && stale())
                return;
            if (request.card && !std::binary_search(cardIds.begin(), cardIds.end(), m_all[i]))
                continue;
            if (!needle.empty() && (!findable || !holds(i)))
                continue;
            found.push_back(m_all[i]);
        }
        post(request.asked, std::move(found), error);
    }

    JournalModel* m_model;
    const QString m_path;
    const std::vector<qint64>& m_all;
    // Row i of m_all has its lower-cased cells (Windows-1251), separated by '\x1f', in
    // m_text[m_ends[i - 1] .. m_ends[i]), but for those of the shared columns: their numbers
    // are m_rowWords[i * kSharedCount ..], their texts in m_words.
    std::string m_text;
    std::vector<uint32_t> m_ends;
    struct Words {
        std::unordered_map<std::string, uint16_t> index;
        std::vector<std::string> texts;
    };
    std::array<Words, kSharedCount> m_words;
    std::vector<uint16_t> m_rowWords;
    std::vector<uint64_t> m_dates;
    std::atomic<bool> m_built{false};
    std::mutex m_lock;
    std::condition_variable m_wake;
    Request m_request;
    bool m_pending = false;
    bool m_build = false;
    bool m_stop = false;
};

// ---------------------------------------------------------------------------- model

JournalModel::JournalModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

JournalModel::~JournalModel()
{
    m_search.reset(); // before the ids it reads go
}

bool JournalModel::open(const QString& path, QString* error)
{
    beginResetModel();
    m_search.reset();
    m_cache.clear();
    m_all.clear();
    m_shown.clear();
    m_needle.clear();
    m_cardFilter = false;
    m_answered = m_asked;
    m_readFailed = false;
    m_db = std::make_unique<JournalConnection>(path);
    const bool ok = m_db->state() != JournalConnection::Failed;
    if (!ok && error)
        *error = m_db->error();
    if (m_db->state() == JournalConnection::Open) {
        QSqlQuery q(QSqlDatabase::database(m_db->name(), false));
        q.setForwardOnly(true);
        // Rows are only ever added, so the ids run without a gap: then the count and the
        // first and last id tell them all (the count comes from the smallest index).
        qint64 count = -1, first = 0, last = -1;
        if (q.exec(QStringLiteral("SELECT count(*), min(id), max(id) FROM exchanges")) && q.next()) {
            count = q.value(0).toLongLong();
            first = q.value(1).toLongLong();
            last = q.value(2).toLongLong();
        }
        q.finish();
        if (count >= 0 && (count == 0 || quint64(last) - quint64(first) + 1 == quint64(count))) {
            m_all.resize(std::size_t(count));
            for (std::size_t i = 0; i < m_all.size(); ++i)
                m_all[i] = last - qint64(i);
        } else if (!q.lastError().isValid() && q.exec(QStringLiteral("SELECT id FROM exchanges"))) {
            // Without an order SQLite reads the ids from its smallest index rather than from
            // the table with its blocks; sorting them here is the cheaper part.
            while (q.next())
                m_all.push_back(q.value(0).toLongLong());
            std::sort(m_all.begin(), m_all.end(), std::greater<qint64>());
        }
        // The rows read before a damaged page are shown, and the installer told.
        if (q.lastError().isValid())
            noteReadError(q.lastError());
        m_search = std::make_unique<JournalSearch>(this, path, &m_all);
        m_search->start(QThread::LowPriority);
    }
    m_shown = m_all;
    endResetModel();
    return ok;
}

void JournalModel::startSearchIndex()
{
    if (m_search)
        m_search->build();
}

bool JournalModel::searchIndexBuilt() const
{
    return !m_search || m_search->built();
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

void JournalModel::readCells(QSqlQuery& q, Cells* out)
{
    auto& t = out->text;
    t = {};
    out->hasBlock = false;
    const QString time = q.value(1).toString();
    const QString reason = q.value(4).toString();
    const QString number = q.value(6).toString();
    const QString object = q.value(7).toString();
    const QString cable = q.value(8).toString();
    const QString firmware = q.value(9).toString();
    // A row is shown only as what it holds: a column of another type, or a text no program
    // run could have written, makes it damaged, never a result.
    if (!q.value(13).toBool() || tooLong(time) || tooLong(reason) || tooLong(number) || tooLong(object)
        || tooLong(cable) || tooLong(firmware)) {
        t[ColResult] = damagedRowText();
        return;
    }
    t[ColDate] = journalTimeText(time);
    // Whole 64-bit numbers: a number cut to int could turn into another operation, or success.
    const qint64 kind = q.value(2).toLongLong();
    t[ColKind] = kind >= 0 && kind <= int(Kind::Reading) ? kindText(Kind(kind)) : QString::number(kind);
    t[ColResult] = resultText(q.value(3).toLongLong(), reason);
    t[ColDeviceCode] = q.value(5).isNull() ? QString() : QString::number(q.value(5).toLongLong());
    t[ColCardNumber] = number;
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
    t[ColObject] = object;
    t[ColCable] = cable;
    t[ColVersion] = firmware;
    t[ColId] = q.value(10).isNull() ? QString() : progIdText(uint16_t(q.value(10).toLongLong()));
    out->hasBlock = q.value(11).toBool();
}

void JournalModel::noteReadError(const QSqlError& error) const
{
    noteReadError(sqlError(error));
}

void JournalModel::noteReadError(const QString& reason) const
{
    if (m_readFailed)
        return;
    m_readFailed = true;
    // Told after the call that met it: a read may come from a view's painting.
    auto* self = const_cast<JournalModel*>(this);
    QMetaObject::invokeMethod(self, [self, reason] { Q_EMIT self->readFailed(reason); }, Qt::QueuedConnection);
}

void JournalModel::fetchPage(int page) const
{
    if (m_cache.size() > kCacheRows)
        m_cache.clear();
    const int from = page * kPageRows;
    const int to = std::min(int(m_shown.size()), from + kPageRows);
    if (!m_db || m_db->state() != JournalConnection::Open || from >= to)
        return;
    QString sql = QStringLiteral("SELECT %1 FROM exchanges WHERE id IN (").arg(rowColumns());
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
    if (q.lastError().isValid())
        noteReadError(q.lastError());
    // A row that could not be read says so rather than being asked for again and again.
    for (int i = from; i < to; ++i)
        if (!m_cache.contains(m_shown[std::size_t(i)])) {
            Cells unread;
            unread.text[ColResult] = damagedRowText();
            m_cache.insert(m_shown[std::size_t(i)], unread);
        }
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
    q.prepare(QStringLiteral("SELECT CASE WHEN typeof(block) = 'blob' AND length(block) = 300 THEN block END"
                             " FROM exchanges WHERE id = ?"));
    q.addBindValue(rowId(row));
    if (!q.exec() || !q.next()) {
        if (q.lastError().isValid())
            noteReadError(q.lastError());
        return {};
    }
    const QByteArray block = q.value(0).toByteArray();
    return block.size() == int(kConfigBlockSize) ? block : QByteArray();
}

void JournalModel::setSearchText(const QString& text)
{
    QString needle = text.toLower();
    needle.remove(QChar(kFieldSeparator));
    if (needle == m_needle)
        return;
    m_needle = needle;
    askSearch();
}

void JournalModel::setCardFilter(bool on, qint64 deviceCode, const QString& cardNumber)
{
    m_cardFilter = on;
    m_cardCode = deviceCode;
    m_cardNumber = cardNumber;
    askSearch();
}

void JournalModel::askSearch()
{
    const quint64 asked = ++m_asked;
    if ((m_needle.isEmpty() && !m_cardFilter) || !m_search) {
        takeFound(asked, m_search ? m_all : std::vector<qint64>(), QString());
        return;
    }
    m_search->ask({asked, m_needle, m_cardFilter, m_cardCode, m_cardNumber});
}

void JournalModel::takeFound(quint64 asked, std::vector<qint64> found, const QString& error)
{
    if (!error.isEmpty())
        noteReadError(error);
    if (asked == 0 || asked != m_asked)
        return; // a later search is on its way
    m_answered = asked;
    beginResetModel();
    m_cache.clear();
    m_shown = std::move(found);
    endResetModel();
}

bool JournalModel::exportCsv(const QString& path, QString* error,
                             const std::function<bool(qsizetype done, qsizetype total)>& progress) const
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
    const qsizetype total = qsizetype(m_shown.size());
    if (!m_shown.empty()) {
        QSqlQuery q(QSqlDatabase::database(m_db->name(), false));
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT %1 FROM exchanges WHERE id <= ? AND id >= ? ORDER BY id DESC").arg(rowColumns()));
        q.addBindValue(m_shown.front());
        q.addBindValue(m_shown.back());
        if (!q.exec())
            return fail(sqlError(q.lastError()));
        // Both run newest first: the shown ids are met in the query's order.
        std::size_t next = 0;
        Cells c;
        while (next < m_shown.size() && q.next()) {
            if (q.value(0).toLongLong() != m_shown[next])
                continue;
            ++next;
            readCells(q, &c);
            appendCsvFields(out, c.text);
            if ((next & 0xFFF) == 0 && progress && !progress(qsizetype(next), total))
                return fail(QString());
            if (out.size() > (1 << 20)) {
                if (file.write(out) != out.size())
                    return fail(file.errorString());
                out.clear();
            }
        }
        if (q.lastError().isValid())
            return fail(sqlError(q.lastError()));
        // An export never holds fewer rows than the grid without saying so.
        if (next < m_shown.size())
            return fail(QStringLiteral("не все записи журнала прочитаны"));
    }
    if (file.write(out) != out.size())
        return fail(file.errorString());
    if (!file.commit())
        return fail(file.errorString());
    if (progress)
        progress(total, total);
    return true;
}

} // namespace k7t::journal
