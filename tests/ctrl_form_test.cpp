// The hardware control window against the simulated device in its service mode, in
// simulated time: live status, the code highlight, outputs and SIM, both logs.
#include "ctrlForm/ctrlForm.h"
#include "main/messages.h"
#include "main/service_log.h"
#include "prog/prog.h"
#include "tests/support/service_cable.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHideEvent>
#include <QShowEvent>
#include <QtTest/qtestspontaneevent.h>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>
#include <memory>

using namespace k7t;

void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

class CtrlForm : public ::testing::Test {
protected:
    explicit CtrlForm(bool attached = true) : cable(attached) {}
    ~CtrlForm() override { cable.release(); }

    // Shows the window as the main window does; its timers are then driven by the test.
    void open()
    {
        form = std::make_unique<TForm4>(nullptr, cable.clock);
        form->show();
        form->Timer1->stop();
        form->Timer2->stop();
    }
    // ms of simulated time, the window taking the replies every step.
    void pass(uint64_t ms, uint64_t step = 50)
    {
        for (uint64_t t = 0; t < ms; t += step) {
            cable.run(step);
            form->Timer1Timer();
        }
    }
    // One tick of the status timer and the exchange it starts.
    void statusRound()
    {
        form->Timer2Timer();
        pass(400);
    }

    template <class T> T* w(const char* name) const
    {
        T* p = form->findChild<T*>(QLatin1String(name));
        EXPECT_NE(p, nullptr) << name;
        return p;
    }
    QString text(const char* name) const { return w<QLineEdit>(name)->text(); }
    bool checked(const char* name) const { return w<QAbstractButton>(name)->isChecked(); }
    QString loopCell() const { return w<QTableWidget>("cordsGrid")->item(0, 0)->text(); }
    QStringList lines(const char* memo) const
    {
        const QString all = w<QPlainTextEdit>(memo)->toPlainText();
        return all.isEmpty() ? QStringList() : all.split(QLatin1Char('\n'));
    }
    // The log lines without their time of day.
    QStringList texts(const char* memo) const
    {
        QStringList out;
        for (const QString& line : lines(memo))
            out << line.mid(11);
        return out;
    }

    DeviceModel secondDevice; // on a second cable where a test adds one
    test::ServiceCable cable;
    MessageScript messages;
    std::unique_ptr<TForm4> form;
};

class CtrlFormNoCable : public CtrlForm {
protected:
    CtrlFormNoCable() : CtrlForm(false) {}
};

} // namespace

TEST_F(CtrlForm, StatusIsShownAsTheDeviceReportsIt)
{
    struct Case {
        uint16_t loop;
        uint8_t state;
        uint16_t battery, external;
        const char* loopText;
        bool power, battery_;
    };
    const Case cases[] = {
        {60000, 0x03, 0, 65535, "Шлейф 1: >60 КОм", true, true},
        {59999, 0x01, 1250, 1320, "Шлейф 1: 59999 Ом", true, false},
        {0, 0x02, 65535, 0, "Шлейф 1: 0 Ом", false, true},
        {65535, 0x00, 7, 8, "Шлейф 1: >60 КОм", false, false},
    };
    open();
    for (const Case& c : cases) {
        cable.device.service().setStatus({c.state, c.loop, c.battery, c.external});
        statusRound();
        EXPECT_EQ(loopCell(), QString::fromUtf8(c.loopText)) << c.loop;
        EXPECT_EQ(text("batPower"), QString::number(c.battery));
        EXPECT_EQ(text("extPower"), QString::number(c.external));
        EXPECT_EQ(checked("powerCheck"), c.power) << c.loop;
        EXPECT_EQ(checked("batCheck"), c.battery_) << c.loop;
    }
    // Status replies are not logged; nothing went wrong.
    EXPECT_EQ(lines("ismLog"), QStringList());
    EXPECT_TRUE(messages.shown().isEmpty());
}

