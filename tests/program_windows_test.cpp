// The windows as the program makes them (ProgramWindows, as the program entry does): a
// callback that only a test's own way of making a window would set cannot pass here.
#include "ctrlForm/ctrlForm.h"
#include "devsim/device_model.h"
#include "ftiDialog/ftiDialog.h"
#include "link/cable_driver.h"
#include "link/sim_cable_driver.h"
#include "main/card_store.h"
#include "main/main.h"
#include "main/messages.h"
#include "main/program_windows.h"
#include "prog/prog.h"
#include "radio/radio.h"
#include "tests/support/test_support.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

using namespace k7t;

namespace {

template <typename Pred> bool waitUntil(Pred done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

} // namespace

TEST(ProgramWindows, WithTwoCablesEveryWindowUsesTheChosenOne)
{
    constexpr int kCode = 4711;
    test::InTempDir dir;
    {
        CardDatabase db;
        db.slot(0) = test::fullCard(kCode);
        db.save();
    }
    SimClock clock;
    SimCableDriver driver(clock);
    ScopedCableDriver scoped(driver);
    DeviceModel first;
    DeviceModel second;
    second.service().setDeviceCode(kCode);
    driver.addCable("K7TCAB01", first);
    driver.addCable("K7TCAB02", second);
    MessageScript messages;

    ProgramWindows windows(clock);
    ASSERT_FALSE(windows.startFailed());
    TForm1& form1 = *windows.form1;
    form1.show();
    form1.selectGridRow(1);

    // A programming: the installer picks the second cable when the dialog asks.
    TftdiDialog* dialog = windows.ftdiDialog.get();
    QTimer::singleShot(0, dialog, [dialog] {
        dialog->devCombo()->setCurrentIndex(1);
        dialog->Button1()->click();
    });
    form1.findChild<QAbstractButton*>(QStringLiteral("ProgBtn"))->click();
    ASSERT_TRUE(waitUntil([&] { return !form1.linkBusy(); }));
    EXPECT_EQ(form1.chosenSerial, QStringLiteral("K7TCAB02"));
    EXPECT_EQ(second.programmedCount(), 1);

    // Then both service windows, from their buttons: each wakes the device on that cable.
    struct Case {
        const char* button;
        QDialog* window;
        FTDI_MorvekCtrl* link;
    };
    for (const Case& c : {Case{"ctrlWinBtn", windows.form4.get(), windows.form4->link.get()},
                          Case{"radioBtn", windows.radioForm.get(), windows.radioForm->link.get()}}) {
        const int opened = driver.openCount("K7TCAB02");
        bool woke = false;
        QTimer::singleShot(0, c.window, [&] {
            woke = waitUntil([&] { return c.link->awake.load() == 1; });
            c.window->reject();
        });
        form1.findChild<QAbstractButton*>(QLatin1String(c.button))->click();
        EXPECT_TRUE(woke) << c.button;
        EXPECT_EQ(driver.openCount("K7TCAB02"), opened + 1) << c.button;
        EXPECT_EQ(driver.openCount("K7TCAB01"), 0) << c.button;
    }
    EXPECT_FALSE(messages.shown().isEmpty()); // the programming's report
}
