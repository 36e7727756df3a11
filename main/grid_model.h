#pragma once
// The card list: one row per card slot, built from the card table on demand.
// Column 0 is the row number; columns 1..5 the code, card number, object and the two dates.
#include <QAbstractTableModel>
#include <QByteArray>
#include <QString>
#include <QVector>
#include <functional>
#include <vector>

namespace k7t {

class CardDatabase;

class CardGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kColumns = 6;
    static const int kColumnWidths[kColumns];

    explicit CardGridModel(CardDatabase& cards, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Text of column 1..5 of the row of a slot.
    QString cellText(int slot, int column) const;
    // Forgets every row; rows are rebuilt from the table (non-empty slots filled) when next needed.
    void reloadAll();
    // Builds the texts of every row not built yet (the search needs them all).
    void buildAllRows();
    // Rebuilds the row of one slot now (filled when its changedAt is more than 0.001).
    void refreshRow(int slot);

    // needleLower (already lower case) occurs in the lower-cased text of one of columns 1..5.
    bool gridMatch(int slot, const QString& needleLower) const;
    // needle (Windows-1251 bytes) occurs in the SIM ID, PUK or SIM phone fields of the slot's card.
    bool cardMatch(int slot, const QByteArray& needle) const;

    // The mark of a slot in its row header: a symbol before the row number, and the words it
    // stands for in the row's tooltip and accessible description (empty: no mark).
    struct RowMark {
        QString symbol;
        QString text;
    };
    std::function<RowMark(int slot)> rowMark;
    // The marks of these slots changed.
    void refreshMarks(const QVector<int>& slots);

private:
    struct Row {
        QString cells[kColumns - 1];
        QString lower[kColumns - 1];
        bool built = false;
    };
    const Row& row(int slot) const;
    void buildRow(int slot, bool filled) const;

    CardDatabase& m_cards;
    mutable std::vector<Row> m_rows;
};

} // namespace k7t