TEST_F(CtrlForm, OutputButtonsFollowTheDeviceOnlyWhileNothingIsPending)
{
    open();
    cable.device.service().setOutputs(0x03);
    statusRound();
    EXPECT_TRUE(checked("zoomerBtn"));
    EXPECT_TRUE(checked("ktcLedBtn"));
    EXPECT_EQ(text("simNumEdit"), QStringLiteral("1"));

    cable.device.service().setOutputs(0x80);
    statusRound();
    EXPECT_FALSE(checked("zoomerBtn"));
    EXPECT_FALSE(checked("ktcLedBtn"));
    EXPECT_EQ(text("simNumEdit"), QStringLiteral("2"));

    // A status reply taken while the installer's command waits leaves the buttons alone.
    cable.device.addFault({DeviceFault::Silence, DeviceStep::Command, 13, 0});
    cable.device.service().setStatus({0x03, 1234, 1, 2});
    form->Timer2Timer();
    cable.run(1); // the request is on its way
    w<QToolButton>("zoomerBtn")->click();
    pass(100, 10);
    ASSERT_EQ(loopCell(), QStringLiteral("Шлейф 1: 1234 Ом"));
    EXPECT_EQ(form->link->pendingCount(), 1);
    EXPECT_TRUE(checked("zoomerBtn"));
    pass(300);
    EXPECT_EQ(texts("ismLog"), QStringList{QStringLiteral("Таймаут ожидания ответа, cmd = 13")});
}

TEST_F(CtrlForm, OutputButtonsSendTheAccumulatedBits)
{
    open();
    statusRound();
    const int before = cable.commands().size();
    w<QToolButton>("zoomerBtn")->click();
    pass(200);
    w<QToolButton>("ktcLedBtn")->click();
    pass(200);
    w<QToolButton>("zoomerBtn")->click();
    pass(200);
    EXPECT_EQ(cable.commands().mid(before), (QByteArrayList{"510D01A1", "510D039F", "510D02A0"}));
    EXPECT_EQ(cable.device.service().outputs(), 0x02);
    EXPECT_EQ(texts("ismLog"), (QStringList{QStringLiteral("Установлено значение выходов: 01 "),
                                            QStringLiteral("Установлено значение выходов: 03 "),
                                            QStringLiteral("Установлено значение выходов: 02 ")}));
}

TEST_F(CtrlForm, SimButtonsSwitchTheSimAndWakeTheDeviceAgain)
{
    open();
    statusRound();
    for (const bool sim2 : {true, false}) {
        const int wakes = cable.device.service().wakeCount();
        const int before = cable.commands().size();
        w<QToolButton>(sim2 ? "sim2Btn" : "sim1Btn")->click();
        pass(800);
        EXPECT_EQ(cable.device.service().wakeCount(), wakes + 1) << sim2;
        EXPECT_EQ(cable.commands().mid(before), (QByteArrayList{sim2 ? "510D8022" : "510D00A2", "510CA3"})) << sim2;
        EXPECT_EQ(cable.device.service().outputs(), sim2 ? 0x80 : 0x00);
        EXPECT_EQ(text("simNumEdit"), sim2 ? QStringLiteral("2") : QStringLiteral("1"));
        EXPECT_EQ(texts("ismLog").last(), sim2 ? QStringLiteral("Установлено значение выходов: 80 ")
                                               : QStringLiteral("Установлено значение выходов: 00 "));
    }
}

