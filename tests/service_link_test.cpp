// The service link: its packets and texts by hand, then the link thread against the
// simulated device on the simulated cable, stepped in simulated time, and once over a real
// pseudo-terminal against the device served as k7t-devsim serves it.
#include "devsim/device_model.h"
#include "devsim/service_mode.h"
#include "link/cable_driver.h"
#include "link/checksums.h"
#include "link/sim_cable_driver.h"
#include "prog/prog.h"
#include "tests/support/served_device.h"
#include "tests/support/stepped_clock.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

// The PrintTo overload is wrapped in Qt's namespace macros so it sits in the same namespace as
// QString. Google Test calls PrintTo unqualified, so argument-dependent lookup finds it whether or
// not Qt is built inside a namespace of its own.
QT_BEGIN_NAMESPACE
// Texts show as texts in the failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

using namespace k7t;
using k7t::test::SteppedClock;

namespace {

// The serial number the fixture's simulated cable is registered under. The open counts, the open
// state and each CaseCable all refer to this one name.
const QByteArray kSerial = "K7TSVC01";
// The exact bytes the link writes to wake the device. RecordingPeer counts a write as a wake-up
// only when the whole write equals this array.
const QByteArray kWake = "HOXHD_KLUDY_B0S";

// Views the array's bytes as unsigned. The pointer stays valid only while the array lives and is
// not modified.
const uint8_t* u8(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }
// QByteArray::fromHex skips characters that are not hex digits, so an expected packet may be
// written with spaces between its groups of bytes.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// Takes the payload of a record as a byte array. The length is clamped to 0..4099, so a negative
// length yields an empty array; this matters for records filled with the 0x5A pattern before a
// parse fails.
QByteArray bytesOf(const t_ftdi_data& record)
{
    return QByteArray(reinterpret_cast<const char*>(record.data), std::clamp(int(record.length), 0, 4099));
}

// Builds a record by hand, the way the link thread would queue one.
t_ftdi_data recordOf(uint8_t code, const QByteArray& data)
{
    t_ftdi_data r;
    // Zeroing the whole record first leaves retries, timeoutMs and every byte behind the payload
    // at zero. The parse and poll checks compare against exactly this state.
    std::memset(&r, 0, sizeof r);
    r.code = code;
    r.length = int32_t(data.size());
    // The caller keeps the data within the record's data array; nothing here limits the copy.
    std::memcpy(r.data, data.constData(), size_t(data.size()));
    return r;
}

// Frames a command through the link's own buildPacket into a 4102-byte scratch buffer. It keeps
// only the n bytes buildPacket reports, so the expected hex covers start byte, code, payload and
// check byte, and nothing more.
QByteArray packetOf(FTDI_MorvekCtrl& link, const t_ftdi_data& command)
{
    std::vector<uint8_t> packet(4102);
    const int n = link.buildPacket(command, packet.data());
    return QByteArray(reinterpret_cast<const char*>(packet.data()), n);
}

// The commands waiting in the link's queue, as packets.
std::vector<QByteArray> queuedPackets(FTDI_MorvekCtrl& link)
{
    // Copies out the packets that would go on the line, in queue order, without disturbing the
    // queue.
    std::vector<QByteArray> packets;
    // The link's lock is held across the whole walk, so a running link thread cannot take or add a
    // command while the list is built.
    QMutexLocker locker(&link.lock);
    for (const t_ftdi_data& command : link.commandQueue)
        packets.push_back(packetOf(link, command));
    return packets;
}

// Appends a record under the link's lock as if the link thread had received it, so pollReply can
// be driven without any cable.
void putReply(FTDI_MorvekCtrl& link, const t_ftdi_data& record)
{
    QMutexLocker locker(&link.lock);
    link.replyQueue.push_back(record);
}

// Builds a QString from UTF-8, so the Cyrillic expected texts compare correctly.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// A link whose thread stays asleep: what the window thread's operations do, alone.
struct ParkedLink {
    // The destructor body runs before the members are torn down, so the clock is released before
    // the link, declared last and destroyed first, goes away.
    ~ParkedLink() { clock.release(); }
    SteppedClock clock;
    // Declared after the clock, so the link is constructed with a clock that already exists.
    FTDI_MorvekCtrl link{clock};
};

// --- Commands and their packets (no thread at work: the link is never started) ------------

TEST(ServiceCommands, QueueTheSpecifiedPackets)
{
    ParkedLink parked;
    FTDI_MorvekCtrl& link = parked.link;
    // The device code travels little-endian in the packets that carry it. A code of 1 becomes 01
    // 00 00 00 in the table-read packet.
    link.setDeviceCode(1);

    // The status request frames as 51 0C A3. The check byte makes the sum zero mod 256: 0x51 +
    // 0x0C = 0x5D, and 0x100 - 0x5D = 0xA3.
    link.requestStatus();
    // The output command carries the whole output byte. With 0x81 already set, setting bit 1 sends
    // 0x83: 51 0D 83, and 0x100 - (0x51 + 0x0D + 0x83 = 0xE1) gives 0x1F.
    link.outputBits = 0x81;
    link.setOutput(1, true); // every bit set earlier goes along
    // selectSim(false) clears bit 7 of the output bits, so 0x83 becomes 0x03. It is sent as
    // another output command, of which only the first three bytes are checked.
    link.selectSim(false);
    link.requestKeyCode();
    link.readDeviceTable();
    const std::vector<QByteArray> packets = queuedPackets(link);
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[0], hex("510CA3"));
    EXPECT_EQ(packets[1], hex("510D831F"));
    EXPECT_EQ(packets[2].mid(0, 3), hex("510D03"));
    EXPECT_EQ(link.outputBits, 0x03);
    EXPECT_EQ(packets[3], hex("5103AC"));
    // Code 0x11 carries the device code, so the table read is 51 11 01 00 00 00 and its check byte
    // 9D.
    EXPECT_EQ(packets[4], hex("51110100 00009D"));

    QMutexLocker locker(&link.lock);
    const auto& q = link.commandQueue;
    // Status requests and key-code requests get 3 retries with 200 ms each. Output commands get 0
    // retries. The table read gets 3 retries and 3000 ms, since a table reply takes longer.
    EXPECT_EQ(q[0].retries, 3);
    EXPECT_EQ(q[0].timeoutMs, 200u);
    EXPECT_EQ(q[1].retries, 0);
    EXPECT_EQ(q[1].timeoutMs, 200u);
    EXPECT_EQ(q[3].retries, 3);
    EXPECT_EQ(q[4].retries, 3);
    EXPECT_EQ(q[4].timeoutMs, 3000u);
}

