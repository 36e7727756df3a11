// Replies reach the exchanges whole: both drivers hand on what arrived only once the line has
// been quiet for a few character times, or once a burst has lasted the latency timer.
#include "link/cable_driver.h"
#include "link/cable_timing.h"
#include "link/serial_cable_driver.h"
#include "link/sim_cable_driver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace k7t;

namespace {

class SilentPeer : public SimPeer {
public:
    void onHostBytes(const QByteArray&, uint64_t, SimLine&) override {}
};

CableDeliveryConfig paced(uint32_t pieceMs, uint32_t delayMs = 5)
{
    CableDeliveryConfig delivery;
    delivery.pieceIntervalMs = pieceMs;
    delivery.answerDelayMinMs = delivery.answerDelayMaxMs = delayMs;
    return delivery;
}

// A simulated cable "G1" with nothing behind it, opened at 115200 baud, latency timer 100 ms.
struct OpenSimCable {
    explicit OpenSimCable(CableDeliveryConfig delivery) : driver(clock, delivery), scoped(driver)
    {
        driver.addCable("G1", peer);
        EXPECT_EQ(FT_OpenEx("G1", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
        EXPECT_EQ(FT_SetBaudRate(handle, 115200), FT_OK);
        EXPECT_EQ(FT_SetLatencyTimer(handle, 100), FT_OK);
    }
    ~OpenSimCable() { FT_Close(handle); }
    SimClock clock;
    SilentPeer peer;
    SimCableDriver driver;
    ScopedCableDriver scoped;
    FT_HANDLE handle = nullptr;
};

// Polls every millisecond of simulated time; returns the counts reported waiting, one per
// reply, reading each reply before the next poll, until total bytes came or 2 s passed.
std::vector<DWORD> repliesSeen(SimClock& clock, FT_HANDLE handle, int total)
{
    std::vector<DWORD> counts;
    int got = 0;
    for (int ms = 0; ms < 2000 && got < total; ++ms) {
        DWORD waiting = 0, tx = 0, events = 0;
        EXPECT_EQ(FT_GetStatus(handle, &waiting, &tx, &events), FT_OK);
        if (waiting > 0) {
            std::vector<uint8_t> buffer(waiting);
            DWORD read = 0;
            EXPECT_EQ(FT_Read(handle, buffer.data(), waiting, &read), FT_OK);
            EXPECT_EQ(read, waiting);
            counts.push_back(waiting);
            got += int(waiting);
        }
        clock.advance(1);
    }
    return counts;
}

} // namespace

TEST(Gathering, SimulatedCable)
{
    const QByteArray frame(35, char(0x3A));
    struct Case {
        const char* name;
        CableDeliveryConfig delivery;
        std::vector<std::pair<QByteArray, uint64_t>> chunks; // bytes, moment after the start
        std::vector<DWORD> replies;
    };
    CableDeliveryConfig instant;
    instant.instant = true;
    const Case cases[] = {
        {"a frame in pieces of 1 ms", paced(1), {{frame, 0}}, {35}},
        {"a frame in pieces of 16 ms", paced(16), {{frame, 0}}, {35}},
        {"a frame handed over byte by byte", paced(0), {{frame, 0}}, {35}},
        {"two chunks back to back are one reply", paced(1), {{"READY", 0}, {"NEXT", 0}}, {9}},
        {"a pause longer than the gap splits a frame", paced(1), {{frame.left(17), 0}, {frame.mid(17), 30}}, {17, 18}},
        {"instant chunks", instant, {{"READY", 0}, {"NEXT", 30}}, {5, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenSimCable cable(c.delivery);
        int total = 0;
        for (const auto& [bytes, atMs] : c.chunks) {
            cable.driver.sendToHost("G1", bytes, cable.clock.nowMs() + atMs);
            total += int(bytes.size());
        }
        EXPECT_EQ(repliesSeen(cable.clock, cable.handle, total), c.replies);
    }

    // A burst that never goes quiet is handed on once it has lasted the latency timer.
    OpenSimCable cable(paced(1));
    const int flood = 3456; // 300 ms on the wire
    cable.driver.sendToHost("G1", QByteArray(flood, 'x'), cable.clock.nowMs());
    const std::vector<DWORD> replies = repliesSeen(cable.clock, cable.handle, flood);
    ASSERT_GE(replies.size(), 3u);
    EXPECT_NEAR(double(replies[0]), 100 * 11.52, 20); // 100 ms of bytes at 11.52 bytes per ms
}

// The serial-port driver on a real pseudo-terminal; at 9600 baud the quiet gap is 25 ms, so
// bytes written a millisecond apart are one reply and a pause of 300 ms makes two.
TEST(Gathering, SerialPort)
{
    QTemporaryDir root;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const QString tty = QString::fromLocal8Bit(::ptsname(master));
    // a terminal as another program left it: line editing and echo on
    const int other = ::open(QFile::encodeName(tty).constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(other, &before), 0);
    before.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(::tcsetattr(other, TCSANOW, &before), 0);

    CableConnection* connection = nullptr;
    ASSERT_EQ(openSerialPort(tty, &connection), FT_OK);
    ASSERT_EQ(connection->setBaudRate(9600), FT_OK);
    ASSERT_EQ(connection->setLatencyTimer(100), FT_OK);
    auto writeSpaced = [master](const QByteArray& bytes, int gapMs) {
        for (char byte : bytes) {
            EXPECT_EQ(::write(master, &byte, 1), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        }
    };
    auto nextReply = [connection]() {
        QElapsedTimer timer;
        timer.start();
        DWORD waiting = 0;
        while (waiting == 0 && timer.elapsed() < 3000) {
            EXPECT_EQ(connection->bytesWaiting(&waiting), FT_OK);
            if (waiting == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        QByteArray bytes(int(waiting), '\0');
        DWORD got = 0;
        EXPECT_EQ(connection->read(reinterpret_cast<uint8_t*>(bytes.data()), waiting, &got), FT_OK);
        return bytes.left(int(got));
    };

    std::thread device([&] {
        writeSpaced("READY", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writeSpaced("AB", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writeSpaced("CD", 1);
    });
    EXPECT_EQ(nextReply(), "READY");
    EXPECT_EQ(nextReply(), "AB");
    EXPECT_EQ(nextReply(), "CD");
    device.join();

    // a flood that never goes quiet is handed on after the latency timer, long before it ends
    std::thread flood([&] { writeSpaced(QByteArray(100, 'x'), 5); });
    const QByteArray first = nextReply();
    EXPECT_GT(first.size(), 0);
    EXPECT_LT(first.size(), 100);
    flood.join();

    // closing leaves the terminal as it was found
    delete connection;
    termios after{};
    ASSERT_EQ(::tcgetattr(other, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    ::close(other);
    ::close(master);
}
