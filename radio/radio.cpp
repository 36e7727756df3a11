/*
 * Drives the radio devices window over one service link. The constructor lays out a fixed-size
 * grid of slots and wires the buttons. FormShow loads the card's stored table and starts the link
 * with a table read, and each button queues an exchange. A 10 ms timer feeds the link's replies to
 * takeReply, which logs them, refreshes the shown table and stores each table read through form1,
 * then sets the buttons by whether the link is idle. A write never changes the shown table itself:
 * its reply triggers a read, and only the read's reply fills the grid.
 */
#include "radio/radio.h"

#include "link/checksums.h"
#include "main/main.h"
#include "main/messages.h"
#include "main/service_log.h"
#include "main/window_geometry.h"
#include "prog/prog.h"
#include "ui_radio.h"

#include <QHeaderView>
#include <QHideEvent>
#include <QShowEvent>
#include <QTimer>
#include <cstring>

namespace k7t {
namespace {

constexpr int kDesignWidth = 838;
constexpr int kDesignHeight = 430;
constexpr int kRowHeight = 15;
// The designed widths of the number, code and type columns; the constructor widens a column only
// when its measured sample text plus padding needs more.
constexpr int kColumnWidths[3] = {25, 68, 207};
// The combo index of the entry detector; startLinkBtnClick sends index + 1 as the type, so item 7
// links as type 8, kEntryDetectorType.
constexpr int kEntryDetectorItem = 7; // "Входной СМК" in the type list
constexpr uint8_t kEntryDetectorType = 8;
const QString kAttention = QStringLiteral("Внимание");

} // namespace

TRadioForm::TRadioForm(TForm1* form1, QWidget* parent, LinkClock& clock)
    : QDialog(parent)
    , ui(new Ui::TRadioForm)
    , link(std::make_unique<FTDI_MorvekCtrl>(clock))
    , m_form1(form1)
    , m_clock(clock)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);

    QTableWidget* grid = ui->radioGrid;
    grid->setColumnCount(3);
    grid->setRowCount(kRadioSlots);
    grid->setHorizontalHeaderLabels({QStringLiteral("N"), QStringLiteral("Код"), QStringLiteral("Тип устройства")});
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->verticalHeader()->setMinimumSectionSize(kRowHeight);
    grid->verticalHeader()->setDefaultSectionSize(kRowHeight);
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->horizontalHeader()->setHighlightSections(false);
    grid->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    grid->horizontalHeader()->setFixedHeight(kRowHeight + 2);
    // The designed widths, unless the installer's font needs more for the longest texts.
    const QFontMetrics fm(grid->font());
    // Padding for the focus frame on both sides plus 4 pixels, added to each measured sample text.
    const int pad = 2 * grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 4;
    const int widths[3] = {
        std::max(kColumnWidths[0], fm.horizontalAdvance(QStringLiteral("32")) + pad),
        std::max(kColumnWidths[1], fm.horizontalAdvance(QStringLiteral("DD DD DD DD ")) + pad),
        std::max(kColumnWidths[2], fm.horizontalAdvance(QString::fromUtf8(RadioTypeNames[4])) + pad)};
    int total = 0;
    for (int c = 0; c < 3; ++c) {
        grid->setColumnWidth(c, widths[c]);
        total += widths[c];
    }
    for (int row = 0; row < kRadioSlots; ++row)
        for (int c = 0; c < 3; ++c)
            grid->setItem(row, c, new QTableWidgetItem);
    // The grid is sized exactly to its columns, header and rows plus both frame edges, so it never
    // scrolls; with the designed widths it is 300 pixels wide plus frame.
    const int frame = 2 * grid->frameWidth();
    grid->setFixedSize(total + frame, grid->horizontalHeader()->height() + kRowHeight * kRadioSlots + frame);
    grid->setCurrentCell(0, 0);
    // The operations column takes what its captions need; the log gets the rest.
    // Every type name shows whole in the list.
    ui->typeCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    int opsWidth = 0;
    for (QWidget* w : std::initializer_list<QWidget*>{ui->typeCombo, ui->startLinkBtn, ui->readTableBtn,
                                                      ui->delSensorBtn, ui->delAllBtn, ui->cancelBtn})
        opsWidth = std::max(opsWidth, w->sizeHint().width());
    // The group box is as wide as the widest size hint among its six controls, plus 36 pixels for
    // its own margins.
    ui->GroupBox3->setFixedWidth(opsWidth + 36);
    // The log keeps room for a line of text, even where the font needs a wider window.
    ui->GroupBox1->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("00:00:00 > Получена таблица устройств")) + 40);

    ui->typeCombo->setCurrentIndex(0);
    ui->hexLog->setChecked(false);
    setUpServiceLog(ui->log, true); // a narrow box: long messages wrap

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(10);
    connect(Timer1, &QTimer::timeout, this, &TRadioForm::Timer1Timer);
    connect(ui->Button1, &QPushButton::clicked, this, &TRadioForm::Button1Click);
    connect(ui->readTableBtn, &QPushButton::clicked, this, &TRadioForm::readTableBtnClick);
    connect(ui->delSensorBtn, &QPushButton::clicked, this, &TRadioForm::delSensorBtnClick);
    connect(ui->delAllBtn, &QPushButton::clicked, this, &TRadioForm::delAllBtnClick);
    connect(ui->startLinkBtn, &QPushButton::clicked, this, &TRadioForm::startLinkBtnClick);
    connect(ui->cancelBtn, &QPushButton::clicked, this, &TRadioForm::cancelBtnClick);

    fillRadioGrid();
    updateButtons();

    // Runs last, after every fixed and minimum width above has been set.
    fixSizeAndCentre(this, QSize(kDesignWidth, kDesignHeight));
}