TEST(ServiceCommands, TableWriteAndLinking)
{
    ParkedLink parked;
    FTDI_MorvekCtrl& link = parked.link;
    // The code 0x04030201 goes out as 01 02 03 04, the low byte first.
    link.setDeviceCode(0x04030201);
    const uint8_t zeros[120] = {};
    // A table write of 120 bytes gives a payload of 127 bytes: 4 bytes of code, 1 count byte, 120
    // table bytes and 2 CRC bytes. The count byte 0x7A is 122, the table plus its CRC.
    link.writeDeviceTable(zeros, 120);
    {
        QMutexLocker locker(&link.lock);
        ASSERT_EQ(link.commandQueue.size(), 1u);
        const t_ftdi_data& write = link.commandQueue.front();
        EXPECT_EQ(write.code, 16);
        EXPECT_EQ(write.length, 127);
        EXPECT_EQ(write.retries, 0);
        EXPECT_EQ(write.timeoutMs, 3000u);
        // The CRC of 120 zero bytes comes out as 0000 here.
        EXPECT_EQ(bytesOf(write), hex("01020304") + hex("7A") + QByteArray(120, '\0') + hex("0000"));
    }
    const uint8_t table[3] = {'1', '2', '3'};
    // The same layout for a short table: a count of 05 (3 + 2), then the bytes, then crc16 with
    // its low byte first.
    link.writeDeviceTable(table, 3);
    const uint16_t crc = crc16(table, 3);
    EXPECT_EQ(bytesOf(link.commandQueue.back()), hex("01020304") + hex("05") + "123" + char(crc & 0xFF) + char(crc >> 8));
    // 254 bytes plus the 2 CRC bytes would need a count of 256, which one byte cannot hold.
    // Nothing is queued, and the queue stays at two commands.
    link.writeDeviceTable(zeros, 254); // the count byte could not hold it
    EXPECT_EQ(link.commandQueue.size(), 2u);

    // A link command carries code, slot, type and the third argument as 01 02 03 04 01 05 03. It
    // marks the link as linking and waits up to 30000 ms for the result.
    link.linkDevice(1, 5, 3);
    EXPECT_TRUE(link.isLinking());
    EXPECT_EQ(bytesOf(link.commandQueue.back()), hex("01020304010503"));
    EXPECT_EQ(link.commandQueue.back().timeoutMs, 30000u);

    // linkDevice(0) does not queue anything. It sets urgentCommand, code 18 with zeroed arguments
    // and no timeout, which the link sends ahead of whatever waits.
    link.linkDevice(0);
    EXPECT_EQ(link.commandQueue.size(), 3u) << "the cancel packet goes around the queue";
    EXPECT_EQ(link.urgentCommand.code, 18);
    EXPECT_EQ(bytesOf(link.urgentCommand), hex("01020304000000"));
    EXPECT_EQ(link.urgentCommand.timeoutMs, 0u);

    // clearExchange empties the queue and ends the linking but leaves urgentCommand in place. A
    // cancel followed by a clear, as the window does it, still sends the cancel.
    link.clearExchange();
    EXPECT_EQ(link.pendingCount(), 0);
    EXPECT_FALSE(link.isLinking());
    EXPECT_EQ(link.urgentCommand.code, 18) << "clearing the exchange keeps the urgent command";
}

// --- Replies: what parsePacket takes, and what pollReply says ------------------------------

TEST(ServicePackets, ParseFramesEveryKindAndRejectsBadPackets)
{
    ParkedLink parked;
    FTDI_MorvekCtrl& link = parked.link;
    struct Case {
        const char* packet;
        bool accepted;
        int code;
        const char* data;
    };
    // A reply body gets the negSum8 check byte, so body plus check byte sums to zero mod 256.
    const auto packet = [](const QByteArray& body) {
        return body + char(negSum8(u8(body), int(body.size())));
    };
    // A table reply carries its count byte 0x7A (122), the 120 table bytes and two CRC bytes. The
    // parsed record drops the count byte and keeps the other 122 bytes.
    const QByteArray table = hex("7A") + QByteArray(120, '\x11') + hex("ABCD");
    // A GSM line reply holds a direction byte, a length byte, the line itself and a trailing 00.
    // Its parsed record keeps all of these from the direction byte on.
    const QByteArray gsm = hex("D201") + char(4) + "AT\r\n" + hex("00");
    // Every reply starts with AE, then the code, then the payload. The payload length each code
    // allows must be met exactly. AE FF 01 52 sums to 0x200, a valid check. The AF variant also
    // sums to 0x200, but its start byte is wrong.
    const std::vector<std::pair<QByteArray, Case>> cases = {
        {packet(hex("AE00")), {"", true, 0, ""}},
        {packet(hex("AE0312345678")), {"", true, 3, "12345678"}},
        {packet(hex("AE0C8103001027E204D204")), {"", true, 12, "8103001027E204D204"}},
        {packet(hex("AE0D")), {"", true, 13, ""}},
        {packet(hex("AE10")), {"", true, 16, ""}},
        {packet(hex("AE") + hex("11") + table), {"", true, 17, ""}},
        {packet(hex("AE12001234567805")), {"", true, 18, "001234567805"}},
        {packet(hex("AE1301020304")), {"", true, 19, "01020304"}},
        {packet(hex("AED1")), {"", true, 209, ""}},
        {packet(hex("AE") + gsm), {"", true, 210, "010441540D0A00"}},
        {packet(hex("AEE1")), {"", true, 225, ""}},
        {hex("AEFF0152"), {"", true, 255, "01"}},
        {hex("AFFF0151"), {"wrong start byte", false, 0, ""}},
        {hex("AEFF0153"), {"wrong check byte", false, 0, ""}},
        {packet(hex("AE77")), {"unknown kind", false, 0, ""}},
        {packet(hex("AE0C81")), {"status cut short", false, 0, ""}},
        {packet(hex("AE11FF0102")), {"table length promises more", false, 0, ""}},
        {packet(hex("AED2010A4142")), {"GSM line length promises more", false, 0, ""}},
        {packet(hex("AE0D00")), {"bytes behind the packet", false, 0, ""}},
        {hex("AE0D"), {"too short to check", false, 0, ""}},
    };
    for (const auto& [bytes, c] : cases) {
        SCOPED_TRACE(bytes.toHex(' ').toStdString() + " " + c.packet);
        t_ftdi_data reply;
        // The 0x5A fill lets the check below see that parsePacket zero-fills the record behind its
        // payload rather than leaving old bytes there.
        std::memset(&reply, 0x5A, sizeof reply);
        EXPECT_EQ(link.parsePacket(u8(bytes), int(bytes.size()), reply), c.accepted);
        if (!c.accepted)
            continue;
        EXPECT_EQ(reply.code, c.code);
        // For a table the record holds the table bytes and CRC without the leading count byte.
        if (c.code == 17) {
            EXPECT_EQ(bytesOf(reply), table.mid(1));
        } else {
            EXPECT_EQ(bytesOf(reply), hex(c.data));
        }
        EXPECT_EQ(reply.data[reply.length], 0) << "the record is zero-filled behind its payload";
    }
    // The first data byte of a status reply (0x81 in the status case above) becomes the link's
    // output bits as a side effect of parsing.
    EXPECT_EQ(link.outputBits, 0x81) << "a status reply sets the output bits";
    // linking is set by hand, so the check below shows that parsing a code-18 reply by itself ends
    // the linking.
    link.linking = true;
    const QByteArray result = packet(hex("AE12001234567805"));
    t_ftdi_data reply;
    link.parsePacket(u8(result), int(result.size()), reply);
    EXPECT_FALSE(link.isLinking()) << "a link result ends the linking";
}

