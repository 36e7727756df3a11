/*
 * Presents the card table as a read-only six-column grid whose row texts are built lazily and
 * cached. row() builds a slot's Row the first time it is asked for, from the card in the
 * CardDatabase it references, and keeps it until reloadAll marks every row unbuilt or refreshRow
 * rebuilds one. data, cellText and gridMatch all read through that cache; m_rows is mutable so
 * that const methods can fill it. Row marks come from the optional rowMark callback on each data
 * call and are never cached, so refreshMarks only has to emit dataChanged. cardMatch bypasses the
 * cache and scans the raw card bytes.
 */
#include "main/grid_model.h"

#include "main/card_store.h"
#include "main/editor_rules.h"
#include "main/text1251.h"

#include <QColor>
#include <cstring>
#include <string_view>

namespace k7t {

// Pixel widths for columns 0..5 in order; the window applies them to the view and stretches the
// last one further.
const int CardGridModel::kColumnWidths[kColumns] = {64, 59, 101, 435, 144, 131};

// Every slot gets an unbuilt Row up front, so m_rows always holds kCardSlots entries and row()
// indexes it without growing it.
CardGridModel::CardGridModel(CardDatabase& cards, QObject* parent)
    : QAbstractTableModel(parent)
    , m_cards(cards)
    , m_rows(std::size_t(kCardSlots))
{
}

int CardGridModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: only the invisible root has children, one per card slot, whether or not the
    // slot holds a card.
    return parent.isValid() ? 0 : kCardSlots;
}

int CardGridModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumns;
}

QVariant CardGridModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const int column = index.column();
    // The mark is asked for once per call; with no callback set, as after the form's destructor
    // clears it, every row counts as unmarked.
    const RowMark mark = rowMark ? rowMark(index.row()) : RowMark();
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        if (column > 0)
            return cellText(index.row(), column);
        // Column 0 shows the one-based slot number, with any mark symbol in front: row index 4
        // with symbol S reads "S 5".
        const QString number = QString::number(index.row() + 1);
        return mark.symbol.isEmpty() ? number : mark.symbol + QLatin1Char(' ') + number;
    }
    if (role == Qt::AccessibleDescriptionRole)
        return mark.text.isEmpty() ? QVariant() : QVariant(mark.text);
    if (role == Qt::ToolTipRole) {
        // A text cut short by its column can be read whole; a marked row says what its mark means.
        QStringList tip;
        // The second cellText call reads the already built Row, so the cell is not rebuilt twice.
        if (column > 0 && !cellText(index.row(), column).isEmpty())
            tip << cellText(index.row(), column);
        if (!mark.text.isEmpty())
            tip << mark.text;
        return tip.isEmpty() ? QVariant() : QVariant(tip.join(QLatin1Char('\n')));
    }
    if (role == Qt::BackgroundRole && column == 0)
        return QColor(0xC0, 0xC0, 0xC0); // the fixed column is drawn in silver
    return {};
}

QVariant CardGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only the column captions are supplied here; vertical headers and other roles go to the base
    // class. Column 0 and any unknown section get an empty caption.
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case 1: return QStringLiteral("Код УО");
    case 2: return QStringLiteral("№ карточки");
    case 3: return QStringLiteral("Объект");
    case 4: return QStringLiteral("Дата изменений");
    case 5: return QStringLiteral("Дата программирования");
    default: return QString();
    }
}

Qt::ItemFlags CardGridModel::flags(const QModelIndex& index) const
{
    // Cells can be selected but never edited in the grid.
    return index.isValid() ? (Qt::ItemIsEnabled | Qt::ItemIsSelectable) : Qt::NoItemFlags;
}

QString CardGridModel::cellText(int slot, int column) const
{
    // Column 0 has no stored text, since it shows the row number; it and any out-of-range slot or
    // column yield an empty string.
    if (slot < 0 || slot >= kCardSlots || column < 1 || column >= kColumns)
        return {};
    // cells holds columns 1..5 at indices 0..4.
    return row(slot).cells[column - 1];
}