TRadioForm::~TRadioForm()
{
    // The link is destroyed explicitly, before the generated ui is deleted.
    link.reset();
    delete ui;
}

void TRadioForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Restored after minimising: the window was never closed.
    if (!m_open)
        FormShow();
}

void TRadioForm::hideEvent(QHideEvent* event)
{
    // Only a hide that closes the window stops the link; a hide for minimising keeps it running.
    if (isClosingHide(this, event))
        FormClose();
    QDialog::hideEvent(event);
}

void TRadioForm::done(int result)
{
    QDialog::done(result);
    // FormClose returns at once when hideEvent has already closed the form, so calling it twice
    // does no harm.
    FormClose(); // also when closed while minimised
}

void TRadioForm::reject()
{
    // A second close request while waiting for the break-off is ignored.
    if (m_closing.active())
        return;
    if (m_open && link->isLinking()) {
        cancelBtnClick();
        // Timer1Timer calls QDialog::reject once m_closing reports it is over; takeReply tells
        // m_closing of every reply it takes.
        m_closing.begin(service::kLink, m_clock.peekMs());
        updateButtons();
        return; // closes once the device broke the linking off
    }
    QDialog::reject();
}

void TRadioForm::fillRadioGrid()
{
    QTableWidget* grid = ui->radioGrid;
    for (int i = 0; i < kRadioSlots; ++i) {
        const RadioSlot& s = table.slot[i];
        grid->item(i, 0)->setText(QString::number(i + kRadioFirstNumber));
        // A free slot shows no code; an occupied one shows its code in hex, formatted with a width
        // of 4.
        grid->item(i, 1)->setText(isFreeRadioSlot(s) ? QString() : hexText(s.code, 4));
        grid->item(i, 2)->setText(radioTypeName(s.type));
    }
}

int TRadioForm::selectedRow() const
{
    const QModelIndex current = ui->radioGrid->currentIndex();
    // A current cell on a row that is not selected counts as no selection, so every caller gets 0
    // and, after subtracting 1, a negative slot it rejects.
    if (!current.isValid() || !ui->radioGrid->selectionModel()->isRowSelected(current.row(), QModelIndex()))
        return 0;
    return current.row() + 1;
}