TEST(ServicePackets, PollReplyTextsAndResults)
{
    ParkedLink parked;
    FTDI_MorvekCtrl& link = parked.link;
    // A table whose CRC matches, stored with its low byte first. pollReply accepts it with the
    // table text.
    const QByteArray goodTable = [] {
        QByteArray t(120, '\x07');
        const uint16_t crc = crc16(u8(t), 120);
        return t + char(crc & 0xFF) + char(crc >> 8);
    }();
    QByteArray badTable = goodTable;
    // Changing one table byte breaks the CRC. pollReply then reports 255 with the checksum text,
    // while the record still carries code 17.
    badTable[3] = 0;
    // The direction byte 00 gives "RX: ". The tab, the space and the trailing control byte around
    // the text are stripped from what is shown.
    QByteArray gsm = hex("00") + char(9) + "\t +CSQ:1\x01" + hex("0000");
    struct Case {
        t_ftdi_data record;
        int result;
        QString text;
    };
    // The text for an output reply shows the link's current output bits in hex, so 0x83 here
    // appears as "83 ".
    link.outputBits = 0x83;
    // In each case the result equals the record's code, except the bad table, which gives 255.
    // Status replies (12), unsolicited packets (0) and raw GSM-line records give an empty text.
    // Raw TX (250) and RX (251) records are shown with their byte count and bytes.
    const std::vector<Case> cases = {
        {recordOf(3, hex("01020304")), 3, s("Получен код радиоустройства")},
        {recordOf(12, hex("000000000000000000")), 12, QString()},
        {recordOf(13, {}), 13, s("Установлено значение выходов: 83 ")},
        {recordOf(16, {}), 16, s("Данные устройств записаны успешно")},
        {recordOf(17, goodTable), 17, s("Получена таблица устройств")},
        {recordOf(17, badTable), 255, s("Ошибка: неверная контрольная сумма таблицы")},
        {recordOf(18, hex("001234567805")), 18, s("Привязано новое радио-устройство N9 тип 5 код 12 34 56 78 ")},
        {recordOf(18, hex("170000000003")), 18, s("Процедура привязки прервана")},
        {recordOf(19, hex("A1B2C3D4")), 19, s("Получены данные устройства: код A1 B2 C3 D4 ")},
        {recordOf(210, hex("01") + char(6) + " AT\r\n " + hex("00")), 210, s("TX: AT")},
        {recordOf(210, gsm), 210, s("RX: +CSQ:1")},
        {recordOf(250, hex("510CA3")), 250, s("TX(3): 51 0C A3 ")},
        {recordOf(251, hex("AE0D45")), 251, s("RX(3): AE 0D 45 ")},
        {recordOf(251, hex("AED2000100")), 251, QString()},
        {recordOf(0, {}), 0, QString()},
        {recordOf(209, {}), 209, s("Режим лога GSM выключен")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        putReply(link, c.record);
        t_ftdi_data out;
        // The stale text shows that pollReply overwrites the text on every result, even with an
        // empty one.
        QString text = QStringLiteral("stale");
        EXPECT_EQ(link.pollReply(out, text), c.result);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(out.code, c.record.code);
        EXPECT_EQ(bytesOf(out), bytesOf(c.record));
    }

    // 209 tells the GSM log mode the last command asked for.
    {
        QMutexLocker locker(&link.lock);
        // The 209 reply carries no payload. Its text comes from data[0] of the command last sent:
        // here 1 means on, whereas the zeroed record earlier gave off.
        link.currentCommand.code = 209;
        link.currentCommand.data[0] = 1;
    }
    putReply(link, recordOf(209, {}));
    t_ftdi_data out;
    QString text;
    EXPECT_EQ(link.pollReply(out, text), 209);
    EXPECT_EQ(text, s("Режим лога GSM включен"));

    // A device error and a code mismatch drop everything queued, before the window acts.
    for (const auto& [record, expected] :
         {std::pair{recordOf(255, hex("07")), s("Ошибка: Код устройства уже есть в таблице")},
          std::pair{recordOf(255, hex("00")), s("Ошибка: Неверный заголовок, ошибка контрольной суммы, неверная "
                                                 "длина командного пакета")},
          std::pair{recordOf(225, {}), s("Ошибка: несоответствие кода УОО")}}) {
        // One command waits and linking is on when the error arrives, so the check can show that
        // both are dropped.
        link.requestStatus();
        link.linking = true;
        putReply(link, record);
        // A reply queued behind the error shows that the error drops the replies behind it as
        // well, and the next poll finds nothing (254).
        putReply(link, recordOf(13, {}));
        EXPECT_EQ(link.pollReply(out, text), record.code);
        EXPECT_EQ(text, expected);
        EXPECT_EQ(link.pendingCount(), 0);
        EXPECT_FALSE(link.isLinking());
        EXPECT_EQ(link.pollReply(out, text), 254) << "the replies behind it are dropped too";
    }
}

TEST(ServicePackets, LinkErrorTexts)
{
    ParkedLink parked;
    FTDI_MorvekCtrl& link = parked.link;
    // The record is preloaded with code 77 to show that link errors leave the caller's record
    // untouched.
    t_ftdi_data out = recordOf(77, hex("01"));
    QString text;
    // With nothing queued pollReply gives 254 and no text.
    EXPECT_EQ(link.pollReply(out, text), 254);

    struct Case {
        int error;
        bool pending;
        QString text;
    };
    // Every link error gives 255 and resets linkError to 0. The cable-not-found error (2) carries
    // a text only while a command waits, and error 4 gives no text at all.
    const std::vector<Case> cases = {
        {1, false, s("Драйвер FTDI не отвечает. Проверьте наличие драйвера и перезапустите программу.")},
        {2, true, s("Кабель FTDI не найден.")},
        {2, false, QString()},
        {3, false, s("Подключено более одного кабеля FTDI. Программирование возможно только через один "
                     "подключенный кабель")},
        {4, true, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Each case starts from an empty exchange, so only the cases marked pending have a command
        // waiting.
        link.clearExchange();
        if (c.pending)
            link.requestStatus();
        link.linkError = c.error;
        text = QStringLiteral("stale");
        EXPECT_EQ(link.pollReply(out, text), 255);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(link.linkError, 0);
        EXPECT_EQ(out.code, 77) << "a link error leaves the record alone";
    }

    {
        QMutexLocker locker(&link.lock);
        link.currentCommand.code = 12;
    }
    link.awake = 1;
    // Error 54 yields the timeout text naming the code of currentCommand.
    link.linkError = 54;
    EXPECT_EQ(link.pollReply(out, text), 255);
    EXPECT_EQ(text, s("Таймаут ожидания ответа, cmd = 12"));
    EXPECT_EQ(link.awake, 0) << "the device is woken again before the next packet";
}

// --- The link thread against the simulated device -------------------------------------------

// The device end of the cable: the simulated device, with every write of the host recorded
// with its moment.
class RecordingPeer : public SimPeer {
public:
    // Passes every call through to the simulated device and records each host write with the
    // simulated time it arrived.
    explicit RecordingPeer(DeviceModel& device) : m_device(device) {}
    void onHostBytes(const QByteArray& bytes, uint64_t nowMs, SimLine& line) override
    {
        {
            // The list is read from the test thread while writes are appended as the host sends,
            // so every access goes through m_lock.
            std::lock_guard<std::mutex> guard(m_lock);
            m_writes.push_back({bytes, nowMs});
        }
        m_device.onHostBytes(bytes, nowMs, line);
    }
    uint64_t nextTimeMs() const override { return m_device.nextTimeMs(); }
    void onTime(uint64_t nowMs, SimLine& line) override { m_device.onTime(nowMs, line); }

    struct Write {
        QByteArray bytes;
        uint64_t atMs;
    };
    // With an empty filter every write is returned; otherwise only writes whose bytes equal the
    // filter exactly.
    std::vector<Write> writes(const QByteArray& only = QByteArray()) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<Write> found;
        for (const Write& w : m_writes)
            if (only.isEmpty() || w.bytes == only)
                found.push_back(w);
        return found;
    }
    int wakeWords() const { return int(writes(kWake).size()); }
    // Writes other than the wake-up word.
    std::vector<Write> packets() const
    {
        std::vector<Write> found;
        for (const Write& w : writes())
            if (w.bytes != kWake)
                found.push_back(w);
        return found;
    }

private:
    DeviceModel& m_device;
    mutable std::mutex m_lock;
    std::vector<Write> m_writes;
};

// One result of pollReply, with its text, its record and the simulated time it was taken.
struct Polled {
    int result;
    QString text;
    t_ftdi_data record;
    uint64_t atMs;
};

class ServiceLinkTest : public ::testing::Test {
protected:
    // Members are built in declaration order: clock, device, peer, driver, scoped. Each one's
    // constructor argument therefore already exists. A ScopedCableDriver made later in a test
    // takes over from this one for its lifetime, as the no-cable and CaseCable tests rely on.
    ServiceLinkTest() : peer(device), driver(clock), scoped(driver)
    {
        driver.addCable(kSerial, peer);
        // The simulated device and the link are given the same code, so the code check passes
        // until a test changes one side.
        device.service().setDeviceCode(0x04030201);
        link = std::make_unique<FTDI_MorvekCtrl>(clock);
        link->setDeviceCode(0x04030201);
    }
    ~ServiceLinkTest() override
    {
        // The clock is released first, and the link is then destroyed while the driver, peer and
        // device it uses still exist.
        clock.release();
        link.reset();
    }

    // ASSERT in a void helper ends only the helper. A failed runFor still marks the test failed.
    void run(uint64_t ms) { ASSERT_TRUE(clock.runFor(ms)) << "the link thread stopped sleeping"; }

    // Lets the link serve in 10 ms steps, as the window's timer polls, collecting what
    // pollReply gives, until the wanted result came (0: never) or ms have passed.
    std::vector<Polled> poll(uint64_t ms, int until = -1)
    {
        // All results are taken after each step until pollReply answers 254, so several results
        // from one 10 ms step keep their order.
        std::vector<Polled> got;
        // The deadline is in simulated time, so a poll of 25000 ms takes 2500 steps, not 25 real
        // seconds.
        const uint64_t end = clock.nowMs() + ms;
        while (clock.nowMs() < end) {
            run(10);
            for (;;) {
                Polled p{0, {}, {}, clock.nowMs()};
                p.result = link->pollReply(p.record, p.text);
                if (p.result == 254)
                    break;
                got.push_back(p);
                if (p.result == until)
                    return got;
            }
        }
        return got;
    }
    // The pointer returned points into got and is valid only while that vector lives.
    static const Polled* find(const std::vector<Polled>& got, int result)
    {
        for (const Polled& p : got)
            if (p.result == result)
                return &p;
        return nullptr;
    }
    static std::vector<QString> texts(const std::vector<Polled>& got)
    {
        std::vector<QString> all;
        for (const Polled& p : got)
            all.push_back(p.text);
        return all;
    }

    SteppedClock clock;
    DeviceModel device;
    RecordingPeer peer;
    SimCableDriver driver;
    ScopedCableDriver scoped;
    std::unique_ptr<FTDI_MorvekCtrl> link;
};

TEST_F(ServiceLinkTest, IdleLinkTouchesNoCable)
{
    // An unstarted link opens nothing, however much time passes.
    run(1000);
    EXPECT_EQ(driver.openCount(kSerial), 0);
    // Starting opens the cable within 300 ms even with nothing queued, and stopping closes it
    // within 100 ms.
    link->start();
    run(300);
    EXPECT_TRUE(driver.isOpen(kSerial));
    link->stop();
    run(100);
    EXPECT_FALSE(driver.isOpen(kSerial));
}

TEST_F(ServiceLinkTest, NoCableReportsEveryThreeSecondsAndSendsNothing)
{
    // This empty driver takes over from the fixture's one for the test, so the link finds no cable
    // at all.
    SimCableDriver empty(clock);
    ScopedCableDriver none(empty);
    link->requestStatus();
    link->start(); // start clears the exchange: the request comes after
    link->requestStatus();
    const uint64_t begin = clock.nowMs();
    // The error comes first at once and then every 3000 ms: at about 0, 3000, 6000 and 9000 ms,
    // four times within 9500 ms, each within 120 ms of its mark.
    std::vector<Polled> got = poll(9500);
    // Without a cable no device is named as silent: nobody could have heard it.
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].result, 255);
        EXPECT_EQ(got[i].text, s("Кабель FTDI не найден."));
        EXPECT_NEAR(double(got[i].atMs - begin), 3000.0 * double(i), 120.0);
    }
    // The status request is never taken off the queue while there is no cable.
    EXPECT_EQ(link->pendingCount(), 1);

    // The error keeps coming after the clear, but with no command waiting it carries an empty
    // text, as in the link-error cases.
    link->clearExchange(); // nothing waits: the error is taken without a text
    got = poll(3000);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].result, 255);
    EXPECT_TRUE(got[0].text.isEmpty());
}

