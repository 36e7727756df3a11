/*
 * Shows the exchange journal in a grid and acts on its rows. The grid shows either the local
 * JournalModel or, while the company box is on, a ServerJournalModel. cellText, rowBlock,
 * rowHasBlock and shownRows all ask whichever model the grid holds, and search and card filter go
 * to both models so switching keeps them. Buttons and the count label are refreshed after each
 * reset, page load, selection change and export. A row's block opens in a TForm2 or is compared
 * with a card through compareBlockWithCard.
 */
#include "journal/journal_form.h"

#include "company/server_journal_model.h"
#include "journal/compare_form.h"
#include "journal/dialogs.h"
#include "journal/journal.h"
#include "journal/journal_model.h"
#include "main/messages.h"
#include "main/text1251.h"
#include "read_frm/read_frm.h"
#include "ui_journal_form.h"

#include <QEvent>
#include <QScreen>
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
    // A journal that cannot be opened is reported, but the window still opens with an empty grid.
    if (!m_model->open(journalPath, &error))
        showMessage(QStringLiteral("Журнал обменов не открыт: ") + error, QStringLiteral("Внимание"));

    QTableView* grid = ui->journalGrid;
    grid->setModel(m_model);
    // Fixed row heights and column widths: the grid never measures a hundred thousand rows.
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
    grid->verticalHeader()->hide();
    setColumnWidths();

    // The only-this-card filter needs a selected card with data.
    const int slot = m_cards.selectedSlot ? m_cards.selectedSlot() : -1;
    // Checked only here; a card selected later does not enable the box.
    ui->cardOnlyCheck->setEnabled(m_cards.table && slot >= 0 && slot < m_cards.count &&
                                  !isEmptySlot(m_cards.table[slot]));

    connect(ui->searchEdit, &QLineEdit::textChanged, this, &TJournalForm::searchEditChange);
    connect(ui->cardOnlyCheck, &QCheckBox::toggled, this, &TJournalForm::cardOnlyCheckClick);
    connect(ui->openBtn, &QPushButton::clicked, this, &TJournalForm::openBtnClick);
    connect(ui->compareBtn, &QPushButton::clicked, this, &TJournalForm::compareBtnClick);
    connect(ui->csvBtn, &QPushButton::clicked, this, &TJournalForm::csvBtnClick);
    connect(ui->companyCheck, &QCheckBox::toggled, this, &TJournalForm::companyCheckClick);
    connect(ui->closeBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(grid, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        // A double-click opens only rows that carry a block, as the open button does.
        if (rowHasBlock(index.row()))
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

    // The first row, buttons and count are set here too, as the reset handler does after each
    // search or filter.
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
        // Removing the filter on the first paint starts the search index only once; the paint
        // itself goes on, since the base filter's result is returned.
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
    const QModelIndex index = ui->journalGrid->model()->index(row, 0);
    // A row past the end, as in an empty grid, gives an invalid index and leaves the selection as
    // it is.
    if (index.isValid())
        ui->journalGrid->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                                      QItemSelectionModel::Rows);
}

void TJournalForm::updateButtons()
{
    const bool block = rowHasBlock(currentRow());
    ui->openBtn->setEnabled(block);
    ui->compareBtn->setEnabled(block);
    // Export is off when no rows are shown and while a company export is still running.
    ui->csvBtn->setEnabled(shownRows() > 0 && !(companyModel() && companyModel()->exporting()));
}

void TJournalForm::updateCount()
{
    company::ServerJournalModel* server = companyModel();
    QString text = QStringLiteral("Записей: %1").arg(shownRows());
    // Company state takes precedence over the count while the company grid is shown. An error
    // replaces the count, an empty grid that is loading shows "Загрузка...", and more pages to
    // come add "и более".
    if (server && !server->error().isEmpty())
        text = server->error();
    else if (server && server->loading() && shownRows() == 0)
        text = QStringLiteral("Загрузка...");
    else if (server && server->more())
        text = QStringLiteral("Записей: %1 и более").arg(shownRows());
    ui->countLabel->setText(text);
    ui->countLabel->setAccessibleName(text);
}