void TRadioForm::logRadio(const QString& text)
{
    appendServiceLog(ui->log, m_clock.timeOfDay(), text);
}

void TRadioForm::FormShow()
{
    m_open = true;
    ui->log->clear();
    // The last table known for this card shows at once.
    m_form1->getCardRadioTable(reinterpret_cast<uint8_t*>(&table), kRadioTableSize);
    fillRadioGrid();
    link->setDeviceCode(m_form1->currentDeviceCode());
    Timer1->start();
    updateButtons();
    // A link that is still running keeps its cable and serial; only a link that was stopped is set
    // up again and sent a table read.
    if (link->isRunning())
        return;
    m_form1->selectCable();
    link->setSerialNumber(m_form1->chosenSerial);
    link->start();
    readTableBtnClick();
}

void TRadioForm::FormClose()
{
    if (!m_open)
        return;
    m_open = false;
    m_closing.cancel();
    // The timer stops as well, so no replies are taken while the window is closed.
    link->stop();
    Timer1->stop();
}

void TRadioForm::readTableBtnClick()
{
    // Each operation drops whatever exchange is still queued before queuing its own.
    link->clearExchange();
    logRadio(QStringLiteral("Чтение таблицы радио-устройств..."));
    link->awake = 0; // the device is woken again first
    link->readDeviceTable();
}

void TRadioForm::delSensorBtnClick()
{
    const int s = selectedRow() - 1;
    if (s < 0 || s >= kRadioSlots)
        return;
    if (showMessage(QStringLiteral("Удалить устройство N ") + QString::number(s + kRadioFirstNumber) + QLatin1Char('?'),
                    kAttention, MsgButtons::YesNo) != MsgYes)
        return;
    link->clearExchange();
    ui->log->clear();
    logRadio(QStringLiteral("Удаление устройства..."));
    // The write sends a copy of the shown table with the chosen slot zeroed, so every other slot
    // is written back unchanged.
    m_work = table;
    m_work.slot[s] = RadioSlot{};
    // The shown table changes only when the device's table is read back.
    link->writeDeviceTable(reinterpret_cast<const uint8_t*>(&m_work), kRadioTableSize);
}

void TRadioForm::delAllBtnClick()
{
    if (showMessage(QStringLiteral("Удалить все устройства?"), kAttention, MsgButtons::YesNo) != MsgYes)
        return;
    link->clearExchange();
    ui->log->clear();
    logRadio(QStringLiteral("Удаление всех устройств..."));
    // The all-zero table m_noDevices is written as a whole, which clears every slot at once.
    link->writeDeviceTable(reinterpret_cast<const uint8_t*>(&m_noDevices), kRadioTableSize);
}

void TRadioForm::startLinkBtnClick()
{
    const int k = ui->typeCombo->currentIndex();
    // Only one entry detector may be in the table, so linking a second one is refused before
    // anything is sent.
    if (k == kEntryDetectorItem) {
        for (const RadioSlot& s : table.slot) {
            if (s.type == kEntryDetectorType) {
                showMessage(QStringLiteral("Можно установить только 1 входной СМК!"), kAttention);
                return;
            }
        }
    }
    const int s = selectedRow() - 1;
    // k is negative when the combo has no current item.
    if (s < 0 || s >= kRadioSlots || k < 0)
        return;
    link->clearExchange();
    ui->log->clear();
    logRadio(QStringLiteral("Начало привязки радио-устройства..."));
    // The slot index is 0-based and the type is the combo index + 1.
    link->linkDevice(1, s, k + 1);
}

void TRadioForm::cancelBtnClick()
{
    // linkDevice(0) is sent only while a linking is under way; the queue is cleared either way.
    if (link->isLinking())
        link->linkDevice(0);
    link->clearExchange();
}

void TRadioForm::Button1Click()
{
    ui->log->clear();
}