TEST_F(ServiceLinkTest, CableThatCannotBeOpenedOrConfigured)
{
    const QString driverText = s("Драйвер FTDI не отвечает. Проверьте наличие драйвера и перезапустите программу.");
    // The link is told to use a serial number no attached cable has. It reports the driver's text
    // and never opens the fixture's cable.
    link->setSerialNumber(QStringLiteral("NOSUCH01")); // another cable than the one attached
    link->start();
    std::vector<Polled> got = poll(3500);
    // The text comes at start and again about 3000 ms later, hence two results in 3500 ms.
    ASSERT_EQ(got.size(), 2u); // twice the driver's text; no silent device without an open cable
    EXPECT_EQ(got[0].text, driverText);
    EXPECT_EQ(driver.openCount(kSerial), 0);

    link->stop();
    run(200);
    link->setSerialNumber(QString());
    SimCableDriver::Faults faults;
    // The open succeeds but setting the cable up fails. That counts as one open, after which the
    // cable is closed and nothing is written.
    faults.failConfiguration = true;
    driver.setFaults(kSerial, faults);
    link->start();
    got = poll(500);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, driverText);
    EXPECT_EQ(driver.openCount(kSerial), 1);
    EXPECT_FALSE(driver.isOpen(kSerial)) << "a cable that cannot be set up is closed at once";
    EXPECT_TRUE(peer.writes().empty());
}

TEST_F(ServiceLinkTest, StatusRequestEndToEnd)
{
    // The status fields are 0x81, 59999, 1250 and 1320. They come back little-endian: 59999 =
    // 0xEA5F as 5F EA, 1250 = 0x04E2 as E2 04, and 1320 = 0x0528 as 28 05.
    device.service().setStatus({0x81, 59999, 1250, 1320});
    device.service().setOutputs(0x82);
    link->start();
    link->requestStatus();
    // The order is the TX record of the packet, then the RX record of the reply, then the parsed
    // status.
    const std::vector<Polled> got = poll(2000, 12);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0].result, 250);
    EXPECT_EQ(got[0].text, s("TX(3): 51 0C A3 "));
    EXPECT_EQ(got[1].result, 251);
    EXPECT_EQ(got[1].text.left(10), s("RX(12): AE"));
    const Polled& status = got.back();
    ASSERT_EQ(status.result, 12);
    EXPECT_TRUE(status.text.isEmpty());
    EXPECT_EQ(bytesOf(status.record), hex("820100") + hex("5FEAE2042805"))
        << "bit 7 of the state is the device's own: no key code waits";
    EXPECT_EQ(link->outputBits, 0x82);
    // A good reply leaves the link marked awake, so the next command needs no wake-up word.
    EXPECT_EQ(link->awake, 1);
    EXPECT_EQ(link->pendingCount(), 0);
    // Exactly one wake-up word and one packet went over the line.
    EXPECT_EQ(peer.wakeWords(), 1);
    ASSERT_EQ(peer.packets().size(), 1u);
    EXPECT_EQ(peer.packets()[0].bytes, hex("510CA3"));
}

// A window clears the wake-up (as after a SIM change) while the link is idle between two
// passes: the next packet still waits for the wake-up, and its reply is taken as a reply.
TEST_F(ServiceLinkTest, ClearedWakeUpComesBeforeTheNextPacket)
{
    link->start();
    link->requestStatus();
    ASSERT_FALSE(poll(1000, 12).empty());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Idle times of 30, 37, 44, 51 and 58 ms move the moment the wake-up is cleared to a
        // different place in the link's pass each round.
        poll(round * 7 + 30); // the link stops somewhere else in its idle pass each round
        const size_t before = peer.writes().size();
        // The wake-up is cleared from the window thread while the link is idle.
        link->awake = 0;
        // The output bits come from the last status reply. The output command is 51 0D 01 A1 when
        // bit 0 is set and 51 0D 00 A2 when cleared (0x100 - 0x5F and 0x100 - 0x5E).
        link->setOutput(0, round % 2 == 0);
        link->requestStatus();
        const std::vector<Polled> got = poll(1000);
        const std::vector<RecordingPeer::Write> writes = peer.writes();
        // Exactly three writes: the wake-up word first, then both queued packets in order.
        ASSERT_EQ(writes.size(), before + 3);
        EXPECT_EQ(writes[before].bytes, kWake);
        EXPECT_EQ(writes[before + 1].bytes, round % 2 == 0 ? hex("510D01A1") : hex("510D00A2"));
        EXPECT_EQ(writes[before + 2].bytes, hex("510CA3"));
        EXPECT_TRUE(find(got, 13)) << "the reply to the output command was taken";
        EXPECT_TRUE(find(got, 12));
        EXPECT_FALSE(find(got, 255)) << (find(got, 255) ? find(got, 255)->text.toStdString() : "");
        EXPECT_EQ(link->pendingCount(), 0);
    }
}

} // namespace

