#include "ctrlForm/ctrlForm.h"

#include "link/checksums.h"
#include "main/service_log.h"
#include "main/window_geometry.h"
#include "prog/prog.h"
#include "ui_ctrlForm.h"

#include <QHeaderView>
#include <QTimer>

namespace k7t {
namespace {

constexpr int kDesignWidth = 821;
constexpr int kDesignHeight = 312;
constexpr int kCordsRows = 3;     // rows below the fixed row; loop 1 is shown in the first
constexpr int kCordsRowHeight = 17;
constexpr int kCordsColumnWidth = 170;
constexpr int kBuzzerBit = 0;
constexpr int kKtcLedBit = 1;
// Replies taken per 10 ms tick at most: the device's bursts are drained at once, and the
// window thread never stays long in one tick.
constexpr int kRepliesPerTick = 64;
const QString kNewCodeDescription = QStringLiteral("Получен новый код");

unsigned word16(const uint8_t* p)
{
    return unsigned(p[0]) | (unsigned(p[1]) << 8);
}

} // namespace

QString loopResistanceText(unsigned ohms)
{
    if (ohms >= 60000)
        return QStringLiteral(">60 КОм");
    return QString::number(ohms) + QStringLiteral(" Ом");
}

TForm4::TForm4(QWidget* parent, LinkClock& clock)
    : QDialog(parent)
    , ui(new Ui::TForm4)
    , link(std::make_unique<FTDI_MorvekCtrl>(clock))
    , m_clock(clock)
{
    ui->setupUi(this);
    // Fixed border, only the close button in the title bar.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);

    // The status panel is disabled so nothing in it can be edited, but its values stay legible.
    QPalette pal = ui->Panel3->palette();
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, pal.color(QPalette::Active, role));
    pal.setColor(QPalette::Disabled, QPalette::Base, pal.color(QPalette::Active, QPalette::Base));
    ui->Panel3->setPalette(pal);

    QTableWidget* grid = ui->cordsGrid;
    grid->setColumnCount(1);
    grid->setRowCount(kCordsRows);
    grid->setHorizontalHeaderLabels({QString()});
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->verticalHeader()->setMinimumSectionSize(kCordsRowHeight);
    grid->verticalHeader()->setDefaultSectionSize(kCordsRowHeight);
    grid->horizontalHeader()->setFixedHeight(kCordsRowHeight);
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->setColumnWidth(0, kCordsColumnWidth);
    for (int row = 0; row < kCordsRows; ++row)
        grid->setItem(row, 0, new QTableWidgetItem);
    const int frame = 2 * grid->frameWidth();
    grid->setFixedSize(kCordsColumnWidth + frame, kCordsRowHeight * (kCordsRows + 1) + frame);

    setUpServiceLog(ui->ismLog);
    setUpServiceLog(ui->gsmLog);
    ui->CheckBox1->setChecked(false);
    ui->PageControl5->setCurrentWidget(ui->TabSheet4);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(10);
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(500);
    keyTMTimer = new QTimer(this);
    keyTMTimer->setObjectName(QStringLiteral("keyTMTimer"));
    keyTMTimer->setInterval(500);

    connect(Timer1, &QTimer::timeout, this, &TForm4::Timer1Timer);
    connect(Timer2, &QTimer::timeout, this, &TForm4::Timer2Timer);
    connect(keyTMTimer, &QTimer::timeout, this, &TForm4::keyTMTimerTimer);
    connect(ui->zoomerBtn, &QToolButton::clicked, this, &TForm4::zoomerBtnClick);
    connect(ui->ktcLedBtn, &QToolButton::clicked, this, &TForm4::ktcLedBtnClick);
    connect(ui->sim1Btn, &QToolButton::clicked, this, &TForm4::sim1BtnClick);
    connect(ui->sim2Btn, &QToolButton::clicked, this, &TForm4::sim2BtnClick);
    connect(ui->Button1, &QPushButton::clicked, this, &TForm4::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TForm4::Button2Click);

    // 821 x 312, unless the installer's fonts need more room; centred on the screen.
    fixSizeAndCentre(this, QSize(kDesignWidth, kDesignHeight));
}

TForm4::~TForm4()
{
    // The link stops its thread and closes the cable before the window's controls go.
    link.reset();
    delete ui;
}

void TForm4::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    FormShow();
}

