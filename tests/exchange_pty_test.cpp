// Both exchanges in real time over a pseudo-terminal, through the serial-port driver, against
// the simulated device published as a virtual cable.
#include "devsim/device_model.h"
#include "devsim/pty_runner.h"
#include "link/device_image.h"
#include "link/ftdi_controller.h"
#include "tests/support/served_device.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

using namespace k7t;

using test::ServedDevice;

namespace {

// The system clock with the exchanges' long fixed waits (200 ms after the attention word,
// 500 ms after "DEVICE" and "READ", slept in steps of 50 ms) cut to a fifth, so that many runs
// fit in a test; the 10 ms polls of the transfers, where replies arrive in pieces, are as
// they are.
class ShortWaitClock : public LinkClock {
public:
    uint32_t tickMs() override { return systemClock().tickMs(); }
    void sleepMs(uint32_t ms) override { systemClock().sleepMs(ms >= 50 ? ms / 5 : ms); }
    QTime timeOfDay() override { return systemClock().timeOfDay(); }
};

} // namespace

// Twenty programmings and readings in a row against a device whose bytes arrive as a real
// cable delivers them, in pieces every millisecond and every 16 ms: every run succeeds and the
// device holds exactly the card.
TEST(ExchangeOverPty, EveryRunSucceedsOnAPacedCable)
{
    test::InTempDir dir;
    ShortWaitClock clock;
    for (uint32_t pieceMs : {1u, 16u}) {
        SCOPED_TRACE(testing::Message() << "pieces every " << pieceMs << " ms");
        CableDeliveryConfig delivery;
        delivery.pieceIntervalMs = pieceMs;
        delivery.seed = pieceMs;
        DeviceModel model;
        ServedDevice device(model, delivery);
        for (int run = 0; run < 20; ++run) {
            SCOPED_TRACE(testing::Message() << "run " << run);
            model.setConfig([&] {
                DeviceConfig config;
                config.writeAnswer = run % 2 ? WriteAnswer::ReadyNext : WriteAnswer::Ready;
                return config;
            }());
            const CardRecord card = test::fullCard(100 + run);
            uint8_t image[kImageSize];
            uint16_t crc = 0;
            ASSERT_EQ(buildDeviceImage(&card, image, &crc), kImageSize);
            {
                FTDI_Controller programming(clock);
                programming.setSerialNumber(QString::fromLatin1(ServedDevice::kSerial));
                ASSERT_EQ(programming.open(image, kImageSize), 0);
                const int result = programming.runExchange();
                programming.close();
                ASSERT_EQ(result, 0) << test::readFile(dir.file(QStringLiteral("ProgLog.log"))).toStdString();
            }
            ASSERT_EQ(model.block(), QByteArray(reinterpret_cast<const char*>(image), kImageSize));

            FTDI_ReadCtrl reading(clock);
            reading.setSerialNumber(QString::fromLatin1(ServedDevice::kSerial));
            ASSERT_EQ(reading.open(nullptr, 0), 0);
            const int result = reading.runExchange();
            reading.close();
            ASSERT_EQ(result, 0) << test::readFile(dir.file(QStringLiteral("ProgLog.log"))).toStdString();
            EXPECT_EQ(reading.infoText, "2.10.0");
            ASSERT_EQ(reading.dataLength, kImageSize);
            ASSERT_EQ(QByteArray(reinterpret_cast<const char*>(reading.dataBuffer), kImageSize), model.block());
        }
    }
}

TEST(ExchangeOverPty, PulledCableIsACableFailure)
{
    test::InTempDir dir;
    DeviceConfig config;
    DeviceFaultSpec pull;
    ASSERT_TRUE(parseDeviceFault(QStringLiteral("pull=frame:3"), &pull));
    config.faults.push_back(pull);
    DeviceModel model(config);
    ServedDevice device(model);
    uint8_t image[kImageSize] = {};
    FTDI_Controller programming;
    programming.setSerialNumber(QStringLiteral("K7TPTY01"));
    ASSERT_EQ(programming.open(image, kImageSize), 0);
    EXPECT_EQ(programming.runExchange(), 1);
}