const CardGridModel::Row& CardGridModel::row(int slot) const
{
    // The first request for an unbuilt slot builds it; an empty slot gets an all-empty Row that
    // still counts as built, so it is not rebuilt until reloadAll or refreshRow.
    const Row& r = m_rows[std::size_t(slot)];
    if (!r.built)
        buildRow(slot, !isEmptySlot(m_cards.slot(slot)));
    return r;
}

void CardGridModel::buildRow(int slot, bool filled) const
{
    Row& r = m_rows[std::size_t(slot)];
    // Resetting to Row{} clears the old texts, so a slot that became empty shows blank cells.
    r = Row{};
    r.built = true;
    if (!filled)
        return;
    const CardRecord& card = m_cards.slot(slot);
    // deviceCode is taken as signed 32-bit and then shown as unsigned, so a stored -1 would read
    // 4294967295.
    r.cells[0] = QString::number(uint32_t(int32_t(card.deviceCode)));
    r.cells[1] = getText(card.cardNumber);
    r.cells[2] = getText(card.objectName);
    r.cells[3] = oleDateText(card.changedAt);
    const double programmed = card.programmedAt;
    // A programming date of 0.001 or less counts as unset and leaves the last column empty.
    if (programmed > 0.001)
        r.cells[4] = oleDateText(programmed);
    // Lower-case copies let gridMatch compare against an already lower-cased needle without
    // converting each cell on every search.
    for (int c = 0; c < kColumns - 1; ++c)
        r.lower[c] = r.cells[c].toLower();
}

void CardGridModel::reloadAll()
{
    // While the reset is open the view holds no indexes, so dropping every cached row here makes
    // each row rebuild from the current table the next time it is drawn or searched.
    beginResetModel();
    for (Row& r : m_rows)
        r.built = false;
    endResetModel();
}

void CardGridModel::buildAllRows()
{
    // row() builds only what is not cached yet; rows already built are left as they are.
    for (int slot = 0; slot < kCardSlots; ++slot)
        row(slot);
}

void CardGridModel::refreshRow(int slot)
{
    if (slot < 0 || slot >= kCardSlots)
        return;
    const double changed = m_cards.slot(slot).changedAt;
    // Whether the row is filled is decided here from changedAt alone (above 0.001), not by
    // isEmptySlot as in row().
    buildRow(slot, changed > 0.001);
    // Column 0 is left out, since its number and mark do not depend on the card.
    Q_EMIT dataChanged(index(slot, 1), index(slot, kColumns - 1));
}

void CardGridModel::refreshMarks(const QVector<int>& slots)
{
    // Out-of-range slots are skipped; each valid one repaints its whole row, column 0 included,
    // because the mark symbol sits beside the row number there.
    for (int slot : slots)
        if (slot >= 0 && slot < kCardSlots)
            Q_EMIT dataChanged(index(slot, 0), index(slot, kColumns - 1));
}

bool CardGridModel::gridMatch(int slot, const QString& needleLower) const
{
    // An empty needle matches nothing, so an empty search never selects a row.
    if (needleLower.isEmpty())
        return false;
    // Uses the cached lower-case texts of columns 1..5, building the row first if needed.
    const Row& r = row(slot);
    for (const QString& cell : r.lower)
        if (!cell.isEmpty() && cell.contains(needleLower))
            return true;
    return false;
}

namespace {

template <std::size_t N>
bool fieldContains(const char (&field)[N], std::string_view needle)
{
    // A full field may have no terminating zero, so strnlen bounds its length by N.
    const std::string_view text(field, ::strnlen(field, N));
    // An empty field never matches.
    return !text.empty() && text.find(needle) != std::string_view::npos;
}

} // namespace

bool CardGridModel::cardMatch(int slot, const QByteArray& needle) const
{
    if (needle.isEmpty())
        return false;
    // The comparison is byte for byte and case-sensitive on the raw field contents; the grid's
    // cached texts are not used.
    const std::string_view n(needle.constData(), std::size_t(needle.size()));
    const CardRecord& c = m_cards.slot(slot);
    return fieldContains(c.simId1, n) || fieldContains(c.simId2, n) || fieldContains(c.puk1, n) ||
           fieldContains(c.puk2, n) || fieldContains(c.simPhone1, n) || fieldContains(c.simPhone2, n);
}

} // namespace k7t