TEST_F(CtrlForm, AKeyReadIsFetchedAndHighlightedForOneTimerPeriod)
{
    open();
    statusRound();
    auto* label = w<QLabel>("keyTMLabel");
    auto* edit = w<QLineEdit>("keyTMEdit");
    cable.device.service().readKey(0x04030201);
    statusRound(); // state bit 7 set: the code is asked for
    pass(400);
    EXPECT_EQ(edit->text(), QStringLiteral("01 02 03 04 "));
    EXPECT_TRUE(form->keyTMTimer->isActive());
    EXPECT_EQ(form->keyTMTimer->interval(), 500);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_EQ(edit->palette().color(QPalette::Base), QColor(Qt::yellow));
    EXPECT_FALSE(edit->accessibleDescription().isEmpty());
    EXPECT_TRUE(texts("ismLog").contains(QStringLiteral("Получен код радиоустройства")));

    form->keyTMTimerTimer();
    EXPECT_FALSE(form->keyTMTimer->isActive());
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::black));
    EXPECT_EQ(edit->palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_TRUE(edit->accessibleDescription().isEmpty());
    EXPECT_EQ(edit->text(), QStringLiteral("01 02 03 04 ")); // the code stays
}

TEST_F(CtrlForm, GsmLinesShowOnlyWhileTheBoxIsChecked)
{
    open();
    statusRound();
    auto& service = cable.device.service();
    service.setGsmLineInterval(600000); // the device's own lines stay out of the way
    service.sendUnsolicited(ServiceMode::gsmLinePacket(false, "\r\nAT+CSQ\r\n"));
    pass(200);
    EXPECT_EQ(lines("gsmLog"), QStringList());
    EXPECT_EQ(lines("ismLog"), QStringList()); // never in the exchange log

    w<QCheckBox>("CheckBox1")->click();
    pass(200);
    service.sendUnsolicited(ServiceMode::gsmLinePacket(false, "\r\n+CSQ: 17,0\r\n"));
    pass(200);
    service.sendUnsolicited(ServiceMode::gsmLinePacket(true, " AT+CIPSEND=5\x01\x02xy \x1b"));
    pass(200);
    const QStringList gsm = texts("gsmLog");
    ASSERT_GE(gsm.size(), 2);
    EXPECT_EQ(gsm.mid(gsm.size() - 2), (QStringList{QStringLiteral("RX: +CSQ: 17,0"), QStringLiteral("TX: AT+CIPSEND=5  xy")}));
    EXPECT_EQ(texts("ismLog"), QStringList{QStringLiteral("Режим лога GSM включен")});

    w<QPushButton>("Button2")->click();
    EXPECT_EQ(lines("gsmLog"), QStringList());
}

// The box switches the device's GSM log: checked sends 209 with 1, unchecked with 0, and
// closing the window with the box checked sends 0 before the link stops.
TEST_F(CtrlForm, GsmBoxSwitchesTheDevicesGsmLog)
{
    const QByteArray on = "51D101DD";
    const QByteArray off = "51D100DE";
    open();
    statusRound();
    auto* box = w<QCheckBox>("CheckBox1");
    box->click();
    pass(200);
    EXPECT_EQ(cable.commands().last(), on);
    box->click();
    pass(200);
    EXPECT_EQ(cable.commands().last(), off);
    EXPECT_EQ(texts("ismLog"), (QStringList{QStringLiteral("Режим лога GSM включен"), QStringLiteral("Режим лога GSM выключен")}));

    box->click();
    pass(200);
    form->reject(); // Esc, the title bar's close button
    EXPECT_TRUE(form->isVisible()) << "waits for the device to take the command";
    pass(200);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(cable.commands().last(), off);
    EXPECT_FALSE(form->link->isRunning());

    // Shown again with the box still checked: the device's log is switched on again.
    form->show();
    pass(500);
    EXPECT_EQ(cable.commands().last(), on);
}

TEST_F(CtrlForm, ALineIsTheTimeOfDayAndTheText)
{
    EXPECT_EQ(serviceLogLine(QTime(13, 5, 9), QStringLiteral("Кабель FTDI не найден.")),
              QStringLiteral("13:05:09 > Кабель FTDI не найден."));
    EXPECT_EQ(serviceLogLine(QTime(0, 0, 0), QStringLiteral("a\nb\u2028c")), QStringLiteral("00:00:00 > a b c"));
}

