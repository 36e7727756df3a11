#include "read_frm/read_frm.h"

#include "main/card_record.h"
#include "main/text1251.h"
#include "read_frm/read_image.h"
#include "ui_read_frm.h"

#include <QGuiApplication>
#include <QScreen>

namespace k7t {
namespace {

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
    setFixedSize(size().expandedTo(minimumSizeHint()));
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

    ui->NCardEdit->setText(readImageCardNumber(b));
    ui->Label17->setText(readImageTimeText(b));
    ui->CodeUoo->setText(readImageDeviceCode(b));
    ui->ProgID1->setText(progIdText(b.imageCrc));

    ui->batCheck->setChecked(b.modeFlags & ModeBatteryCheckOff);
    ui->powerCtrlOffCheck->setChecked(b.modeFlags & ModePowerCheckOff);
    ui->allowUpdateCheck->setChecked(b.modeFlags & ModeAllowUpdate);
    showSelector(ui->redIndicCombo, (b.modeFlags & ModeRedIndicGuard) ? 1 : 0);
    ui->allowParamsUpdate->setChecked(b.modeFlags & ModeAllowParamsUpdate);
    showSelector(ui->radioCombo, b.radioSupport);
    showSelector(ui->Cord1, b.loop1Type & 0x0F);

    ui->Pin1Edit->setText(getText(b.pin1));
    ui->Pin2Edit->setText(getText(b.pin2));
    ui->Ip1GsmEdit->setText(getText(b.serverAddress1));
    ui->Ip2GsmEdit->setText(getText(b.serverAddress2));
    ui->Port1GsmEdit->setText(getText(b.serverPort1));
    ui->Port2GsmEdit->setText(getText(b.serverPort2));
    ui->APN1Edit->setText(getText(b.apn1));
    ui->APN2Edit->setText(getText(b.apn2));
    ui->LoginGsm1Edit->setText(getText(b.gsmLogin1));
    ui->LoginGsm2Edit->setText(getText(b.gsmLogin2));
    ui->PassGsm1Edit->setText(getText(b.gsmPassword1));
    ui->PassGsm2Edit->setText(getText(b.gsmPassword2));

    showSelector(ui->RelayComboBox1, b.buzzerProfile);

    ui->sendSMS1Check->setChecked(b.smsFlags & SmsToNumber1);
    ui->sendSMS2Check->setChecked(b.smsFlags & SmsToNumber2);
    ui->smsNumber1Edit->setText(getText(b.smsNumber1));
    ui->smsNumber2Edit->setText(getText(b.smsNumber2));
    ui->smsObjNameEdit->setText(getText(b.smsObjectName));
    ui->smsGuardModeCheck->setChecked(b.smsFlags & SmsGuardMode);
    ui->smsFireCheck->setChecked(b.smsFlags & SmsFire);
    ui->smsKtcCheck->setChecked(b.smsFlags & SmsKtc);
    ui->smsAlarmCheck->setChecked(b.smsFlags & SmsAlarm);
    ui->saveSMSCheck->setChecked(b.smsFlags & SmsSaveInPhone);

    ui->timePassEdit->setText(QString::number(unsigned(b.entryDelay)));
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

void TForm2::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen())
        move(s->availableGeometry().center() - rect().center());
}

} // namespace k7t