namespace {

// Parses a fault description for the simulated device, failing the test with the parser's message
// when it is not accepted.
DeviceFaultSpec faultOf(const char* text)
{
    DeviceFaultSpec fault;
    QString error;
    EXPECT_TRUE(parseDeviceFault(QString::fromLatin1(text), &fault, &error)) << error.toStdString();
    return fault;
}

// A device on a cable of its own, for one case of a table.
struct CaseCable {
    // The scoped driver takes over for the case, under the same kSerial, so the link opens this
    // case's device. A null fault leaves the device without one.
    CaseCable(SimClock& clock, const char* fault) : peer(device), driver(clock), scoped(driver)
    {
        driver.addCable(kSerial, peer);
        if (fault)
            device.addFault(faultOf(fault));
    }
    DeviceModel device;
    RecordingPeer peer;
    SimCableDriver driver;
    ScopedCableDriver scoped;
};

TEST_F(ServiceLinkTest, WakeUpAnswersOtherThanReadyAreRepeatedAndNothingIsSent)
{
    struct Case {
        const char* name;
        const char* fault;
        QByteArray answer;
    };
    // Each answer the device gives to the wake-up word here is something other than a bare or
    // trailing "READY". The link keeps repeating the word and never sends the queued packet.
    const Case cases[] = {
        {"silence after the wake-up word", "silence=wake", "READY"},
        {"ERROR", "error=wake", "READY"},
        {"READY behind other bytes", nullptr, "\rREADY"},
        {"an answer of 100 bytes", nullptr, QByteArray(95, '.') + "READY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaseCable cable(clock, c.fault);
        RecordingPeer& peer = cable.peer;
        cable.device.service().setWakeAnswer(c.answer);
        link->start();
        link->requestStatus();
        // 2900 ms stays below the 3000 ms after which a silent device is named, so no result at
        // all is expected.
        const std::vector<Polled> got = poll(2900);
        for (const Polled& p : got)
            ADD_FAILURE() << "unexpected result " << p.result << " " << p.text.toStdString();
        // At least six wake-up words in 2900 ms.
        EXPECT_GE(peer.wakeWords(), 6);
        EXPECT_TRUE(peer.packets().empty());
        EXPECT_EQ(link->awake, 0);
        EXPECT_EQ(link->pendingCount(), 1);
        // The link is stopped and given time to close the cable before the loop's CaseCable and
        // its driver are destroyed.
        link->stop();
        run(300);
    }
}

// A device may go on talking in the burst of its "READY" (boot text, a status of its own):
// it is awake, and what follows the word is dropped, never taken for a reception.
TEST_F(ServiceLinkTest, ReadyWithBytesBehindItWakesTheDevice)
{
    struct Case {
        const char* name;
        const char* fault;
        QByteArray answer;
    };
    // Each answer starts with "READY" followed by more bytes: noise, a whole status packet or 300
    // bytes of text. All of it after the word is dropped.
    const Case cases[] = {
        {"a carriage return", nullptr, "READY\r"},
        {"noise", "garbage=wake", "READY"},
        {"a status of its own", nullptr, "READY" + ServiceMode::replyPacket(12, hex("000300FFFF00000000"))},
        {"boot text longer than the answer's buffer", nullptr, "READY" + QByteArray(300, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaseCable cable(clock, c.fault);
        cable.device.service().setWakeAnswer(c.answer);
        link->start();
        link->requestStatus();
        const std::vector<Polled> got = poll(1000, 12);
        // Only the three results of the queued status come; the status inside the answer is never
        // seen.
        ASSERT_EQ(got.size(), 3u) << "TX, RX and the status, nothing of the answer's tail";
        EXPECT_EQ(got[0].result, 250);
        EXPECT_EQ(got[1].text.left(10), s("RX(12): AE"));
        EXPECT_EQ(got[2].result, 12);
        // One wake-up word suffices in every case.
        EXPECT_EQ(cable.peer.wakeWords(), 1);
        link->stop();
        run(300);
    }
}

TEST_F(ServiceLinkTest, SilentDeviceIsNamedOnceUntilItHasAnsweredAgain)
{
    const QString silent = s("Устройство не отвечает. Проверьте кабель и режим программирования.");
    auto namedAt = [&](const std::vector<Polled>& got) {
        std::vector<uint64_t> at;
        for (const Polled& p : got)
            if (p.text == silent)
                at.push_back(p.atMs);
        return at;
    };
    // The device answers "BOOT" and never wakes. The silent-device text comes once, between 3000
    // and 3250 ms after the request, and not again within 8000 ms.
    device.service().setWakeAnswer("BOOT");
    link->start();
    link->requestStatus();
    const uint64_t begin = clock.nowMs();
    std::vector<uint64_t> at = namedAt(poll(8000));
    ASSERT_EQ(at.size(), 1u);
    EXPECT_GE(at[0] - begin, 3000u);
    EXPECT_LE(at[0] - begin, 3250u);

    // Once the device answers properly, the naming is re-armed. A later silence is named once
    // again.
    device.service().setWakeAnswer("READY");
    ASSERT_NE(find(poll(1000, 12), 12), nullptr);
    device.service().setWakeAnswer("BOOT");
    link->awake = 0; // woken again, as after a SIM change
    link->requestStatus();
    at = namedAt(poll(4000));
    EXPECT_EQ(at.size(), 1u) << "named again once it has fallen silent again";
}

TEST(ServiceReplyQueue, DropsRawRecordsFirstThenUnaskedPacketsAndCountsThem)
{
    ReplyQueue q;
    // Each pushed record gets its index as length, which tells records of one kind apart.
    auto push = [&](uint8_t code, int n) {
        for (int i = 0; i < n; ++i) {
            t_ftdi_data r{};
            r.code = code;
            r.length = i;
            q.push_back(r);
        }
    };
    // kLimit is the queue's capacity. The pushes below fill it exactly: 2 + 3 + 2 + 1 + (limit -
    // 8) = limit.
    const size_t limit = ReplyQueue::kLimit;
    push(12, 2);                 // replies the window acts on
    push(251, 3);                // raw records
    push(0, 2);                  // packets the device sent on its own
    push(255, 1);
    push(251, int(limit) - 8);   // full now
    EXPECT_EQ(q.size(), limit);
    EXPECT_EQ(q.takeDropped(), 0u);
    // A full queue drops its oldest raw record (251) to make room for the new record.
    push(17, 1);                 // the oldest raw record goes
    // Each of these new raw records displaces an older raw record, since raw records are held
    // throughout. Together with the one above, limit + 1 are dropped.
    push(251, int(limit));       // a flood of raw records: only raw records go
    EXPECT_EQ(q.size(), limit);
    // takeDropped returns the count and resets it; the second call below gives 0.
    EXPECT_EQ(q.takeDropped(), limit + 1);
    q.clear();
    push(0, int(limit));
    // With only unasked packets (code 0) held and no raw record to displace, each new raw record
    // is itself dropped: 5.
    push(251, 5);                // nothing below it is held: the new raw record goes
    // Each 18 displaces the oldest code-0 packet: 2 more, 7 in all.
    push(18, 2);                 // the oldest unasked packets go
    EXPECT_EQ(q.takeDropped(), 7u);
    EXPECT_EQ(q.takeDropped(), 0u);
    // Taken in the order they came.
    std::vector<int> codes;
    t_ftdi_data r;
    while (q.take(r))
        codes.push_back(r.code);
    ASSERT_EQ(codes.size(), limit);
    EXPECT_EQ(codes.front(), 0);
    EXPECT_EQ(codes[limit - 2], 18);
    EXPECT_EQ(codes[limit - 1], 18);
}

// A device that floods the line with empty packets while the window takes nothing for
// 2 s (a message box is open): the queue stays within its limit, the status reply the
// window waits for is kept, the flood is named, and the records dropped are told once
// and add up with those taken.
TEST_F(ServiceLinkTest, FloodingDeviceIsBoundedNamedAndCounted)
{
    // A first status is taken, so the device is awake before the flood starts.
    link->start();
    link->requestStatus();
    ASSERT_NE(find(poll(1000, 12), 12), nullptr);
    device.service().setFlood(true);
    link->requestStatus();
    // The status request goes out just as the flood starts; its reply must survive the flood.
    std::vector<Polled> got = poll(50);
    size_t peak = 0;
    // For 2000 ms of simulated time nothing is polled, as when a message box blocks the window.
    // The queue fills to exactly its limit and stays there.
    for (int i = 0; i < 200; ++i) {
        run(10);
        peak = std::max(peak, link->replyQueue.size()); // the link thread is parked
    }
    EXPECT_EQ(peak, ReplyQueue::kLimit);
    for (const Polled& p : poll(2000))
        got.push_back(p);
    // Within 10 ms of line time the window takes all that came: no queue builds up.
    for (int i = 0; i < 50; ++i) {
        run(10);
        EXPECT_LT(link->replyQueue.size(), 200u);
        for (const Polled& p : poll(1))
            got.push_back(p);
    }
    device.service().setFlood(false);
    for (const Polled& p : poll(500))
        got.push_back(p);

    int named = 0;
    int droppedLines = 0;
    uint64_t dropped = 0;
    int statuses = 0;
    size_t records = 0;
    const QString droppedText = s("Очередь ответов переполнена, пропущено записей: ");
    // Each result is either the flood text, the one dropped-count line (whose number is summed),
    // or a record.
    for (const Polled& p : got) {
        if (p.text == s("Устройство передаёт без остановки"))
            ++named;
        else if (p.text.startsWith(droppedText)) {
            ++droppedLines;
            dropped += p.text.mid(droppedText.size()).toULongLong();
        } else {
            ++records;
            statuses += p.result == 12;
        }
    }
    EXPECT_EQ(named, 1);
    EXPECT_EQ(droppedLines, 1);
    EXPECT_EQ(statuses, 1) << "the status reply is kept";
    // Every flood packet gave an RX record and a reply record; the status one TX, RX, reply.
    const uint64_t produced = 2 * uint64_t(device.service().floodPacketsSent()) + 3;
    EXPECT_EQ(records + dropped, produced);
    EXPECT_GT(dropped, 10000u);
}

TEST_F(ServiceLinkTest, UnansweredCommandsTimeOutAfterTheirSends)
{
    struct Case {
        const char* name;
        const char* fault;
        void (*queue)(FTDI_MorvekCtrl&);
        QByteArray packet;
        size_t sends;
        int rxRecords;
        const char* text;
    };
    // A silent status is sent three times; a silent output command (0 retries) once. With bad
    // check bytes the status is sent three times and each reply still shows as a raw RX record,
    // but none is accepted.
    const Case cases[] = {
        {"status unanswered", "silence=cmd:12", [](FTDI_MorvekCtrl& l) { l.requestStatus(); }, hex("510CA3"), 3, 0,
         "Таймаут ожидания ответа, cmd = 12"},
        {"retries 0", "silence=cmd:13", [](FTDI_MorvekCtrl& l) { l.setOutput(0, true); }, hex("510D01A1"), 1, 0,
         "Таймаут ожидания ответа, cmd = 13"},
        {"bad check byte", "badsum=cmd:12", [](FTDI_MorvekCtrl& l) { l.requestStatus(); }, hex("510CA3"), 3, 3,
         "Таймаут ожидания ответа, cmd = 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaseCable cable(clock, c.fault);
        RecordingPeer& peer = cable.peer;
        link->start();
        c.queue(*link);
        const std::vector<Polled> got = poll(3000, 255);
        const std::vector<RecordingPeer::Write> packets = peer.packets();
        ASSERT_EQ(packets.size(), c.sends);
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].bytes, c.packet);
            if (i > 0) {
                // The resends are 200 ms apart, within 10 ms.
                EXPECT_NEAR(double(packets[i].atMs - packets[i - 1].atMs), 200.0, 10.0);
            }
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().result, 255);
        EXPECT_EQ(got.back().text, s(c.text));
        // The timeout result comes 200 ms after the last send, within 20 ms.
        EXPECT_NEAR(double(got.back().atMs - packets.back().atMs), 200.0, 20.0);
        int rx = 0;
        for (const Polled& p : got) {
            rx += p.result == 251;
            // Only TX, RX and the final error appear; no parsed reply.
            EXPECT_TRUE(p.result == 250 || p.result == 251 || p.result == 255) << p.result;
        }
        EXPECT_EQ(rx, c.rxRecords);
        // A timeout clears the wake-up and drops the command.
        EXPECT_EQ(link->awake, 0);
        EXPECT_EQ(link->pendingCount(), 0);

        // The next command wakes the device first.
        const int wakes = peer.wakeWords();
        link->requestKeyCode();
        poll(1000, 3);
        // A line already on its way when the word went out spoils one answer, and the answer
        // left behind by it the next: at most three words.
        EXPECT_GE(peer.wakeWords(), wakes + 1);
        // The next command starts with one to three wake-up words.
        EXPECT_LE(peer.wakeWords(), wakes + 3);
        link->stop();
        run(300);
    }
}

TEST_F(ServiceLinkTest, ErrorReplyEndsTheCommandAtOnce)
{
    link->start();
    // Code 99 is unknown to the device. Its retries and timeout are generous so a quick end shows
    // the error reply was acted on at once.
    t_ftdi_data unknown = recordOf(99, {});
    unknown.retries = 3;
    unknown.timeoutMs = 3000;
    link->enqueueCommand(unknown);
    const std::vector<Polled> got = poll(1000, 255);
    ASSERT_GE(got.size(), 2u);
    // The device's error reply AE FF 01 52 is logged raw before it is parsed.
    EXPECT_EQ(got[got.size() - 2].text, s("RX(4): AE FF 01 52 "));
    EXPECT_EQ(got.back().result, 255);
    EXPECT_EQ(got.back().text, s("Ошибка: Нет такого кода команды"));
    // The error code 01 stays in the record.
    EXPECT_EQ(bytesOf(got.back().record), hex("01"));
    EXPECT_LT(got.back().atMs - got.front().atMs, 100u) << "no time-out was waited for";
    EXPECT_EQ(link->pendingCount(), 0);
    EXPECT_TRUE(poll(1000).empty());
}

TEST_F(ServiceLinkTest, RadioTableReadWriteAndCodeCheck)
{
    QByteArray table(120, '\0');
    // The table's first entry holds 01 02 03 04 01. The rest is zero.
    table.replace(0, 5, hex("0102030401"));
    device.service().setRadioTable(table);
    link->start();
    link->readDeviceTable();
    std::vector<Polled> got = poll(4000, 17);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back().result, 17);
    EXPECT_EQ(got.back().text, s("Получена таблица устройств"));
    // The 120 table bytes are followed by their two CRC bytes.
    ASSERT_EQ(got.back().record.length, 122);
    EXPECT_EQ(bytesOf(got.back().record).left(120), table);

    QByteArray changed = table;
    // Bytes 10..14 get a new entry. After the write the device holds exactly the changed table.
    changed.replace(10, 5, hex("A1A2A3A408"));
    link->writeDeviceTable(u8(changed), 120);
    got = poll(4000, 16);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().result, 16);
    EXPECT_EQ(got.back().text, s("Данные устройств записаны успешно"));
    EXPECT_EQ(device.service().radioTable(), changed);