TEST_F(CtrlForm, ShowingAgainClearsTheExchangeLogButNotTheGsmLog)
{
    open();
    statusRound();
    w<QCheckBox>("CheckBox1")->click();
    w<QToolButton>("zoomerBtn")->click();
    cable.device.service().setGsmLineInterval(600000);
    cable.device.service().sendUnsolicited(ServiceMode::gsmLinePacket(true, "ATE0"));
    pass(800);
    ASSERT_EQ(lines("ismLog").size(), 2); // GSM log on, outputs set
    const int gsmLines = int(lines("gsmLog").size());
    ASSERT_GE(gsmLines, 1);
    form->hide();
    EXPECT_FALSE(form->link->isRunning());
    EXPECT_FALSE(form->Timer1->isActive());
    pass(100);
    EXPECT_FALSE(cable.driver.isOpen(test::ServiceCable::kSerial));
    form->show();
    EXPECT_TRUE(form->link->isRunning());
    EXPECT_EQ(lines("ismLog"), QStringList());
    EXPECT_EQ(lines("gsmLog").size(), gsmLines);
}

TEST_F(CtrlFormNoCable, NoCableIsLoggedAboutEveryThreeSecondsWithOneRequestWaiting)
{
    open();
    form->Timer2Timer();
    for (int i = 0; i < 100; ++i) {
        cable.run(100);
        form->Timer1Timer();
        form->Timer2Timer();
    }
    const QStringList logged = texts("ismLog");
    // No cable: nothing is said of a device, which nobody could hear.
    const int noCable = int(logged.count(QStringLiteral("Кабель FTDI не найден.")));
    EXPECT_GE(noCable, 3);
    EXPECT_LE(noCable, 4);
    EXPECT_EQ(noCable, logged.size()) << logged.join('\n').toStdString();
    EXPECT_EQ(form->link->pendingCount(), 1);
    EXPECT_TRUE(messages.shown().isEmpty());
}

// A device that stops answering: within 3 s it is named in the log, once; after 2 s without
// a status reply the values are cleared and shown disabled; the next status brings them back.
TEST_F(CtrlForm, SilentDeviceIsNamedAndItsStatusIsNotShownAsLive)
{
    const QString silent = QStringLiteral("Устройство не отвечает. Проверьте кабель и режим программирования.");
    open();
    cable.device.service().readKey(0x04030201);
    statusRound();
    pass(400);
    ASSERT_EQ(text("batPower"), QStringLiteral("1250"));
    ASSERT_FALSE(text("keyTMEdit").isEmpty());

    cable.device.service().setWakeAnswer("BOOT");
    cable.device.addFault({DeviceFault::Silence, DeviceStep::Command, 12, 0});
    form->link->awake = 0; // as after a SIM change
    for (int i = 0; i < 40; ++i) { // 2 s
        cable.run(50);
        form->Timer1Timer();
        if (i % 10 == 0)
            form->Timer2Timer();
    }
    for (const char* edit : {"simNumEdit", "keyTMEdit", "batPower", "extPower"})
        EXPECT_TRUE(text(edit).isEmpty()) << edit;
    EXPECT_FALSE(checked("powerCheck"));
    EXPECT_FALSE(checked("batCheck"));
    EXPECT_TRUE(loopCell().isEmpty());
    EXPECT_FALSE(w<QTableWidget>("cordsGrid")->isEnabled());
    EXPECT_EQ(texts("ismLog").count(silent), 0);
    pass(1200);
    EXPECT_EQ(texts("ismLog").count(silent), 1);
    pass(5000);
    EXPECT_EQ(texts("ismLog").count(silent), 1) << "named once while it stays silent";

    cable.device.setConfig(DeviceConfig{});
    cable.device.service().setWakeAnswer("READY");
    statusRound();
    pass(400);
    EXPECT_EQ(text("batPower"), QStringLiteral("1250"));
    EXPECT_TRUE(checked("powerCheck"));
    EXPECT_FALSE(loopCell().isEmpty());
    EXPECT_TRUE(w<QTableWidget>("cordsGrid")->isEnabled());
}

