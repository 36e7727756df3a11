/*
 * Lists the store's conflicts and shows the selected one with its differences. The installer can
 * keep this laptop's card, take the server's, or leave to change the device code. refresh copies
 * the store's conflicts into m_conflicts and rebuilds the list, and runs again on each
 * conflictsChanged. showCurrent builds the difference table for the selected row. The buttons pass
 * the selected slot to the store's keepMine or takeTheirs, whose outcome comes back as another
 * conflictsChanged.
 */
#include "company/conflict_form.h"

#include "company/conflict_diff.h"
#include "journal/compare_form.h"
#include "main/editor_rules.h"
#include "main/text1251.h"
#include "ui_conflict_form.h"

#include <QHeaderView>
#include <QTableWidgetItem>
#include <cstring>

namespace k7t::company {
namespace {

CardRecord recordOf(const QByteArray& bytes)
{
    CardRecord card{};
    // Bytes of any other size leave the record all zero.
    if (bytes.size() == int(kCardRecordSize))
        std::memcpy(cardBytes(card), bytes.constData(), kCardRecordSize);
    return card;
}

QTableWidgetItem* cell(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    // With no editable flag the cells are read-only; the tooltip shows text cut off by the column
    // width.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setToolTip(text);
    return item;
}

} // namespace

TConflictForm::TConflictForm(QWidget* parent, CompanyStore* store)
    : QDialog(parent)
    , ui(new Ui::TConflictForm)
    , m_store(store)
{
    ui->setupUi(this);
    for (QTableWidget* t : {ui->conflictList, ui->diffTable}) {
        t->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
        t->horizontalHeader()->setStretchLastSection(true);
    }
    // Column 2, the object name, takes the spare width instead of the last column.
    ui->conflictList->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    ui->conflictList->horizontalHeader()->setStretchLastSection(false);
    connect(ui->conflictList, &QTableWidget::currentCellChanged, this, &TConflictForm::showCurrent);
    connect(ui->keepMineBtn, &QPushButton::clicked, this, &TConflictForm::keepMineBtnClick);
    connect(ui->takeTheirsBtn, &QPushButton::clicked, this, &TConflictForm::takeTheirsBtnClick);
    connect(ui->changeCodeBtn, &QPushButton::clicked, this, &TConflictForm::changeCodeBtnClick);
    connect(ui->showSecretsCheck, &QCheckBox::toggled, this, &TConflictForm::showSecretsCheckClick);
    connect(ui->closeBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_store, &CompanyStore::conflictsChanged, this, &TConflictForm::refresh);
    refresh();
}

TConflictForm::~TConflictForm()
{
    delete ui;
}

const Conflict* TConflictForm::current() const
{
    const int row = ui->conflictList->currentRow();
    // Null when nothing is selected or the row lies outside m_conflicts.
    return row >= 0 && row < m_conflicts.size() ? &m_conflicts[row] : nullptr;
}

int TConflictForm::currentSlot() const
{
    const Conflict* c = current();
    return c ? c->slot : -1;
}

void TConflictForm::selectSlot(int slot)
{
    for (int row = 0; row < m_conflicts.size(); ++row)
        if (m_conflicts[row].slot == slot) {
            ui->conflictList->setCurrentCell(row, 0);
            return;
        }
}

void TConflictForm::refresh()
{
    // The selected slot is noted before the list is replaced, so the same card stays selected if
    // it is still in conflict.
    const int keep = currentSlot();
    m_conflicts = m_store->conflicts();
    QTableWidget* t = ui->conflictList;
    // Signals stay blocked through the rebuild and the final setCurrentCell, so showCurrent runs
    // once, explicitly, at the end.
    const QSignalBlocker quiet(t);
    t->clearContents();
    t->setRowCount(int(m_conflicts.size()));
    for (int row = 0; row < m_conflicts.size(); ++row) {
        const Conflict& k = m_conflicts[row];
        // A card deleted here is named by the server's version.
        const CardRecord mine = recordOf(k.mine);
        // A slot deleted here is all zero, so its number and name come from the server's version.
        const CardRecord& named = isEmptySlot(mine) ? recordOf(k.theirs) : mine;
        // Slots are shown one-based: slot 0 is listed as 1.
        const QString values[] = {QString::number(k.slot + 1), getText(named.cardNumber), getText(named.objectName),
                                  k.changedBy, russianDateTimeText(k.changedAt)};
        for (int c = 0; c < 5; ++c)
            t->setItem(row, c, cell(values[c]));
    }
    if (m_conflicts.isEmpty())
        ui->summaryLabel->setText(QStringLiteral("Расхождений с общей базой нет"));
    else
        ui->summaryLabel->setText(QStringLiteral("Карточки, изменённые и здесь, и в общей базе, и карточки, не "
                                                 "принятые общей базой: %1. Выберите карточку и решите, какую "
                                                 "версию оставить.")
                                      .arg(m_conflicts.size()));
    ui->summaryLabel->setAccessibleName(ui->summaryLabel->text());
    int row = 0;
    for (int r = 0; r < m_conflicts.size(); ++r)
        if (m_conflicts[r].slot == keep)
            row = r;
    if (!m_conflicts.isEmpty())
        t->setCurrentCell(row, 0);
    showCurrent();
}

void TConflictForm::showCurrent()
{
    const Conflict* k = current();
    m_differences.clear();
    if (!k) {
        ui->detailLabel->clear();
    } else if (k->kind == Conflict::Code) {
        ui->detailLabel->setText(k->text);
    } else {
        const CardRecord mine = recordOf(k->mine);
        // Mine counts as deleted when its record is an empty slot; theirs uses the conflict's own
        // flag.
        m_differences = compareCards(mine, isEmptySlot(mine), recordOf(k->theirs), k->theirsDeleted);
        QString text = QStringLiteral("Карточка изменена и на этом компьютере, и в общей базе (%1, %2).")
                           .arg(k->changedBy, russianDateTimeText(k->changedAt));
        // The conflict's own text, when set, replaces the default sentence.
        if (!k->text.isEmpty())
            text = k->text;
        ui->detailLabel->setText(text);
    }
    if (k && k->kind == Conflict::Code)
        m_differences = compareCards(recordOf(k->mine), false, recordOf(k->theirs), false);
    ui->detailLabel->setAccessibleName(ui->detailLabel->text());
    // Keeping mine is offered only for Changed; a Code conflict can give way or get a new code.
    ui->keepMineBtn->setEnabled(k && k->kind == Conflict::Changed);
    ui->takeTheirsBtn->setEnabled(k != nullptr);
    // For a code held by another card, the server's version is that card: this laptop's goes.
    ui->takeTheirsBtn->setToolTip(k && k->kind == Conflict::Code
                                      ? QStringLiteral("Убрать карточку с этого компьютера: код УО остаётся у "
                                                       "карточки общей базы")
                                      : QStringLiteral("Заменить карточку этого компьютера версией общей базы"));
    ui->changeCodeBtn->setVisible(k && k->kind == Conflict::Code);
    ui->changeCodeBtn->setEnabled(k && k->kind == Conflict::Code);
    // Each newly selected conflict starts with the secrets box cleared before its table is drawn.
    ui->showSecretsCheck->setChecked(false);
    showSecretsCheckClick();
}

void TConflictForm::showSecretsCheckClick()
{
    journal::showDifferences(ui->diffTable, m_differences, ui->showSecretsCheck->isChecked());
}

void TConflictForm::keepMineBtnClick()
{
    const Conflict* k = current();
    if (k && k->kind == Conflict::Changed)
        m_store->keepMine(k->slot);
}

void TConflictForm::takeTheirsBtnClick()
{
    if (const Conflict* k = current())
        m_store->takeTheirs(k->slot);
}

void TConflictForm::changeCodeBtnClick()
{
    const Conflict* k = current();
    if (!k || k->kind != Conflict::Code)
        return;
    // The slot is copied before the dialog closes; the change-code callback, when set, receives it
    // afterwards.
    const int slot = k->slot;
    accept();
    if (m_changeCode)
        m_changeCode(slot);
}

} // namespace k7t::company
