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
#include <memory>
#include <string>
#include <vector>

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
QString resultText(int result, const QString& reason);

// One line of the CSV export: ";" between fields, a field quoted where it holds the separator,
// a quote or a line break, and defused where it would start a spreadsheet formula.
void appendCsvLine(QByteArray& out, const QStringList& fields);

// One read-only connection to a journal file, for the life of the object (window thread).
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

// The grid's rows, newest first. Opening reads only the rows' ids; the texts of a row are
// fetched (a page at a time) when a view asks for them. The search needs every row's texts:
// they are read once, in steps, into one lower-case buffer.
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

    // Reads the search texts of up to rows more rows; true once all are read.
    bool buildSearchIndexStep(int rows);
    bool searchIndexBuilt() const { return m_indexed == m_all.size(); }

    QString cellText(int row, int column) const;
    qint64 rowId(int row) const;
    bool rowHasBlock(int row) const;
    // The row's block (300 bytes), empty when it has none.
    QByteArray rowBlock(int row) const;

    // Writes the rows now shown to path: UTF-8 with a byte-order mark, ";" between fields, the
    // grid's columns. No block, PIN code or password. False, with error set, on failure.
    bool exportCsv(const QString& path, QString* error) const;

private:
    struct Cells {
        std::array<QString, kColumnCount> text;
        bool hasBlock = false;
    };
    const Cells& cells(int row) const;
    void fetchPage(int page) const;
    void applyFilters();
    bool readCells(QSqlQuery& q, Cells* out) const;

    std::unique_ptr<JournalConnection> m_db;
    std::vector<qint64> m_all;   // every id, newest first, as at opening
    std::vector<qint64> m_shown; // the ids shown, a subsequence of m_all
    // Search texts: row i of m_all has its lower-cased cells, separated by '\x1f', in
    // m_text[m_textEnd[i - 1] .. m_textEnd[i]).
    std::string m_text;
    std::vector<std::size_t> m_textEnd;
    std::size_t m_indexed = 0;
    std::unique_ptr<QSqlQuery> m_indexQuery;
    std::string m_needle; // lower-case UTF-8
    bool m_cardFilter = false;
    QSet<qint64> m_cardIds;
    mutable QHash<qint64, Cells> m_cache;
};

} // namespace k7t::journal
