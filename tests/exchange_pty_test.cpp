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

TEST(ExchangeOverPty, ProgramsAndReadsBack)
{
    test::InTempDir dir;
    DeviceModel model;
    ServedDevice device(model);
    const CardRecord card = test::fullCard(777);
    uint8_t image[kImageSize];
    uint16_t crc = 0;
    ASSERT_EQ(buildDeviceImage(&card, image, &crc), kImageSize);
    {
        FTDI_Controller programming;
        programming.setSerialNumber(QStringLiteral("K7TPTY01"));
        ASSERT_EQ(programming.open(image, kImageSize), 0);
        EXPECT_EQ(programming.runExchange(), 0);
    }
    EXPECT_EQ(model.block(), QByteArray(reinterpret_cast<const char*>(image), kImageSize));

    FTDI_ReadCtrl reading;
    reading.setSerialNumber(QStringLiteral("K7TPTY01"));
    ASSERT_EQ(reading.open(nullptr, 0), 0);
    EXPECT_EQ(reading.runExchange(), 0);
    EXPECT_EQ(reading.infoText, "2.10.0");
    ASSERT_EQ(reading.dataLength, kImageSize);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(reading.dataBuffer), kImageSize), model.block());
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
