#pragma once
// The hardware control window: the live state of the device on the cable (active SIM,
// supply, loop 1, the last code read), its buzzer and KTC indicator outputs, and the
// device's exchange and GSM logs. It owns one service link for the whole run.
#include "link/link_clock.h"
#include "main/service_log.h"

#include <QDialog>
#include <functional>
#include <memory>

class QTimer;

namespace Ui {
class TForm4;
}

namespace k7t {

class FTDI_MorvekCtrl;
struct t_ftdi_data;

class TForm4 : public QDialog {
    Q_OBJECT
public:
    // The clock drives the link and gives the time of day of the log lines (tests pass a
    // simulated one).
    explicit TForm4(QWidget* parent = nullptr, LinkClock& clock = systemClock());
    ~TForm4() override;

    // How the window learns the cable to open when it is shown: the main window chooses it
    // as for a programming. Without one the link opens the first attached cable.
    void setCableChooser(std::function<QString()> chooser);

    Ui::TForm4* ui = nullptr;
    std::unique_ptr<FTDI_MorvekCtrl> link;
    QTimer* Timer1 = nullptr;     // 10 ms: takes the link's replies
    QTimer* Timer2 = nullptr;     // 500 ms: asks for the status
    QTimer* keyTMTimer = nullptr; // 500 ms once: ends the highlight of a new code

public Q_SLOTS:
    void FormShow();
    void FormClose();
    void Timer1Timer();
    void Timer2Timer();
    void keyTMTimerTimer();
    void zoomerBtnClick();
    void ktcLedBtnClick();
    void sim1BtnClick();
    void sim2BtnClick();
    void Button1Click();
    void Button2Click();
    void CheckBox1Click();

    // Esc, the title bar's close button and the window manager: with the GSM log on, the
    // device is told to stop it first.
    void reject() override;
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Handles one reply taken from the link.
    void takeReply(int r, const t_ftdi_data& record, const QString& text);
    void showStatus(const t_ftdi_data& record);
    void showKeyCode(const t_ftdi_data& record);
    void setCodeHighlight(bool on);
    // Without a status reply for 2 s the values are cleared and shown disabled, so nothing
    // stale is read as live; the next status brings them back.
    void setStatusLive(bool live);

    LinkClock& m_clock;
    std::function<QString()> m_chooseCable;
    bool m_open = false; // shown and not closed (a minimised window stays open)
    bool m_statusLive = true;
    uint32_t m_statusAtMs = 0;
    LastReplyWait m_closing;
    QPalette m_livePalette;
};

// The loop text of a status reply: "N Ом", or ">60 КОм" from 60000 on.
QString loopResistanceText(unsigned ohms);

} // namespace k7t
