#include "journal/journal_form.h"

#include "journal/compare_form.h"
#include "journal/dialogs.h"
#include "journal/journal.h"
#include "journal/journal_model.h"
#include "main/messages.h"
#include "main/text1251.h"
#include "read_frm/read_frm.h"
#include "ui_journal_form.h"

#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QCoreApplication>
#include <QProgressDialog>
#include <algorithm>

namespace k7t::journal {

TJournalForm::TJournalForm(QWidget* parent, CardSet cards, TForm2* form2, const QString& journalPath)
    : QDialog(parent)
    , ui(new Ui::TJournalForm)
    , m_model(new JournalModel(this))
    , m_cards(std::move(cards))
    , m_form2(form2)
{
    ui->setupUi(this);
    // A read that failed later (a damaged page) is told once, after the call that met it.
    connect(m_model, &JournalModel::readFailed, this, [](const QString& reason) {
        showMessage(QStringLiteral("Журнал обменов прочитан не полностью: ") + reason, QStringLiteral("Внимание"));
    });
    QString error;
    if (!m_model->open(journalPath, &error))
        showMessage(QStringLiteral("Журнал обменов не открыт: ") + error, QStringLiteral("Внимание"));

    QTableView* grid = ui->journalGrid;
    grid->setModel(m_model);
    // Fixed row heights and column widths: the grid never measures a hundred thousand rows.
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
    grid->verticalHeader()->hide();
    // The object takes the room the others leave; a text cut short shows whole in its tip.
    const QString samples[kColumnCount] = {
        QStringLiteral("15.12.2026 14:33:18"), QStringLiteral("Прежние настройки"),
        damagedRowText(), QStringLiteral("31999"), QStringLiteral("К000000000"),
        QString(), QStringLiteral("K7TSIM01"), QStringLiteral("56.12"), QStringLiteral("FFFF")};
    const QStringList titles = columnTitles();
    for (int c = 0; c < kColumnCount; ++c)
        grid->setColumnWidth(c, std::max(grid->fontMetrics().horizontalAdvance(samples[c]),
                                         grid->fontMetrics().horizontalAdvance(titles[c])) + 20);
    grid->horizontalHeader()->setSectionResizeMode(ColObject, QHeaderView::Stretch);

    // The only-this-card filter needs a selected card with data.
    const int slot = m_cards.selectedSlot ? m_cards.selectedSlot() : -1;
    ui->cardOnlyCheck->setEnabled(m_cards.table && slot >= 0 && slot < m_cards.count &&
                                  !isEmptySlot(m_cards.table[slot]));

    connect(ui->searchEdit, &QLineEdit::textChanged, this, &TJournalForm::searchEditChange);
    connect(ui->cardOnlyCheck, &QCheckBox::toggled, this, &TJournalForm::cardOnlyCheckClick);
    connect(ui->openBtn, &QPushButton::clicked, this, &TJournalForm::openBtnClick);
    connect(ui->compareBtn, &QPushButton::clicked, this, &TJournalForm::compareBtnClick);
    connect(ui->csvBtn, &QPushButton::clicked, this, &TJournalForm::csvBtnClick);
    connect(ui->closeBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(grid, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        if (m_model->rowHasBlock(index.row()))
            openBtnClick();
    });
    connect(grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &TJournalForm::updateButtons);
    // The rows of a search or filter arrive once they are found; the first is selected.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        selectRow(0);
        updateButtons();
        updateCount();
    });

    // The search texts of every row are read in the search's own thread once the grid has
    // been painted, so the window opens at once and the first keystroke finds them sooner.
    grid->viewport()->installEventFilter(this);

    selectRow(0);
    updateButtons();
    updateCount();
}

TJournalForm::~TJournalForm()
{
    delete ui;
}

bool TJournalForm::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Paint && watched == ui->journalGrid->viewport()) {
        watched->removeEventFilter(this);
        m_model->startSearchIndex();
    }
    return QDialog::eventFilter(watched, event);
}

int TJournalForm::currentRow() const
{
    const QModelIndex current = ui->journalGrid->selectionModel()->currentIndex();
    return current.isValid() ? current.row() : -1;
}

void TJournalForm::selectRow(int row)
{
    const QModelIndex index = m_model->index(row, 0);
    if (index.isValid())
        ui->journalGrid->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                                      QItemSelectionModel::Rows);
}

void TJournalForm::updateButtons()
{
    const bool block = m_model->rowHasBlock(currentRow());
    ui->openBtn->setEnabled(block);
    ui->compareBtn->setEnabled(block);
    ui->csvBtn->setEnabled(m_model->rowCount() > 0);
}

void TJournalForm::updateCount()
{
    ui->countLabel->setText(QStringLiteral("Записей: %1").arg(m_model->rowCount()));
}

void TJournalForm::searchEditChange()
{
    m_model->setSearchText(ui->searchEdit->text());
}

void TJournalForm::cardOnlyCheckClick()
{
    const int slot = m_cards.selectedSlot ? m_cards.selectedSlot() : -1;
    if (ui->cardOnlyCheck->isChecked() && m_cards.table && slot >= 0 && slot < m_cards.count) {
        const CardRecord& card = m_cards.table[slot];
        m_model->setCardFilter(true, card.deviceCode.value(), getText(card.cardNumber));
    } else {
        m_model->setCardFilter(false);
    }
}

void TJournalForm::openBtnClick()
{
    const int row = currentRow();
    const QByteArray block = m_model->rowBlock(row);
    if (block.isEmpty())
        return;
    TForm2* form = m_form2;
    std::unique_ptr<TForm2> own;
    if (!form) {
        own = std::make_unique<TForm2>(this);
        form = own.get();
    }
    form->setCards(m_cards);
    form->showJournalBlock(reinterpret_cast<const uint8_t*>(block.constData()), m_model->cellText(row, ColVersion),
                           m_model->cellText(row, ColDate), m_model->cellText(row, ColKind));
    runDialog(*form);
}

void TJournalForm::compareBtnClick()
{
    const QByteArray block = m_model->rowBlock(currentRow());
    if (!block.isEmpty())
        compareBlockWithCard(this, reinterpret_cast<const uint8_t*>(block.constData()), m_cards);
}

void TJournalForm::csvBtnClick()
{
    const QString path = chooseSaveFile(this, QStringLiteral("Сохранить в CSV"), QStringLiteral("K7TJournal.csv"),
                                        QStringLiteral("Файлы CSV (*.csv)"));
    if (path.isEmpty())
        return;
    // A long export shows how far it is and can be stopped; a stopped one leaves no file.
    QProgressDialog progress(QStringLiteral("Сохранение в CSV..."), QStringLiteral("Отмена"), 0, 1000, this);
    progress.setWindowTitle(QStringLiteral("Сохранить в CSV"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(300);
    progress.setAutoReset(false);
    QString error;
    const bool written = m_model->exportCsv(path, &error, [&](qsizetype done, qsizetype total) {
        progress.setValue(total > 0 ? int(done * 1000 / total) : 1000);
        QCoreApplication::processEvents();
        return !progress.wasCanceled();
    });
    progress.close();
    if (!written && !error.isEmpty())
        showMessage(QStringLiteral("Файл не записан: ") + error, QStringLiteral("Ошибка"));
}

} // namespace k7t::journal
