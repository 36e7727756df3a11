#include "read_frm/read_frm.h"

#include "main/card_record.h"
#include "main/text1251.h"
#include "main/validators.h"
#include "read_frm/read_image.h"
#include "ui_read_frm.h"

#include <QGuiApplication>
#include <QScreen>

namespace k7t {
namespace {

// The window's designed client size; it only grows where its texts need more room.
constexpr int kDesignWidth = 786;
constexpr int kDesignHeight = 408;

// Selects the entry a selector code stands for. A code the list does not know leaves the
// selector without a selection and says which code the device holds.
void showSelector(QComboBox* combo, unsigned code)
{
    const int entry = selectorEntry(code, combo->count());
    combo->setCurrentIndex(entry);
    combo->setPlaceholderText(entry < 0 ? QStringLiteral("Неизвестный код: %1").arg(code) : QString());
}

} // namespace

TForm2::TForm2(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::TForm2)
{
    ui->setupUi(this);
    // Fixed border with a title but no title-bar buttons; the layout may only grow it.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // The groups are disabled so nothing can be changed, but their values must stay legible:
    // disabled texts keep the colours of enabled ones.
    QPalette pal = palette();
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, pal.color(QPalette::Active, role));
    setPalette(pal);
    ensurePolished();
    // Room for the usual time stamps, so the window keeps its size from one reading to the next.
    ui->Label17->setMinimumWidth(ui->Label17->fontMetrics().horizontalAdvance(QStringLiteral("28.12.26 23:59:59")));
    fitToContents();
    ui->PageControl1->setCurrentWidget(ui->TabSheet1);
    ui->Button1->setFocus();

    connect(ui->Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
    connect(ui->showSecretsCheck, &QCheckBox::toggled, this, &TForm2::showSecretsCheckClick);
}

TForm2::~TForm2()
{
    delete ui;
}

void TForm2::showReadImage(const uint8_t* image, const QString& version)
{
    fillFromImage(image);
    ui->versionEdit->setText(version.isEmpty() ? QStringLiteral("Н/Д") : version);
    ui->showSecretsCheck->setChecked(false);
    showSecretsCheckClick();
}

void TForm2::fillFromImage(const uint8_t* image)
{
    const CardRecord b = cardFromReadImage(image);

    showFromStart(ui->NCardEdit, readImageCardNumber(b));
    ui->Label17->setText(readImageTimeText(b));
    showFromStart(ui->CodeUoo, readImageDeviceCode(b));
    showFromStart(ui->ProgID1, progIdText(b.imageCrc));

    ui->batCheck->setChecked(b.modeFlags & ModeBatteryCheckOff);
    ui->powerCtrlOffCheck->setChecked(b.modeFlags & ModePowerCheckOff);
    ui->allowUpdateCheck->setChecked(b.modeFlags & ModeAllowUpdate);
    showSelector(ui->redIndicCombo, (b.modeFlags & ModeRedIndicGuard) ? 1 : 0);
    ui->allowParamsUpdate->setChecked(b.modeFlags & ModeAllowParamsUpdate);
    showSelector(ui->radioCombo, b.radioSupport);
    showSelector(ui->Cord1, b.loop1Type & 0x0F);

    showFromStart(ui->Pin1Edit, getText(b.pin1));
    showFromStart(ui->Pin2Edit, getText(b.pin2));
    showFromStart(ui->Ip1GsmEdit, getText(b.serverAddress1));
    showFromStart(ui->Ip2GsmEdit, getText(b.serverAddress2));
    showFromStart(ui->Port1GsmEdit, getText(b.serverPort1));
    showFromStart(ui->Port2GsmEdit, getText(b.serverPort2));
    showFromStart(ui->APN1Edit, getText(b.apn1));
    showFromStart(ui->APN2Edit, getText(b.apn2));
    showFromStart(ui->LoginGsm1Edit, getText(b.gsmLogin1));
    showFromStart(ui->LoginGsm2Edit, getText(b.gsmLogin2));
    showFromStart(ui->PassGsm1Edit, getText(b.gsmPassword1));
    showFromStart(ui->PassGsm2Edit, getText(b.gsmPassword2));

    showSelector(ui->RelayComboBox1, b.buzzerProfile);

    ui->sendSMS1Check->setChecked(b.smsFlags & SmsToNumber1);
    ui->sendSMS2Check->setChecked(b.smsFlags & SmsToNumber2);
    showFromStart(ui->smsNumber1Edit, getText(b.smsNumber1));
    showFromStart(ui->smsNumber2Edit, getText(b.smsNumber2));
    showFromStart(ui->smsObjNameEdit, getText(b.smsObjectName));
    ui->smsGuardModeCheck->setChecked(b.smsFlags & SmsGuardMode);
    ui->smsFireCheck->setChecked(b.smsFlags & SmsFire);
    ui->smsKtcCheck->setChecked(b.smsFlags & SmsKtc);
    ui->smsAlarmCheck->setChecked(b.smsFlags & SmsAlarm);
    ui->saveSMSCheck->setChecked(b.smsFlags & SmsSaveInPhone);

    showFromStart(ui->timePassEdit, QString::number(unsigned(b.entryDelay)));
}

void TForm2::Button1Click()
{
    accept();
}

void TForm2::showSecretsCheckClick()
{
    const auto mode = ui->showSecretsCheck->isChecked() ? QLineEdit::Normal : QLineEdit::Password;
    for (QLineEdit* e : {ui->Pin1Edit, ui->Pin2Edit, ui->PassGsm1Edit, ui->PassGsm2Edit})
        e->setEchoMode(mode);
}

void TForm2::fitToContents()
{
    setFixedSize(sizeHint().expandedTo(QSize(kDesignWidth, kDesignHeight)));
}

void TForm2::showEvent(QShowEvent* event)
{
    fitToContents();
    QDialog::showEvent(event);
    if (const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen())
        move(s->availableGeometry().center() - rect().center());
}

} // namespace k7t
