/*
 * Builds the cable-choice dialog and the selectCable routine that uses it. selectCable lists
 * attached cables through the ftd2xx driver and keeps the caller's serial while that cable is
 * present. With exactly one cable it takes that cable without showing anything; with several it
 * fills the combo box, runs the dialog modally and reads back the chosen text.
 */
#include "ftiDialog/ftiDialog.h"

#include "link/ftd2xx.h"
#include "ui_ftiDialog.h"

#include <QGuiApplication>
#include <QScreen>
#include <cstring>

namespace k7t {

TftdiDialog::TftdiDialog(QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::TftdiDialog>())
{
    m_ui->setupUi(this);
    // A tool window without a close button in its title bar: only "OK" closes it.
    setWindowFlags(Qt::Dialog | Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(250, 153);
    m_ui->devCombo->setEditable(false);
    connect(m_ui->Button1, &QPushButton::clicked, this, &TftdiDialog::Button1Click);
}

TftdiDialog::~TftdiDialog() = default;

QLabel* TftdiDialog::Label1() const { return m_ui->Label1; }
QComboBox* TftdiDialog::devCombo() const { return m_ui->devCombo; }
QPushButton* TftdiDialog::Button1() const { return m_ui->Button1; }

int TftdiDialog::showModal()
{
    return exec();
}

void TftdiDialog::Button1Click()
{
    accept();
}

void TftdiDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Falls back to the primary screen when the window has none yet, then centres the frame on
    // that screen's usable area.
    if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void selectCable(QString& chosenSerial, TftdiDialog& dialog)
{
    DWORD count = 0;
    // On a driver failure or with no cables, chosenSerial is left as it was.
    if (FT_CreateDeviceInfoList(&count) != FT_OK || count == 0)
        return;
    FT_DEVICE_LIST_INFO_NODE list[10];
    std::memset(list, 0, sizeof list);
    DWORD filled = 10;
    if (FT_GetDeviceInfoList(list, &filled) != FT_OK || filled == 0)
        return;
    auto serialOf = [&](DWORD i) {
        // strnlen stops at the field's size, so a serial that fills the field without a
        // terminating zero is not read past.
        return QString::fromLatin1(list[i].SerialNumber, int(strnlen(list[i].SerialNumber, sizeof list[i].SerialNumber)));
    };
    // The choice stands while its cable stays attached; a cable swapped for another is
    // chosen again as the first time.
    for (DWORD i = 0; i < filled && !chosenSerial.isEmpty(); ++i)
        if (serialOf(i) == chosenSerial)
            return;
    // A lone cable replaces any earlier choice at once, with no dialog shown.
    if (filled == 1) {
        chosenSerial = serialOf(0);
        return;
    }
    QComboBox* combo = dialog.devCombo();
    combo->clear();
    for (DWORD i = 0; i < filled; ++i)
        combo->addItem(serialOf(i));
    combo->setCurrentIndex(0);
    dialog.showModal();
    // The only way to close the dialog is "OK", so the combo's current text is taken without
    // checking exec's result.
    chosenSerial = combo->currentText();
}

} // namespace k7t