    // The device answers the next table read with 122 bytes of 0x01 behind the count. The CRC
    // cannot match, and the error keeps code 17 in its record.
    device.service().setReplyOverride(17, ServiceMode::replyPacket(17, hex("7A") + QByteArray(122, '\x01')));
    link->readDeviceTable();
    got = poll(4000, 255);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().result, 255);
    EXPECT_EQ(got.back().record.code, 17);
    EXPECT_EQ(got.back().text, s("Ошибка: неверная контрольная сумма таблицы"));

    // With a code the device does not have, the device answers 225. The queued status is dropped
    // with it.
    link->setDeviceCode(0x05);
    link->readDeviceTable();
    link->requestStatus();
    got = poll(4000, 225);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().result, 225);
    EXPECT_EQ(got.back().text, s("Ошибка: несоответствие кода УОО"));
    EXPECT_EQ(link->pendingCount(), 0) << "the queue is dropped";
}

TEST_F(ServiceLinkTest, LinkResultAfterTwentySecondsAndBreakingOff)
{
    // The simulated device reports a link with code 0x78563412 after 20000 ms, inside the 30000 ms
    // the link command waits.
    device.service().setLinkResult(0x78563412, 20000);
    link->start();
    link->linkDevice(1, 2, 5);
    std::vector<Polled> got = poll(25000, 18);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().result, 18);
    // The code shows as 12 34 56 78, its bytes as they travel, low byte first.
    EXPECT_EQ(got.back().text, s("Привязано новое радио-устройство N11 тип 5 код 12 34 56 78 "));
    EXPECT_GT(got.back().atMs - got.front().atMs, 19900u);
    EXPECT_FALSE(link->isLinking());
    // The link of slot 2 lands at table offset 10, five bytes per entry, holding the code and the
    // type 05.
    EXPECT_EQ(device.service().radioTable().mid(10, 5), hex("1234567805"));

    // Broken off: the cancel packet goes out at once, ahead of the queue.
    link->linkDevice(1, 3, 1);
    poll(1000);
    link->requestStatus();
    // The cancel is set after a status request was queued, and the queue is cleared right after.
    // The cancel still goes first, because clearing keeps the urgent command.
    link->linkDevice(0);
    link->clearExchange();
    got = poll(1000, 18);
    ASSERT_GE(got.size(), 3u);
    // The cancel packet holds code 18, the device code and three zero bytes. Its check byte is
    // 0x100 - 0x6D = 0x93.
    EXPECT_EQ(got[0].text, s("TX(10): 51 12 01 02 03 04 00 00 00 93 "));
    EXPECT_EQ(got.back().text, s("Процедура привязки прервана"));
    EXPECT_FALSE(device.service().isLinking());
    // The cancelled slot 3 (offset 15) stays empty.
    EXPECT_EQ(device.service().radioTable().mid(15, 5), QByteArray(5, '\0'));
}