void TForm4::hideEvent(QHideEvent* event)
{
    FormClose();
    QDialog::hideEvent(event);
}

void TForm4::FormShow()
{
    ui->ismLog->clear();
    // Any cable: this window gives the link no serial number, so it opens the first one.
    if (!link->isRunning())
        link->start();
    Timer1->start();
    Timer2->start();
}

void TForm4::FormClose()
{
    link->stop();
    // Hidden, the window neither polls nor asks: its timers rest until the next show.
    Timer1->stop();
    Timer2->stop();
}

void TForm4::Timer2Timer()
{
    if (link->pendingCount() == 0 && link->isRunning())
        link->requestStatus();
}

void TForm4::Timer1Timer()
{
    pollReplies(*link, kRepliesPerTick,
                [this](int r, const t_ftdi_data& record, const QString& text) { takeReply(r, record, text); });
}

void TForm4::takeReply(int r, const t_ftdi_data& record, const QString& text)
{
    if (!text.isEmpty()) {
        if (r == service::kGsmLine) {
            if (ui->CheckBox1->isChecked())
                appendServiceLog(ui->gsmLog, m_clock.timeOfDay(), text);
        } else if (r != service::kTxRecord && r != service::kRxRecord) {
            appendServiceLog(ui->ismLog, m_clock.timeOfDay(), text);
        }
    }
    if (r == service::kStatus)
        showStatus(record);
    else if (r == service::kKeyCode)
        showKeyCode(record);
}

void TForm4::showStatus(const t_ftdi_data& record)
{
    const uint8_t* p = record.data;
    ui->cordsGrid->item(0, 0)->setText(QStringLiteral("Шлейф ") + QString::number(1) + QStringLiteral(": ")
                                       + loopResistanceText(word16(p + 3)));
    ui->powerCheck->setChecked(p[1] & 0x01);
    ui->batCheck->setChecked(p[1] & 0x02);
    ui->batPower->setText(QString::number(word16(p + 5)));
    ui->extPower->setText(QString::number(word16(p + 7)));
    if (p[1] & 0x80)
        link->requestKeyCode();
    const uint8_t b = link->outputBits.load();
    // While commands wait, the buttons stay as the installer set them.
    if (link->pendingCount() == 0) {
        ui->zoomerBtn->setChecked(b & (1u << kBuzzerBit));
        ui->ktcLedBtn->setChecked(b & (1u << kKtcLedBit));
    }
    ui->simNumEdit->setText(QString::number((b >> 7) + 1));
}

void TForm4::showKeyCode(const t_ftdi_data& record)
{
    keyTMTimer->start();
    setCodeHighlight(true);
    ui->keyTMEdit->setText(hexText(record.data, 4));
}

void TForm4::keyTMTimerTimer()
{
    keyTMTimer->stop();
    setCodeHighlight(false);
}

void TForm4::setCodeHighlight(bool on)
{
    // In every colour group: the status panel is disabled, and the window may be inactive.
    const auto paint = [](QWidget* w, QPalette::ColorRole role, Qt::GlobalColor colour) {
        QPalette palette = w->palette();
        palette.setColor(role, colour);
        w->setPalette(palette);
    };
    paint(ui->keyTMLabel, QPalette::WindowText, on ? Qt::red : Qt::black);
    paint(ui->keyTMEdit, QPalette::Base, on ? Qt::yellow : Qt::white);
    // Heard as well as seen: while highlighted the code is described as new.
    ui->keyTMEdit->setAccessibleDescription(on ? kNewCodeDescription : QString());
}

void TForm4::zoomerBtnClick()
{
    link->setOutput(kBuzzerBit, ui->zoomerBtn->isChecked());
}

void TForm4::ktcLedBtnClick()
{
    link->setOutput(kKtcLedBit, ui->ktcLedBtn->isChecked());
}

void TForm4::sim1BtnClick()
{
    // The device is woken again before the next packet. The wake-up is cleared first, so
    // that the link cannot take the SIM command between the two as if nothing had changed.
    link->awake = 0;
    link->selectSim(false);
    link->requestStatus();
}

void TForm4::sim2BtnClick()
{
    link->awake = 0;
    link->selectSim(true);
    link->requestStatus();
}

void TForm4::Button1Click()
{
    ui->ismLog->clear();
}

void TForm4::Button2Click()
{
    ui->gsmLog->clear();
}

} // namespace k7t
