// The connection over the simulated cable: opening, reading replies and the exchange log.
#include "link/cable_driver.h"
#include "link/checksums.h"
#include "link/ftdi_controller.h"
#include "link/log_masking.h"
#include "link/sim_cable_driver.h"
#include "main/text1251.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace k7t;

namespace {

class SilentPeer : public SimPeer {
public:
    void onHostBytes(const QByteArray&, uint64_t, SimLine&) override {}
};

// Simulated cables that hand every chunk over whole at its moment.
struct Cables {
    explicit Cables(std::initializer_list<const char*> serials) : driver(clock, instantDelivery())
    {
        for (const char* serial : serials)
            driver.addCable(serial, peer);
    }
    test::InTempDir dir;
    SimClock clock;
    SimCableDriver driver;
    ScopedCableDriver scoped{driver};
    SilentPeer peer;

    static CableDeliveryConfig instantDelivery()
    {
        CableDeliveryConfig delivery;
        delivery.instant = true;
        return delivery;
    }

    QByteArray log() const { return test::readFile(dir.file(QStringLiteral("ProgLog.log"))); }
};

QByteArray replyText(const FTDI_Controller& c)
{
    return QByteArray(reinterpret_cast<const char*>(c.replyBuffer));
}

} // namespace

TEST(Connection, OpenResults)
{
    const uint8_t image[300] = {1, 2, 3};
    SimCableDriver::Faults badConfiguration;
    badConfiguration.failConfiguration = true;
    struct Case {
        const char* name;
        std::initializer_list<const char*> cables;
        const char* serial;
        bool listingFails;
        SimCableDriver::Faults faults;
        int result;
        const char* opened; // the cable left open, if any
    };
    const Case cases[] = {
        {"no cable", {}, "", false, {}, 2, nullptr},
        {"listing fails", {"A1"}, "", true, {}, 2, nullptr},
        {"first cable when none chosen", {"A1", "B2"}, "", false, {}, 0, "A1"},
        {"the chosen cable", {"A1", "B2"}, "B2", false, {}, 0, "B2"},
        {"chosen cable unplugged", {"A1"}, "B2", false, {}, 1, nullptr},
        {"configuration fails", {"A1"}, "A1", false, badConfiguration, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cables cables(c.cables);
        cables.driver.setListingFails(c.listingFails);
        for (const char* serial : c.cables)
            cables.driver.setFaults(serial, c.faults);
        FTDI_Controller connection(cables.clock);
        connection.setSerialNumber(QString::fromLatin1(c.serial));
        EXPECT_EQ(connection.open(image, 300), c.result);
        EXPECT_EQ(connection.handle != nullptr, c.opened != nullptr);
        EXPECT_EQ(connection.dataLength, c.result == 0 ? 300 : 0);
        if (c.opened) {
            EXPECT_TRUE(cables.driver.isOpen(c.opened));
            EXPECT_EQ(connection.dataBuffer[2], 3);
        }
        if (c.result == 1) { // the installer learns what went wrong with the cable
            EXPECT_FALSE(connection.openError().isEmpty());
            EXPECT_EQ(connection.runExchange(), 1);
        }
        for (const char* serial : c.cables) // a failed configuration closed the cable at once
            EXPECT_EQ(cables.driver.isOpen(serial), c.opened && QByteArray(serial) == c.opened);
    }
}

TEST(Connection, OpenTakesOnlyLengthsThatFit)
{
    Cables cables({"A1"});
    static uint8_t data[kLinkBufferSize + 1] = {9};
    for (int length : {0, -1, kLinkBufferSize, kLinkBufferSize + 1}) {
        FTDI_Controller connection(cables.clock);
        ASSERT_EQ(connection.open(data, length), 0);
        EXPECT_EQ(connection.dataLength, 0);
        EXPECT_EQ(connection.dataBuffer[0], 0);
    }
    FTDI_Controller connection(cables.clock);
    ASSERT_EQ(connection.open(data, kLinkBufferSize - 1), 0);
    EXPECT_EQ(connection.dataLength, kLinkBufferSize - 1);
}

TEST(Connection, ReadReply)
{
    Cables cables({"A1"});
    FTDI_Controller connection(cables.clock);
    ASSERT_EQ(connection.open(nullptr, 0), 0);
    int count = -1;

    // nothing waiting: an empty reply and no log line
    EXPECT_EQ(connection.readReply(100, &count), FT_OK);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(cables.log().isEmpty());

    // "READY" in one read: zero-terminated, logged as its bytes
    cables.driver.sendToHost("A1", "READY", cables.clock.nowMs());
    EXPECT_EQ(connection.readReply(100, &count), FT_OK);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(replyText(connection), "READY");
    EXPECT_TRUE(cables.log().endsWith(" > [RX] 52 45 41 44 59 \r\n"));

    // a reply split over two reads arrives in two parts
    cables.driver.sendToHost("A1", "REA", cables.clock.nowMs());
    cables.driver.sendToHost("A1", "DY", cables.clock.nowMs() + 30);
    EXPECT_EQ(connection.readReply(100, &count), FT_OK);
    EXPECT_EQ(replyText(connection), "REA");
    cables.clock.advance(30);
    EXPECT_EQ(connection.readReply(100, &count), FT_OK);
    EXPECT_EQ(replyText(connection), "DY");
    EXPECT_EQ(count, 2);

    // 100 bytes or more waiting (boot text): read and dropped, one RX line with their
    // number; the reply is empty, and the next read sees only what came after them
    cables.driver.sendToHost("A1", QByteArray(150, 'x'), cables.clock.nowMs());
    EXPECT_EQ(connection.readReply(100, &count), FT_OK);
    EXPECT_EQ(count, 150);
    EXPECT_EQ(connection.replyBuffer[0], 0);
    EXPECT_TRUE(cables.log().endsWith(" > [RX] " + toCp1251(QStringLiteral("150 байт пропущено")) + "\r\n"));
    cables.driver.sendToHost("A1", "READY", cables.clock.nowMs());
    EXPECT_EQ(connection.readReply(100, &count), FT_OK);
    EXPECT_EQ(replyText(connection), "READY");

    // a pulled cable fails; it never reads as "nothing waiting"
    cables.driver.pull("A1");
    EXPECT_NE(connection.readReply(100, &count), FT_OK);
}

TEST(Connection, LogLines)
{
    Cables cables({});
    {
        FTDI_Controller connection(cables.clock); // the simulated clock stands at 13:05:09
        connection.startTick = cables.clock.tickMs();
        cables.clock.advance(215);
        connection.logLine(QStringLiteral("WRITE"), true);
        const uint8_t ready[] = {'R', 'E', 'A', 'D', 'Y'};
        connection.logLine(hexText(ready, 5), false);
        connection.startTick += 1000; // a tick count behind the start prints as a negative number
        connection.logLine(QStringLiteral("Считывание"), true);
    }
    EXPECT_EQ(cables.log(), QByteArray("13:05:09(215) > [TX] WRITE\r\n"
                                       "13:05:09(215) > [RX] 52 45 41 44 59 \r\n"
                                       "13:05:09(-785) > [TX] ")
                                + toCp1251(QStringLiteral("Считывание")) + "\r\n");
}

TEST(Connection, LogIsEmptiedAndPrivate)
{
    Cables cables({});
    const QString path = cables.dir.file(QStringLiteral("ProgLog.log"));
    test::writeFile(path, "an older exchange\r\n");
    ::chmod(QFile::encodeName(path).constData(), 0644);
    FTDI_Controller connection(cables.clock);
    EXPECT_TRUE(connection.logReady());
    EXPECT_EQ(QFileInfo(path).size(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Only a plain file is taken as the log: whatever else stands in its place is refused with a
// reason, left as it is, and nothing it points to is touched.
TEST(Connection, LogRefusesWhatIsNoPlainFile)
{
    struct Case {
        const char* name;
        std::function<bool(const QString& log, const QString& other)> make; // false: cannot be made here
        const char* reason;
    };
    const Case cases[] = {
        {"a folder", [](const QString& log, const QString&) { return QDir().mkdir(log); },
         "на его месте папка"},
        {"a link to another file",
         [](const QString& log, const QString& other) {
             return ::symlink(QFile::encodeName(other).constData(), QFile::encodeName(log).constData()) == 0;
         },
         "на его месте символическая ссылка"},
        {"a link to nothing yet",
         [](const QString& log, const QString&) {
             return ::symlink("not-yet", QFile::encodeName(log).constData()) == 0;
         },
         "на его месте символическая ссылка"},
        {"a hard link to another file",
         [](const QString& log, const QString& other) {
             return ::link(QFile::encodeName(other).constData(), QFile::encodeName(log).constData()) == 0;
         },
         "это жёсткая ссылка на другой файл"},
        {"a FIFO", [](const QString& log, const QString&) { return ::mkfifo(QFile::encodeName(log).constData(), 0600) == 0; },
         "на его месте не обычный файл"},
        {"a device",
         [](const QString& log, const QString&) { // /dev/null's numbers; root only
             return ::mknod(QFile::encodeName(log).constData(), S_IFCHR | 0600, makedev(1, 3)) == 0;
         },
         "на его месте не обычный файл"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cables cables({"A1"});
        const QString log = cables.dir.file(QStringLiteral("ProgLog.log"));
        const QString other = cables.dir.file(QStringLiteral("other.txt"));
        test::writeFile(other, "keep me");
        ::chmod(QFile::encodeName(other).constData(), 0644);
        if (!c.make(log, other)) {
            EXPECT_EQ(std::string(c.name), "a device") << "only a device node may be beyond our rights";
            continue;
        }
        FTDI_Controller connection(cables.clock); // a FIFO without a reader must not block here
        EXPECT_FALSE(connection.logReady());
        EXPECT_EQ(connection.logError(), QString::fromUtf8(c.reason));
        connection.logLine(QStringLiteral("WRITE"), true); // harmless without a log
        EXPECT_EQ(test::readFile(other), "keep me");
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(other).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_FALSE(QFileInfo::exists(cables.dir.file(QStringLiteral("not-yet"))));
    }
}

TEST(LogMasking, SecretsByImageOffset)
{
    // two frames in one read: the second frame's data continue the image offsets
    QByteArray bytes = QByteArray::fromHex("3A02AABB5F3A01CCF9") + "Z";
    const QString text = maskedFrameText(reinterpret_cast<const uint8_t*>(bytes.constData()), int(bytes.size()), 21);
    // the check byte of a frame with a masked byte would tell that byte: masked too
    EXPECT_EQ(text, "3A 02 AA ** ** 3A 01 ** ** 5A ");
    for (int offset : {21, 32, 183, 224})
        EXPECT_FALSE(isSecretImageOffset(offset)) << offset;

    // wherever the frame starts in a read; bytes that can be placed in no frame are not shown
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* shown;
    };
    const Case cases[] = {
        {"junk before the frame", QByteArray::fromHex("FF013A02AABB5F"), "FF 01 3A 02 AA ** ** "},
        {"junk after the frame", QByteArray::fromHex("3A02AABB5FA55A"), "3A 02 AA ** ** A5 5A "},
        {"junk shaped like a frame, with a wrong check byte, does not shift the frame",
         QByteArray::fromHex("3A0141003A02AABB5F"), "3A 01 41 00 3A 02 AA ** ** "},
        {"a frame with a wrong check byte", QByteArray::fromHex("3A02AABB00"), "5 байт не показаны"},
        {"a frame cut short", QByteArray::fromHex("3A20AABBCCDD"), "6 байт не показаны"},
        {"the rest of a cut frame", QByteArray::fromHex("AABBCCDD00"), "5 байт не показаны"},
        {"a frame start after the frames", QByteArray::fromHex("3A02AABB5F3A"), "6 байт не показаны"},
    };
    for (const Case& c : cases) {
        const QString shown =
            maskedFrameText(reinterpret_cast<const uint8_t*>(c.bytes.constData()), int(c.bytes.size()), 21);
        EXPECT_EQ(shown, QString::fromUtf8(c.shown)) << c.name;
    }
    for (int offset : {22, 26, 27, 31, 184, 203, 204, 223})
        EXPECT_TRUE(isSecretImageOffset(offset)) << offset;

    // Past the 300-byte block no data byte is shown (a device may send its block again there).
    struct Past {
        int offset;
        QByteArray bytes;
        const char* shown;
    };
    const Past past[] = {
        {298, QByteArray::fromHex("3A031122335D"), "3A 03 11 22 ** ** "},
        {300, QByteArray::fromHex("3A031122335D3A00C6"), "3A 03 ** ** ** ** 3A 00 C6 "},
        {0, QByteArray::fromHex("3A0111B4"), "3A 01 11 B4 "}, // no masked byte: the check byte shows
    };
    for (const Past& p : past)
        EXPECT_EQ(maskedFrameText(reinterpret_cast<const uint8_t*>(p.bytes.constData()), int(p.bytes.size()), p.offset),
                  QString::fromUtf8(p.shown))
            << p.offset;
}
