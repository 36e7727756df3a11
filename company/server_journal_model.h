#pragma once
// The company's journal as the journal window shows it: the server's rows, every laptop's,
// newest first, with the computer that wrote each. Rows come from the server page by page,
// each page keyed on the last arrival of the one before (no OFFSET), so a journal of a
// million rows opens as fast as one of a thousand; the search and the card filter run on the
// server. Nothing here waits: requests go to the company store's engine and their answers come
// back as signals. No widgets.
#include "company/company.h"
#include "journal/journal_model.h"

#include <QAbstractTableModel>
#include <QSaveFile>
#include <memory>
#include <optional>

namespace k7t::company {

// A ticket no other request of this run has.
quint64 newTicket();

// The journal's columns and then the computer.
constexpr int ColHost = journal::kColumnCount;
constexpr int kServerColumnCount = journal::kColumnCount + 1;
// "host (role)": the computer and the server role that sent its rows.
QString hostText(const ServerJournalRow& row);
// The cell texts of a row, as the local journal shows its rows; index ColHost the computer.
QStringList rowTexts(const ServerJournalRow& row);

// The line of the read-data window for a block, from a page of the company journal's rows with
// the block's CRC: "Записано с карточки N, <date>, <кем>, компьютер <host>"; empty when no
// programming in the page wrote this very block.
QString companyOriginLine(const JournalPage& page, const uint8_t* block);

class ServerJournalModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // pageRows: rows asked for at a time (the store takes at most 1000).
    explicit ServerJournalModel(CompanyStore* store, QObject* parent = nullptr, int pageRows = 200);
    ~ServerJournalModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    // Asks for the first page (again), with the search and filter set. Returns at once; until
    // the first call, setting the search or filter asks for nothing.
    void reload();
    // Rows one of whose texts (card number, object, computer, role, device code) holds text.
    void setSearchText(const QString& text);
    // Only the rows of this device code (on), or all rows (off).
    void setCardFilter(bool on, qint64 deviceCode = -1, const QString& cardNumber = QString());

    // True while an answer is awaited.
    bool loading() const { return m_pending != 0; }
    // The server's reason when the last page could not be read (empty otherwise).
    QString error() const { return m_error; }
    // True when rows below the last one shown exist on the server.
    bool more() const { return m_more; }

    QString cellText(int row, int column) const;
    bool rowHasBlock(int row) const;
    QByteArray rowBlock(int row) const;
    const ServerJournalRow* row(int row) const;

    // Writes every row the search and filter match, fetched page by page, to path as the local
    // journal's export does, with the computer as the last column. Returns at once; exported
    // tells the outcome. False when an export is already running or the file cannot be opened.
    bool exportCsv(const QString& path, QString* error);
    bool exporting() const { return m_export != nullptr; }

Q_SIGNALS:
    // A page arrived (or failed: error()).
    void pageLoaded();
    void exported(bool ok, const QString& error, int rows);

private:
    void pageReady(quint64 ticket, const k7t::company::JournalPage& page);
    void request(qint64 before, bool replace);
    JournalQuery query(qint64 before, int limit) const;
    void exportPage(const JournalPage& page);
    void finishExport(bool ok, const QString& error);

    CompanyStore* m_store;
    int m_pageRows;
    QVector<ServerJournalRow> m_rows;
    QString m_search;
    int m_deviceCode = -1;
    bool m_more = false;
    QString m_error;
    quint64 m_pending = 0;       // the ticket of the page awaited, 0 none
    bool m_pendingReplaces = false;
    bool m_reloadWanted = false; // the search or filter changed while a page was awaited
    bool m_opened = false;       // the first page was asked for

    struct Export {
        QSaveFile file;
        quint64 ticket = 0;
        int rows = 0;
        explicit Export(const QString& path) : file(path) {}
    };
    std::unique_ptr<Export> m_export;
};

} // namespace k7t::company
