// The cable's latency timer: held at 1 ms while the program holds a cable, put back on close,
// and left alone where it cannot be changed; the simulated stock cable hands over at its timer.
#include "devsim/device_model.h"
#include "devsim/pty_runner.h"
#include "link/cable_driver.h"
#include "link/ftd2xx.h"
#include "link/latency_timer.h"
#include "link/virtual_cables.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace k7t;

TEST(CableLatencyTimer, LowersWhatItCanAndPutsItBack)
{
    QTemporaryDir dir;
    struct Case {
        const char* name;
        QByteArray before; // the attribute's contents; null: no attribute
        uint32_t inForce;  // what lower reports
        QByteArray held;   // the attribute while held
    };
    const Case cases[] = {
        {"stock", "16\n", 1, "1\n"},
        {"already low", "1\n", 1, "1\n"},
        {"set by udev", "4\n", 1, "1\n"},
        {"garbage", "fast\n", 0, "fast\n"},
        {"none", QByteArray(), 0, QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QLatin1String(c.name));
        if (!c.before.isNull())
            test::writeFile(path, c.before);
        CableLatencyTimer timer;
        // A file is no tty: the low-latency flag is refused, the attribute does the work.
        const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        EXPECT_EQ(timer.lower(fd, path, true), c.inForce);
        EXPECT_EQ(QFile::exists(path) ? test::readFile(path) : QByteArray(), c.held);
        timer.restore(fd);
        ::close(fd);
        EXPECT_EQ(QFile::exists(path) ? test::readFile(path) : QByteArray(), c.before) << "put back";
    }
}

// k7t-devsim's stock cable behind a pseudo-terminal, through the serial-port driver: the file
// beside the link stands for the cable's timer, as sysfs does for a cable on ftdi_sio.
TEST(CableLatencyTimer, VirtualStockCableIsHeldLowWhileOpen)
{
    QTemporaryDir runtime;
    const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    DeviceModel device;
    CableDeliveryConfig stock;
    stock.latencyTimerMs = 16;
    PtyRunner runner(device, stock);
    QString error;
    ASSERT_TRUE(runner.open(&error)) << qPrintable(error);
    ASSERT_TRUE(runner.publish(QStringLiteral("K7TLAT01"), &error)) << qPrintable(error);
    const QString timerPath = virtualCableLatencyPath(virtualCableFolder(), QStringLiteral("K7TLAT01"));
    EXPECT_EQ(readLatencyAttribute(timerPath), 16u);
    EXPECT_EQ(runner.delivery().config().pieceIntervalMs, 16u);
    std::thread serving([&] { runner.serve(); });

    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_OpenEx("K7TLAT01", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK) << qPrintable(lastCableError());
    EXPECT_EQ(readLatencyAttribute(timerPath), 1u) << "held low while open";
    DWORD written = 0;
    EXPECT_EQ(FT_Write(handle, "RJGV_S1N", 8, &written), FT_OK);
    DWORD waiting = 0;
    for (int i = 0; i < 100 && waiting < 5; ++i) {
        FT_WaitForInput(handle, 20);
        FT_GetStatus(handle, &waiting, nullptr, nullptr);
    }
    EXPECT_EQ(waiting, 5u) << "READY";
    FT_Close(handle);
    EXPECT_EQ(readLatencyAttribute(timerPath), 16u) << "put back on close";

    runner.requestStop();
    serving.join();
    EXPECT_EQ(runner.delivery().config().pieceIntervalMs, 1u) << "the device answered at the lowered timer";
    EXPECT_FALSE(QFile::exists(timerPath)) << "gone with the cable";
    qputenv("XDG_RUNTIME_DIR", previous);
}