void TJournalForm::searchEditChange()
{
    // Both models get the text, so switching grids keeps the search.
    if (m_server)
        m_server->setSearchText(ui->searchEdit->text());
    m_model->setSearchText(ui->searchEdit->text());
}

void TJournalForm::cardOnlyCheckClick()
{
    const int slot = m_cards.selectedSlot ? m_cards.selectedSlot() : -1;
    // The selected slot is read at click time; with no valid slot the filter is cleared even if
    // the box is checked.
    if (ui->cardOnlyCheck->isChecked() && m_cards.table && slot >= 0 && slot < m_cards.count) {
        const CardRecord& card = m_cards.table[slot];
        m_model->setCardFilter(true, card.deviceCode.value(), getText(card.cardNumber));
        if (m_server)
            m_server->setCardFilter(true, card.deviceCode.value(), getText(card.cardNumber));
    } else {
        m_model->setCardFilter(false);
        if (m_server)
            m_server->setCardFilter(false);
    }
}

void TJournalForm::openBtnClick()
{
    const int row = currentRow();
    const QByteArray block = rowBlock(row);
    if (block.isEmpty())
        return;
    // Without a given TForm2, a window is made for this one call and destroyed when the call
    // returns.
    TForm2* form = m_form2;
    std::unique_ptr<TForm2> own;
    if (!form) {
        own = std::make_unique<TForm2>(this);
        form = own.get();
    }
    form->setCards(m_cards);
    // The company store is passed only while it is started.
    form->setCompanyStore(m_company && m_company->started() ? m_company : nullptr);
    // block lives until this method returns, so the pointer into its bytes stays valid through
    // runDialog.
    form->showJournalBlock(reinterpret_cast<const uint8_t*>(block.constData()), cellText(row, ColVersion),
                           cellText(row, ColDate), cellText(row, ColKind));
    runDialog(*form);
}

void TJournalForm::compareBtnClick()
{
    const QByteArray block = rowBlock(currentRow());
    if (!block.isEmpty())
        compareBlockWithCard(this, reinterpret_cast<const uint8_t*>(block.constData()), m_cards);
}

