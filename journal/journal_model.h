#pragma once
// Reading the journal for the installer: its rows as the journal window's grid shows them,
// loaded as they are scrolled to; the search and card filters; the export to CSV; and the
// programming that wrote a given block. The journal is opened read-only, never changed.
#include <QAbstractTableModel>
#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSqlError;
class QSqlQuery;

namespace k7t::journal {

enum Column { ColDate, ColKind, ColResult, ColDeviceCode, ColCardNumber, ColObject, ColCable, ColVersion, ColId,
              kColumnCount };
// "Дата", "Операция", "Результат", "Код УО", "№ карточки", "Объект", "Кабель", "Версия", "ID".
QStringList columnTitles();

// A stored local time "2026-12-15T14:33:18.120" in the program's Russian form
// "15.12.2026 14:33:18"; a text that is no such time is shown as it is.
QString journalTimeText(const QString& stored);
// The result as the grid shows it: "Успешно" for 0, else the reason the installer saw (or,
// where none was kept, the code).
QString resultText(qint64 result, const QString& reason);
// What the grid shows for a row whose columns do not hold what the program writes (a text
// where a number belongs, a text far longer than any the program writes).
QString damagedRowText();

// One line of the CSV export: ";" between fields, a field quoted where it holds the separator,
// a quote or a line break, and defused where it would start a spreadsheet formula.
void appendCsvLine(QByteArray& out, const QStringList& fields);

// Texts the program writes are short: of any text a row holds, no more than this many
// characters are read; a longer one marks the row as damaged.
constexpr int kTextCap = 1000;

// A field of the CSV export, guarded so that no spreadsheet takes it for a formula.
QString csvField(const QString& field);

// One read-only connection to a journal file, for the life of the object (the thread that
// makes it). The journal's files are checked first and its schema must be the program's, as
// for every connection to it.
class JournalConnection {
public:
    enum State { Open, Missing, Failed };
    explicit JournalConnection(const QString& path);
    ~JournalConnection();
    JournalConnection(const JournalConnection&) = delete;
    JournalConnection& operator=(const JournalConnection&) = delete;

    State state() const { return m_state; }
    QString error() const { return m_error; } // why it failed, for the installer
    QString name() const { return m_name; }   // the connection's name for QSqlQuery

private:
    State m_state = Missing;
    QString m_error;
    QString m_name;
};

// The newest programming that wrote this very block (its CRC, and its whole block where the
// row kept one; a row without a block counts only when it succeeded).
struct Origin {
    bool found = false;
    QString cardNumber;
    QString date; // Russian form
};
// False, with error set, when the journal exists but cannot be read; a missing journal finds nothing.
bool findOrigin(const QString& journalPath, const uint8_t* block, Origin* origin, QString* error);
// The line the read-data window shows for it.
QString originLine(const QString& journalPath, const uint8_t* block);

class JournalSearch;

// The grid's rows, newest first. Opening reads only the rows' ids; the texts of a row are
// fetched (a page at a time) when a view asks for them. The search and the card filter are
// worked out in a thread of their own (the search reads every row's texts once into one
// lower-case buffer there): a keystroke only hands the text over, and the rows found replace
// the grid's once they are known.
class JournalModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit JournalModel(QObject* parent = nullptr);
    ~JournalModel() override;

    // Opens the journal at path. A missing file is an empty journal; false, with error set,
    // when the file exists but cannot be read.
    bool open(const QString& path, QString* error);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Shows only the rows one of whose texts holds text (any letter case; empty: every row).
    void setSearchText(const QString& text);
    // Shows only the rows with this device code or card number (on), or all rows (off). A row
    // that names no card (a plain reading) counts by its block's header.
    void setCardFilter(bool on, qint64 deviceCode = -1, const QString& cardNumber = QString());
    // True while the rows for the latest search or filter are being worked out; the grid
    // shows the rows found before.
    bool searching() const { return m_asked != m_answered; }
    // True once every row's search texts are read.
    bool searchIndexBuilt() const;
    // Starts reading the search texts before the first search asks for them (once the grid is
    // painted, so that the first keystroke finds them ready sooner).
    void startSearchIndex();

    QString cellText(int row, int column) const;
    qint64 rowId(int row) const;
    bool rowHasBlock(int row) const;
    // The row's block (300 bytes), empty when it has none.
    QByteArray rowBlock(int row) const;

    // Writes the rows now shown to path: UTF-8 with a byte-order mark, ";" between fields, the
    // grid's columns. No block, PIN code or password. progress (optional) is told the rows
    // written and the rows in all from time to time; when it returns false the export stops
    // and nothing is written. False, with error set, on failure; false with an empty error
    // when stopped.
    bool exportCsv(const QString& path, QString* error,
                   const std::function<bool(qsizetype done, qsizetype total)>& progress = {}) const;

    struct Cells {
        std::array<QString, kColumnCount> text;
        bool hasBlock = false;
    };
    // The columns of a row as the journal's query gives them (see kRowColumns), checked.
    static void readCells(QSqlQuery& q, Cells* out);

Q_SIGNALS:
    // A read of the journal failed (a damaged page, a file that went away): some rows or
    // texts are missing. Told once per opening, after the call that met it.
    void readFailed(const QString& reason);

private:
    friend class JournalSearch;
    const Cells& cells(int row) const;
    void fetchPage(int page) const;
    void askSearch();
    void takeFound(quint64 asked, std::vector<qint64> found, const QString& error);
    void noteReadError(const QSqlError& error) const;
    void noteReadError(const QString& reason) const;

    std::unique_ptr<JournalConnection> m_db;
    std::vector<qint64> m_all;   // every id, newest first, as at opening
    std::vector<qint64> m_shown; // the ids shown, a subsequence of m_all
    std::unique_ptr<JournalSearch> m_search;
    QString m_needle;
    bool m_cardFilter = false;
    qint64 m_cardCode = -1;
    QString m_cardNumber;
    quint64 m_asked = 0;
    quint64 m_answered = 0;
    mutable bool m_readFailed = false;
    mutable QHash<qint64, Cells> m_cache;
};

} // namespace k7t::journal