void TRadioForm::Timer1Timer()
{
    pollReplies(*link, service::kRepliesPerTick,
                [this](int r, const t_ftdi_data& record, const QString& text) { takeReply(r, record, text); });
    updateButtons();
    // While the window waits to close, the replies of this tick are taken first, so a break-off
    // reply can end the wait within the same tick.
    if (m_closing.over(m_clock.peekMs())) {
        QDialog::reject();
        return;
    }
    // The ticks inside a message box go on taking replies; their messages wait for it.
    if (m_inMessage)
        return;
    m_inMessage = true;
    // showMessage runs while ticks continue, so m_inMessage stops a nested tick from opening a
    // second box; messages added meanwhile are shown by this same loop, and those left when the
    // window is hidden are dropped.
    while (!m_messages.isEmpty() && isVisible())
        showMessage(m_messages.takeFirst(), kAttention);
    m_messages.clear();
    m_inMessage = false;
}

void TRadioForm::tellLater(const QString& text)
{
    // A device that repeats itself is told once per message box.
    if (!m_messages.contains(text))
        m_messages.append(text);
}

void TRadioForm::takeReply(int r, const t_ftdi_data& record, const QString& text)
{
    // GSM lines are never logged here, and raw transmit and receive records are logged only while
    // hexLog is checked.
    if (!text.isEmpty() && r != service::kGsmLine) {
        const bool raw = r == service::kTxRecord || r == service::kRxRecord;
        if (!raw || ui->hexLog->isChecked())
            logRadio(text);
    }
    m_closing.heard(r);
    switch (r) {
    case service::kWriteTable:
        // Show what the device now holds.
        link->readDeviceTable();
        break;
    case service::kReadTable:
        // A table reply must be the table plus 2 more bytes; only the table's bytes are copied,
        // and a reply of any other length leaves the shown and stored tables unchanged.
        if (record.length == kRadioTableSize + 2) {
            std::memcpy(&table, record.data, kRadioTableSize);
            fillRadioGrid();
            m_form1->putCardRadioTable(reinterpret_cast<const uint8_t*>(&table), kRadioTableSize);
        }
        break;
    case service::kLink: {
        const uint8_t* p = record.data;
        // The reply carries the slot index in byte 0 and the slot's data from byte 1; an all-zero
        // code in bytes 1 to 4, or an index past the last slot, changes nothing.
        const bool codeSet = (p[1] | p[2] | p[3] | p[4]) != 0;
        if (codeSet && p[0] < kRadioSlots) {
            std::memcpy(&table.slot[p[0]], p + 1, kRadioSlotSize);
            link->readDeviceTable();
        }
        break;
    }
    case service::kCodeMismatch:
        tellLater(QStringLiteral("Код подключенного УО не соответствует коду УО в текущей записи!"));
        break;
    case service::kFailure:
        // Only an error whose first data byte is 3 gives a message; other failures are only
        // logged.
        if (record.code == service::kError && record.data[0] == 3)
            tellLater(QStringLiteral("Устройство с таким кодом уже есть в таблице!"));
        break;
    default:
        break;
    }
}

void TRadioForm::updateButtons()
{
    // While closing waits for the break-off, nothing new is started.
    const bool idle = link->pendingCount() == 0 && !m_closing.active();
    const int row = selectedRow();
    const bool selected = row >= 1 && row <= kRadioSlots;
    const bool occupied = selected && !isFreeRadioSlot(table.slot[row - 1]);
    // "Отмена" is enabled only while an exchange is pending and no close is being waited for.
    ui->cancelBtn->setEnabled(!idle && !m_closing.active());
    ui->readTableBtn->setEnabled(idle);
    // Linking needs a selected free slot, deleting needs an occupied one, and deleting all needs
    // at least one occupied slot.
    ui->startLinkBtn->setEnabled(idle && selected && !occupied);
    ui->delSensorBtn->setEnabled(idle && occupied);
    ui->delAllBtn->setEnabled(idle && !isEmptyRadioTable(table));
}

} // namespace k7t