void TJournalForm::csvBtnClick()
{
    const QString path = chooseSaveFile(this, QStringLiteral("Сохранить в CSV"), QStringLiteral("K7TJournal.csv"),
                                        QStringLiteral("Файлы CSV (*.csv)"));
    if (path.isEmpty())
        return;
    // The company export goes on as pages arrive. Its outcome comes through the exported signal
    // connected in companyCheckClick, and updateButtons keeps the button off meanwhile.
    if (company::ServerJournalModel* server = companyModel()) {
        // The company's rows come page by page: the file is written as they arrive.
        QString error;
        if (!server->exportCsv(path, &error))
            showMessage(QStringLiteral("Файл не записан: ") + error, QStringLiteral("Ошибка"));
        updateButtons();
        return;
    }
    // A long export shows how far it is and can be stopped; a stopped one leaves no file.
    QProgressDialog progress(QStringLiteral("Сохранение в CSV..."), QStringLiteral("Отмена"), 0, 1000, this);
    progress.setWindowTitle(QStringLiteral("Сохранить в CSV"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(300);
    // Without auto reset, reaching 1000 does not reset and hide the dialog before close.
    progress.setAutoReset(false);
    QString error;
    const bool written = m_model->exportCsv(path, &error, [&](qsizetype done, qsizetype total) {
        // Progress is scaled to 0..1000: 250 of 1000 rows gives 250, and a total of zero shows
        // 1000.
        progress.setValue(total > 0 ? int(done * 1000 / total) : 1000);
        // Processing events lets the dialog repaint and its cancel button be pressed; returning
        // false asks the export to stop.
        QCoreApplication::processEvents();
        return !progress.wasCanceled();
    });
    progress.close();
    // A failure without error text, such as a stopped export, shows no message.
    if (!written && !error.isEmpty())
        showMessage(QStringLiteral("Файл не записан: ") + error, QStringLiteral("Ошибка"));
    updateButtons();
}

void TJournalForm::setCompanyStore(company::CompanyStore* store)
{
    m_company = store;
    ui->companyCheck->setVisible(store && store->started());
}

company::ServerJournalModel* TJournalForm::companyModel() const
{
    // m_server is kept after the box is switched off, so it counts only while the grid shows it.
    return m_server && ui->journalGrid->model() == m_server ? m_server : nullptr;
}

void TJournalForm::companyCheckClick()
{
    const bool on = ui->companyCheck->isChecked() && m_company && m_company->started();
    // The company model is made once and kept. It gets the current search and card filter before
    // its first reload, and its signals are connected only here.
    if (on && !m_server) {
        m_server = new company::ServerJournalModel(m_company, this);
        m_server->setSearchText(ui->searchEdit->text());
        cardOnlyCheckClick();
        connect(m_server, &company::ServerJournalModel::pageLoaded, this, [this] {
            if (currentRow() < 0)
                selectRow(0);
            updateButtons();
            updateCount();
        });
        connect(m_server, &company::ServerJournalModel::exported, this, [this](bool ok, const QString& error, int) {
            if (!ok)
                showMessage(QStringLiteral("Файл не записан: ") + error, QStringLiteral("Ошибка"));
            updateButtons();
        });
        m_server->reload();
    }
    QTableView* grid = ui->journalGrid;
    // Computed before setModel, so the window widens only when switching to the company grid, not
    // when that grid is already shown.
    const bool widen = on && grid->model() != m_server;
    grid->setModel(on ? static_cast<QAbstractItemModel*>(m_server) : m_model);
    // setModel gives the grid a new selection model, so the row-change signal is connected again;
    // UniqueConnection prevents a second connection to the same one.
    connect(grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &TJournalForm::updateButtons,
            Qt::UniqueConnection);
    setColumnWidths();
    // The computer column takes room of its own, as far as the screen has it, so the object's
    // column keeps its width.
    if (widen && screen())
        resize(std::min(width() + grid->columnWidth(company::ColHost), screen()->availableGeometry().width()), height());
    selectRow(0);
    updateButtons();
    updateCount();
}

void TJournalForm::setColumnWidths()
{
    QTableView* grid = ui->journalGrid;
    // The object takes the room the others leave; a text cut short shows whole in its tip.
    const QString samples[kColumnCount + 1] = {
        QStringLiteral("15.12.2026 14:33:18"), QStringLiteral("Прежние настройки"),
        damagedRowText(), QStringLiteral("31999"), QStringLiteral("К000000000"),
        QString(), QStringLiteral("K7TSIM01"), QStringLiteral("56.12"), QStringLiteral("FFFF"),
        QStringLiteral("laptop-anna (anna)")};
    QStringList titles = columnTitles();
    titles << QStringLiteral("Компьютер");
    const int columns = grid->model()->columnCount();
    // Each width is the wider of its sample and title plus 20 pixels. The last sample and the
    // "Компьютер" title are used only when the model has more than kColumnCount columns.
    for (int c = 0; c < columns && c <= kColumnCount; ++c)
        grid->setColumnWidth(c, std::max(grid->fontMetrics().horizontalAdvance(samples[c]),
                                         grid->fontMetrics().horizontalAdvance(titles[c])) + 20);
    grid->horizontalHeader()->setSectionResizeMode(ColObject, QHeaderView::Stretch);
}

QString TJournalForm::cellText(int row, int column) const
{
    // Each of these helpers asks the model the grid shows, so row numbers match what is on screen.
    return companyModel() ? companyModel()->cellText(row, column) : m_model->cellText(row, column);
}

QByteArray TJournalForm::rowBlock(int row) const
{
    return companyModel() ? companyModel()->rowBlock(row) : m_model->rowBlock(row);
}

bool TJournalForm::rowHasBlock(int row) const
{
    return companyModel() ? companyModel()->rowHasBlock(row) : m_model->rowHasBlock(row);
}

int TJournalForm::shownRows() const
{
    return ui->journalGrid->model()->rowCount();
}

} // namespace k7t::journal