TEST_F(ServiceLinkTest, KeyCodesGsmLinesAndUnsolicitedPackets)
{
    device.service().readKey(0x78563412);
    link->start();
    link->requestStatus();
    std::vector<Polled> got = poll(1000, 12);
    ASSERT_FALSE(got.empty());
    // Bit 7 of the second status byte tells that a key code waits.
    EXPECT_EQ(got.back().record.data[1] & 0x80, 0x80) << "a key code waits";
    link->requestKeyCode();
    got = poll(1000, 3);
    ASSERT_FALSE(got.empty());
    // The key code comes back as the bytes 12 34 56 78.
    EXPECT_EQ(bytesOf(got.back().record), hex("12345678"));
    EXPECT_EQ(got.back().text, s("Получен код радиоустройства"));

    // The GSM log switched on (no window does it, but the device knows the command).
    device.service().setGsmLineInterval(300);
    // Code 209 with data byte 1 switches the GSM log on. The device then sends a line every 300
    // ms.
    t_ftdi_data gsmOn = recordOf(209, hex("01"));
    gsmOn.timeoutMs = 200;
    link->enqueueCommand(gsmOn);
    got = poll(1000, 209);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().text, s("Режим лога GSM включен"));

    // Packets the device sends on its own pass by a command in flight.
    device.service().setLinkResult(0, 0); // the linking runs until broken off
    link->linkDevice(1, 0, 1);
    poll(100);
    device.service().sendUnsolicited(ServiceMode::replyPacket(19, hex("A1B2C3D4")));
    device.service().sendUnsolicited(ServiceMode::replyPacket(0, {}));
    got = poll(1000);
    std::vector<QString> shown;
    for (const Polled& p : got)
        if (!p.text.isEmpty() && p.result != 250 && p.result != 251)
            shown.push_back(p.text);
    // The texts shown, raw records left out: first the device-data text of the unsolicited 19,
    // then the modem lines going both ways.
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown[0], s("Получены данные устройства: код A1 B2 C3 D4 "));
    const auto shownLike = [&](const char* start) {
        return std::any_of(shown.begin(), shown.end(), [&](const QString& t) { return t.startsWith(s(start)); });
    };
    EXPECT_TRUE(shownLike("TX: AT+C")) << "the modem's commands";
    EXPECT_TRUE(shownLike("RX: +C")) << "and its answers";
    EXPECT_TRUE(find(got, 0));
    for (const Polled& p : got)
        if (p.result == 251 && p.record.data[1] == 210) {
            EXPECT_TRUE(p.text.isEmpty()) << "raw GSM lines are not logged";
        }
    EXPECT_EQ(link->pendingCount(), 1) << "the link command still waits";
    EXPECT_TRUE(link->isLinking());
}

// A device that logs its GSM exchange faster than the wake-up exchange takes is still
// woken, the first time and again later.
TEST_F(ServiceLinkTest, DeviceWithAFastGsmLogIsWoken)
{
    // A line every 20 ms, faster than a wake-up exchange takes.
    device.service().setGsmLineInterval(20);
    device.service().setGsmLog(true);
    link->start();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int wakes = peer.wakeWords();
        // The wake-up is cleared each round, so the device is woken both on the first command and
        // again later.
        link->awake = 0;
        link->requestStatus();
        const std::vector<Polled> got = poll(1000, 12);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().result, 12);
        // A line already on its way when the word went out spoils one answer, and the answer
        // left behind by it the next: at most three words.
        EXPECT_GE(peer.wakeWords(), wakes + 1);
        EXPECT_LE(peer.wakeWords(), wakes + 3);
        EXPECT_FALSE(find(got, 255));
        EXPECT_EQ(link->pendingCount(), 0);
        int lines = 0;
        for (const Polled& p : poll(200))
            lines += p.result == 210;
        // At least five lines in 200 ms of polling.
        EXPECT_GE(lines, 5) << "the lines come once the device is awake";
    }
}