// A cable pulled while the window is open is named at once and once, however long it stays
// out; no silent device is named without a cable; a cable plugged in is named and served.
TEST_F(CtrlForm, PulledCableIsNamedAtOnceAndAReplugIsServed)
{
    const QString pulled = QStringLiteral("Кабель FTDI отключён.");
    open();
    statusRound();
    ASSERT_EQ(text("batPower"), QStringLiteral("1250"));
    const int before = int(texts("ismLog").size());

    cable.driver.pull(test::ServiceCable::kSerial);
    form->Timer2Timer();
    pass(100, 10);
    ASSERT_EQ(texts("ismLog").mid(before), QStringList{pulled});
    for (int i = 0; i < 100; ++i) { // 10 s without a cable, a status asked every 500 ms
        pass(100);
        if (i % 5 == 0)
            form->Timer2Timer();
    }
    EXPECT_EQ(texts("ismLog").mid(before), QStringList{pulled});

    secondDevice.service().setStatus({0x00, 100, 7, 8});
    cable.driver.addCable("K7TSVC22", secondDevice);
    for (int i = 0; i < 40 && text("batPower") != QStringLiteral("7"); ++i) {
        pass(100);
        if (i % 5 == 0)
            form->Timer2Timer();
    }
    EXPECT_EQ(text("batPower"), QStringLiteral("7"));
    EXPECT_EQ(texts("ismLog").mid(before), (QStringList{pulled, QStringLiteral("Кабель FTDI подключён: K7TSVC22")}));
}

// The control window talks to the cable the installer chose, not the first one attached.
TEST_F(CtrlForm, UsesTheChosenCable)
{
    DeviceModel& other = secondDevice;
    other.service().setStatus({0x00, 100, 7, 8});
    cable.driver.addCable("K7TSVC22", other);
    int asked = 0;
    form = std::make_unique<TForm4>(nullptr, cable.clock);
    form->setCableChooser([&] {
        ++asked;
        return QStringLiteral("K7TSVC22");
    });
    form->show();
    form->Timer1->stop();
    form->Timer2->stop();
    statusRound();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(text("batPower"), QStringLiteral("7"));
    EXPECT_EQ(loopCell(), QStringLiteral("Шлейф 1: 100 Ом"));
    EXPECT_TRUE(cable.commands().isEmpty()) << "the first cable's device heard nothing";
    EXPECT_EQ(other.service().commandsReceived().size(), 1u);
}

// Minimising (or the desktop being shown) hides the window without closing it: the link
// goes on and nothing is cleared; restoring it changes nothing either.
TEST_F(CtrlForm, MinimisingKeepsTheLinkAndTheLog)
{
    open();
    w<QToolButton>("zoomerBtn")->click();
    pass(300);
    const QStringList logged = lines("ismLog");
    ASSERT_EQ(logged.size(), 1);

    form->setWindowState(Qt::WindowMinimized);
    QHideEvent hide;
    QSpontaneKeyEvent::setSpontaneous(&hide);
    QCoreApplication::sendEvent(form.get(), &hide);
    EXPECT_TRUE(form->link->isRunning());
    statusRound();
    EXPECT_EQ(text("batPower"), QStringLiteral("1250"));

    form->setWindowState(Qt::WindowNoState);
    QShowEvent show;
    QSpontaneKeyEvent::setSpontaneous(&show);
    QCoreApplication::sendEvent(form.get(), &show);
    EXPECT_EQ(lines("ismLog"), logged);
    EXPECT_TRUE(form->link->isRunning());
    EXPECT_TRUE(cable.driver.isOpen(test::ServiceCable::kSerial));

    // Closed while minimised, it is closed.
    form->setWindowState(Qt::WindowMinimized);
    form->reject();
    EXPECT_FALSE(form->link->isRunning());
}
