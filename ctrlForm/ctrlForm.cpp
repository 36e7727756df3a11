#include "ctrlForm/ctrlForm.h"

#include "link/checksums.h"
#include "main/service_log.h"
#include "main/window_geometry.h"
#include "prog/prog.h"
#include "ui_ctrlForm.h"

#include <QHeaderView>
#include <QHideEvent>
#include <QShowEvent>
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
// The status values are stale once no status reply came for this long.
constexpr uint32_t kStatusStaleMs = 2000;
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
    m_livePalette = pal;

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
    connect(ui->CheckBox1, &QCheckBox::clicked, this, &TForm4::CheckBox1Click);

    // 821 x 312, unless the installer's fonts need more room; centred on the screen.
    fixSizeAndCentre(this, QSize(kDesignWidth, kDesignHeight));
}

TForm4::~TForm4()
{
    // The link stops its thread and closes the cable before the window's controls go.
    link.reset();
    delete ui;
}

void TForm4::setCableChooser(std::function<QString()> chooser)
{
    m_chooseCable = std::move(chooser);
}

void TForm4::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Restored after minimising: the window was never closed.
    if (!m_open)
        FormShow();
}

void TForm4::hideEvent(QHideEvent* event)
{
    if (isClosingHide(this, event))
        FormClose();
    QDialog::hideEvent(event);
}

void TForm4::done(int result)
{
    QDialog::done(result);
    FormClose(); // also when closed while minimised
}

void TForm4::reject()
{
    if (m_closing.active())
        return;
    if (m_open && ui->CheckBox1->isChecked() && link->isRunning()) {
        link->setGsmLog(false);
        m_closing.begin(service::kGsmLogMode, m_clock.peekMs());
        return; // closes once the device took it
    }
    QDialog::reject();
}

void TForm4::FormShow()
{
    m_open = true;
    ui->ismLog->clear();
    if (!link->isRunning()) {
        link->setSerialNumber(m_chooseCable ? m_chooseCable() : QString());
        link->start();
        if (ui->CheckBox1->isChecked())
            link->setGsmLog(true);
    }
    m_statusAtMs = m_clock.peekMs();
    Timer1->start();
    Timer2->start();
}

void TForm4::FormClose()
{
    if (!m_open)
        return;
    m_open = false;
    m_closing.cancel();
    link->stop();
    // Hidden, the window neither polls nor asks: its timers rest until the next show.
    Timer1->stop();
    Timer2->stop();
}

void TForm4::CheckBox1Click()
{
    if (link->isRunning())
        link->setGsmLog(ui->CheckBox1->isChecked());
}

void TForm4::Timer2Timer()
{
    if (link->pendingCount() == 0 && link->isRunning())
        link->requestStatus();
}

void TForm4::Timer1Timer()
{
    pollReplies(*link, service::kRepliesPerTick,
                [this](int r, const t_ftdi_data& record, const QString& text) { takeReply(r, record, text); });
    const uint32_t now = m_clock.peekMs();
    if (m_statusLive && now - m_statusAtMs >= kStatusStaleMs)
        setStatusLive(false);
    if (m_closing.over(now))
        QDialog::reject();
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
    m_closing.heard(r);
    if (r == service::kStatus)
        showStatus(record);
    else if (r == service::kKeyCode)
        showKeyCode(record);
}

void TForm4::setStatusLive(bool live)
{
    m_statusLive = live;
    if (!live) {
        for (QLineEdit* edit : {ui->simNumEdit, ui->keyTMEdit, ui->batPower, ui->extPower})
            edit->clear();
        ui->powerCheck->setChecked(false);
        ui->batCheck->setChecked(false);
        for (int row = 0; row < ui->cordsGrid->rowCount(); ++row)
            ui->cordsGrid->item(row, 0)->setText(QString());
    }
    // The panel is always disabled; live, its values are drawn as if it were not.
    ui->Panel3->setPalette(live ? m_livePalette : QPalette());
    ui->cordsGrid->setEnabled(live);
}

void TForm4::showStatus(const t_ftdi_data& record)
{
    m_statusAtMs = m_clock.peekMs();
    if (!m_statusLive)
        setStatusLive(true);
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