TEST_F(ServiceLinkTest, StopWithACommandInFlightClosesTheCablePromptly)
{
    link->start();
    // The link command can hold the link for up to 30000 ms.
    link->linkDevice(1, 0, 1); // waits up to 30 s
    poll(300);
    ASSERT_EQ(link->pendingCount(), 1);
    ASSERT_TRUE(driver.isOpen(kSerial));
    link->stop();
    const uint64_t stoppedAt = clock.nowMs();
    // Simulated time is stepped 1 ms at a time until the cable closes, giving up after 1000 ms.
    while (driver.isOpen(kSerial) && clock.nowMs() - stoppedAt < 1000)
        run(1);
    // Stopping closes the cable within 60 ms even with a command in flight, and clears the
    // wake-up.
    EXPECT_LE(clock.nowMs() - stoppedAt, 60u);
    EXPECT_FALSE(driver.isOpen(kSerial));
    EXPECT_EQ(link->awake, 0);

    const size_t writes = peer.writes().size();
    // A restart begins with an empty exchange: no command waits and no reply is left over.
    link->start();
    EXPECT_EQ(link->pendingCount(), 0);
    t_ftdi_data record;
    QString text;
    EXPECT_EQ(link->pollReply(record, text), 254);
    link->requestStatus();
    poll(1000, 12);
    ASSERT_GT(peer.writes().size(), writes);
    // The first write after the restart is the wake-up word.
    EXPECT_EQ(peer.writes()[writes].bytes, kWake) << "the device is woken first";
}

TEST_F(ServiceLinkTest, PulledCableIsOpenedAfreshOnceTheErrorIsTaken)
{
    DeviceModel second;
    second.service().setDeviceCode(0x04030201);
    RecordingPeer secondPeer(second);
    // A second cable is attached, so there is another to open once the first is pulled.
    driver.addCable("K7TSVC02", secondPeer);
    link->start();
    link->requestStatus();
    ASSERT_FALSE(poll(1000, 12).empty());
    // The first cable is pulled while open. The next status fails with 255.
    driver.pull(kSerial);
    link->requestStatus();
    std::vector<Polled> got = poll(1000, 255);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().result, 255);
    link->requestStatus();
    // After the error is taken, the link opens a cable afresh and gets its status. The pulled
    // cable was opened only once.
    got = poll(5000, 12);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().result, 12);
    EXPECT_TRUE(driver.isOpen("K7TSVC02"));
    EXPECT_EQ(driver.openCount(kSerial), 1);
    // The link is stopped while the second device and its peer, locals of this test, still exist.
    link->stop(); // the second device goes before the link
    run(300);
}

TEST_F(ServiceLinkTest, TwelveCablesOnlyTenListedTheChosenOneOpened)
{
    // This driver takes over for the test with twelve cables, K7TMANY1 to K7TMANY12.
    SimCableDriver many(clock);
    ScopedCableDriver scoped12(many);
    std::vector<std::unique_ptr<DeviceModel>> devices;
    for (int i = 1; i <= 12; ++i) {
        devices.push_back(std::make_unique<DeviceModel>());
        devices.back()->service().setDeviceCode(0x04030201);
        // A DeviceModel is handed to addCable directly, without a recording peer.
        many.addCable("K7TMANY" + QByteArray::number(i), *devices.back());
    }
    link->setSerialNumber(QStringLiteral("K7TMANY12"));
    link->start();
    link->readDeviceTable();
    EXPECT_FALSE(poll(2000, 17).empty());
    EXPECT_TRUE(many.isOpen("K7TMANY12"));
    // The device list ends at the tenth cable, K7TMANY10. The twelfth, not listed, is still opened
    // when named by serial number.
    EXPECT_EQ(QByteArray(link->deviceList[9].SerialNumber), "K7TMANY10");
    link->stop();
    run(300);
    EXPECT_FALSE(many.isOpen("K7TMANY12"));
}

TEST_F(ServiceLinkTest, NoiseOnTheLineIsDroppedAndTheLinkGoesOn)
{
    link->start();
    link->requestStatus();
    ASSERT_FALSE(poll(1000, 12).empty());
    // Stray bytes, a start byte followed by an unknown code, then a whole packet of an unknown
    // code: all of it shows only as raw RX records.
    device.service().sendUnsolicited(hex("00A5AE77") + ServiceMode::replyPacket(0x77, {}));
    // 5000 bytes without a start byte come out as raw records, each under 4096 bytes.
    device.service().sendUnsolicited(QByteArray(5000, '\x33'));
    std::vector<Polled> got = poll(2000);
    for (const Polled& p : got) {
        EXPECT_EQ(p.result, 251) << p.text.toStdString();
        EXPECT_LT(p.record.length, 4096);
    }
    link->requestStatus();
    got = poll(1000, 12);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().result, 12);

    // Random bytes, with start bytes and lengths among them, while commands keep going.
    std::mt19937 random(7);
    for (int burst = 0; burst < 20; ++burst) {
        QByteArray noise;
        for (int i = 0; i < 300; ++i)
            noise.append(char(i % 17 == 0 ? 0xAE : random() & 0xFF));
        device.service().sendUnsolicited(noise);
        link->requestStatus();
        for (const Polled& p : poll(300))
            EXPECT_TRUE(p.record.length >= 0 && p.record.length < 4096);
    }
    // The clear drops what the noise left waiting, so the final status shows the link still
    // serves.
    link->clearExchange();
    link->requestStatus();
    got = poll(2000, 12);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().result, 12) << "the link still serves";
}

// --- Over a real pseudo-terminal ----------------------------------------------------------

// The device paced like a real cable, its bytes handed over in pieces every 1 ms (the
// kernel's low-latency mode) or 16 ms (its default), and every reply split once more.
class ServiceLinkPty : public ::testing::TestWithParam<uint32_t> {};

// This link has no stepped clock and runs in real time against the device served on a
// pseudo-terminal.
TEST_P(ServiceLinkPty, EveryCommandOverAPseudoTerminal)
{
    DeviceModel device;
    // Every reply of the device is split once more on its way.
    device.addFault(faultOf("split=cmd"));
    device.service().setDeviceCode(7);
    device.service().setLinkResult(0x01020304, 300);
    // Status 0x03, 60000, 11 and 22 come back little-endian: 60 EA, 0B 00 and 16 00, behind output
    // bits 00.
    device.service().setStatus({0x03, 60000, 11, 22});
    CableDeliveryConfig delivery;
    delivery.pieceIntervalMs = GetParam();
    k7t::test::ServedDevice served(device, delivery);
    FTDI_MorvekCtrl link;
    link.setSerialNumber(QString::fromLatin1(k7t::test::ServedDevice::kSerial));
    link.setDeviceCode(7);
    link.start();

    // Polls until the wanted result, for at most 20 s of real time. It sleeps 5 ms when nothing
    // waits, and any 255 on the way fails the test with its text.
    const auto waitFor = [&](int wanted) {
        QElapsedTimer timer;
        timer.start();
        t_ftdi_data record;
        QString text;
        while (timer.elapsed() < 20000) {
            const int r = link.pollReply(record, text);
            if (r == wanted)
                return bytesOf(record);
            if (r == 255)
                ADD_FAILURE() << text.toStdString();
            if (r == 254)
                QThread::msleep(5);
        }
        ADD_FAILURE() << "no reply " << wanted;
        return QByteArray();
    };
    link.requestStatus();
    EXPECT_EQ(waitFor(12), hex("000300") + hex("60EA0B001600"));
    link.setOutput(0, true);
    waitFor(13);
    EXPECT_EQ(device.service().outputs(), 0x01);
    link.readDeviceTable();
    EXPECT_EQ(waitFor(17).left(120), QByteArray(120, '\0'));
    link.linkDevice(1, 4, 6);
    // The link result holds slot 4, the code 7 as 04 03 02 01, and the type 06. The reply comes
    // after the 300 ms the device was given.
    EXPECT_EQ(waitFor(18), hex("040403020106"));
    link.readDeviceTable();
    // Slot 4, at five bytes per entry, begins at offset 20.
    EXPECT_EQ(waitFor(17).mid(20, 5), hex("0403020106"));
    link.stop();
}
// Pieces are delivered every 1 ms and every 16 ms.
INSTANTIATE_TEST_SUITE_P(Pieces, ServiceLinkPty, ::testing::Values(1u, 16u));

} // namespace
