#pragma once
// The radio devices window: reads the table of radio devices from the device on the
// cable, shows it, links a new radio device into a free slot, deletes one or all, and
// keeps every table read for the current card in the main window's radio devices store.
// It owns one service link for the whole run.
#include "link/link_clock.h"
#include "main/radio_store.h"
#include "main/service_log.h"

#include <QDialog>
#include <QStringList>
#include <memory>

class QTimer;

namespace Ui {
class TRadioForm;
}

namespace k7t {

class FTDI_MorvekCtrl;
class TForm1;
struct t_ftdi_data;

class TRadioForm : public QDialog {
    Q_OBJECT
public:
    // form1 gives the current card, its stored table and the chosen cable; it must outlive
    // the window. The clock drives the link and gives the time of the log lines.
    explicit TRadioForm(TForm1* form1, QWidget* parent = nullptr, LinkClock& clock = systemClock());
    ~TRadioForm() override;

    Ui::TRadioForm* ui = nullptr;
    std::unique_ptr<FTDI_MorvekCtrl> link;
    QTimer* Timer1 = nullptr; // 10 ms: takes the link's replies and sets the buttons
    RadioTable table{};       // the table shown

    void fillRadioGrid();
    // The selected grid row (1..24), 0 when none is selected.
    int selectedRow() const;
    void logRadio(const QString& text);

public Q_SLOTS:
    void FormShow();
    void FormClose();
    void Timer1Timer();
    void Button1Click();
    void readTableBtnClick();
    void delSensorBtnClick();
    void delAllBtnClick();
    void startLinkBtnClick();
    void cancelBtnClick();

    // Esc, the title bar's close button and the window manager: a linking under way is
    // broken off on the device first, as "Отмена" does.
    void reject() override;
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void takeReply(int r, const t_ftdi_data& record, const QString& text);
    void updateButtons();
    // A message for the installer, shown after the tick that took its reply: the window
    // goes on taking replies while a message box is open.
    void tellLater(const QString& text);

    TForm1* m_form1;
    LinkClock& m_clock;
    const RadioTable m_noDevices{}; // written to delete all devices
    RadioTable m_work{};            // the table written to delete one device
    bool m_inMessage = false;
    QStringList m_messages;  // waiting to be shown
    bool m_open = false;     // shown and not closed (a minimised window stays open)
    LastReplyWait m_closing;
};

} // namespace k7t
