// The simulated device's service mode driven by hand: command packets in, reply packets
// out, on a line that records them; and both modes on the same cable.
#include "devsim/device_model.h"
#include "devsim/service_options.h"
#include "link/checksums.h"

#include <QCommandLineParser>
#include <gtest/gtest.h>

#include <vector>

using namespace k7t;

namespace {

// Reinterprets the bytes as unsigned for the checksum helpers, without copying them.
const uint8_t* u8(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// A command packet: 51, code, payload, check byte.
QByteArray command(const QByteArray& codeAndPayload)
{
    // The check byte is negSum8 of the bytes before it, so negSum8 over the whole packet is 0. The
    // badsum case at the end of the fault test relies on exactly that property.
    QByteArray packet = hex("51") + codeAndPayload;
    return packet + char(negSum8(u8(packet), int(packet.size())));
}

QByteArray reply(const QByteArray& kindAndPayload)
{
    // The first byte is the reply kind and the rest is its payload. The framing comes from
    // ServiceMode::replyPacket itself, so expected answers follow the device's own encoding.
    return ServiceMode::replyPacket(uint8_t(kindAndPayload[0]), kindAndPayload.mid(1));
}

// A line that only records. sent collects everything the device sends, lastAtMs keeps the moment
// of the last send, and pullAt sets pulled and ignores its moment.
class Line : public SimLine {
public:
    void sendToHost(const QByteArray& bytes, uint64_t atMs) override
    {
        sent += bytes;
        lastAtMs = atMs;
    }
    void pullAt(uint64_t) override { pulled = true; }
    QByteArray sent;
    uint64_t lastAtMs = 0;
    bool pulled = false;
};

struct Host {
    // Every test uses this device code. Command payloads starting 01020304 match it and 01020305
    // does not, which the table cases show with E1.
    Host() { device.service().setDeviceCode(0x04030201); }
    QByteArray say(const QByteArray& bytes)
    {
        // Cleared first, so the result holds only what this one call made the device send.
        line.sent.clear();
        device.onHostBytes(bytes, now, line);
        // Each host message moves the clock on by 100 ms, so consecutive calls happen at distinct
        // moments from 1000 on.
        now += 100;
        return line.sent;
    }
    // Lets the device's own moments up to atMs pass.
    QByteArray waitUntil(uint64_t atMs)
    {
        line.sent.clear();
        // Runs every due device moment up to and including atMs, bringing now forward to each one
        // before onTime so the device sees its own scheduled time.
        while (device.nextTimeMs() <= atMs) {
            now = std::max(now, device.nextTimeMs());
            device.onTime(now, line);
        }
        // After the loop now is set to atMs, so the next say or wait starts from the end of this
        // wait.
        now = atMs;
        return line.sent;
    }
    DeviceModel device;
    Line line;
    uint64_t now = 1000;
};

TEST(DevsimService, AnswersEveryCommand)
{
    Host host;
    // A 120-byte table with only its first five bytes set. The expected CRCs are computed from the
    // bytes, so the read reply follows whatever the table holds.
    QByteArray table(120, '\0');
    table.replace(0, 5, hex("A1A2A3A403"));
    host.device.service().setRadioTable(table);
    host.device.service().setStatus({0x02, 60000, 1, 2});
    EXPECT_TRUE(host.say("HOXHD_KLUDY").isEmpty()) << "half a word waits for the rest";
    // The rest of the word completes it across two calls, and only then does the device answer.
    EXPECT_EQ(host.say("_B0S"), "READY");

    // The same crc16 as the device's is used, and the CRC is placed low byte first after the table
    // in both the read reply and the write command.
    const uint16_t tableCrc = crc16(u8(table), 120);
    QByteArray changed = table;
    // Only byte 4 differs, so radioTable afterwards tells whether a write took effect.
    changed[4] = 5;
    const uint16_t changedCrc = crc16(u8(changed), 120);
    struct Case {
        const char* name;
        QByteArray packet;
        QByteArray answer;
    };
    // The cases run in order against one device, so later ones see the effects of earlier ones.
    // The outputs set by 0D81 show in the second status, the good table write changes the table,
    // and the last case's 0D00 sets the outputs back to 0.
    const std::vector<Case> cases = {
        {"status", command(hex("0C")), reply(hex("0C" "00" "02" "00" "60EA" "0100" "0200"))},
        {"outputs", command(hex("0D81")), reply(hex("0D"))},
        {"status shows the outputs", command(hex("0C")), reply(hex("0C" "81" "02" "00" "60EA" "0100" "0200"))},
        {"no key code yet", command(hex("03")), reply(hex("0300000000"))},
        {"table", command(hex("1101020304")),
         reply(hex("117A") + table + char(tableCrc & 0xFF) + char(tableCrc >> 8))},
        {"table of another device", command(hex("1101020305")), reply(hex("E1"))},
        {"table write", command(hex("1001020304") + char(122) + changed + char(changedCrc & 0xFF) + char(changedCrc >> 8)),
         reply(hex("10"))},
        {"table write with a bad crc", command(hex("1001020304") + char(122) + changed + hex("0000")), reply(hex("FF00"))},
        {"table write of 3 bytes", command(hex("1001020304") + char(5) + "abc" + char(crc16(u8("abc"), 3) & 0xFF)
                                           + char(crc16(u8("abc"), 3) >> 8)),
         reply(hex("FF02"))},
        {"bad check byte", hex("510CA4"), reply(hex("FF00"))},
        {"unknown command", command(hex("63")), reply(hex("FF01"))},
        {"link into slot 24", command(hex("1201020304011801")), reply(hex("FF02"))},
        {"link of type 9", command(hex("1201020304010009")), reply(hex("FF02"))},
        {"cancel while nothing links", command(hex("1201020304000000")), QByteArray()},
        {"GSM log on", command(hex("D101")), reply(hex("D1"))},
        {"noise between packets", hex("00FF") + command(hex("0D00")), reply(hex("0D"))},
    };
    // Compared as spaced hex, so a mismatch shows the differing bytes in readable form.
    for (const Case& c : cases)
        EXPECT_EQ(host.say(c.packet).toHex(' '), c.answer.toHex(' ')) << c.name;
    // Only the write with a good CRC and a length of 122 changed the table. The bad-CRC write and
    // the 3-byte write left it alone.
    EXPECT_EQ(host.device.service().radioTable(), changed);
    EXPECT_EQ(host.device.service().outputs(), 0x00);
}

TEST(DevsimService, KeyCodesLinkingAndTheDevicesOwnPackets)
{
    Host host;
    host.say("HOXHD_KLUDY_B0S");
    // readKey leaves a code waiting. Status reports it in bit 7 of its fourth byte until command
    // 03 fetches it, after which the bit is clear.
    host.device.service().readKey(0x78563412);
    EXPECT_EQ(uint8_t(host.say(command(hex("0C")))[3]) & 0x80, 0x80) << "state bit 7: a code waits";
    EXPECT_EQ(host.say(command(hex("03"))), reply(hex("0312345678")));
    EXPECT_EQ(uint8_t(host.say(command(hex("0C")))[3]) & 0x80, 0);

    // The link will find code 0x0D0C0B0A after 20000 ms, and the link command itself gets no
    // immediate reply.
    host.device.service().setLinkResult(0x0D0C0B0A, 20000);
    const uint64_t linkAt = host.now;
    EXPECT_TRUE(host.say(command(hex("1201020304010206"))).isEmpty());
    // One millisecond short of the delay nothing arrives. At exactly 20000 ms the result comes,
    // and the found code with its type byte lands in the table at offset 10 for slot 2.
    EXPECT_TRUE(host.waitUntil(linkAt + 19999).isEmpty());
    EXPECT_EQ(host.waitUntil(linkAt + 20000), reply(hex("12020A0B0C0D06")));
    EXPECT_EQ(host.device.service().radioTable().mid(10, 5), hex("0A0B0C0D06"));

    // The same radio device again, into another slot: it is in the table already.
    host.say(command(hex("1201020304010306")));
    // The same code into slot 3 is refused after the delay with FF03, because it already sits in
    // slot 2.
    EXPECT_EQ(host.waitUntil(host.now + 20000), reply(hex("FF03")));
    // Broken off: the result says so at once, and nothing comes later.
    host.say(command(hex("1201020304010406")));
    // The cancel is answered at once with the slot-4 result and a zero code. The 30 s wait that
    // follows shows that no late result comes.
    EXPECT_EQ(host.say(command(hex("1201020304000000"))), reply(hex("12040000000006")));
    EXPECT_TRUE(host.waitUntil(host.now + 30000).isEmpty());

    // GSM lines while the host keeps talking; none once it has gone quiet.
    host.device.service().setGsmLineInterval(500);
    // Turns the GSM log on. With the 500 ms interval, the 1200 ms wait holds at least the first
    // two lines.
    host.say(command(hex("D101")));
    const QByteArray lines = host.waitUntil(host.now + 1200);
    EXPECT_TRUE(lines.startsWith(ServiceMode::gsmLinePacket(true, "AT+CREG?") + ServiceMode::gsmLinePacket(false, "+CREG: 0,1")));
    // Once the host has gone quiet only a few lines may trail, so 60 s of waiting yields under 100
    // bytes.
    EXPECT_TRUE(host.waitUntil(host.now + 60000).size() < 100);

    // Scheduled 50 ms ahead, which the following 100 ms wait covers.
    host.device.service().sendUnsolicited(reply(hex("13A1B2C3D4")), host.now + 50);
    EXPECT_EQ(host.waitUntil(host.now + 100), reply(hex("13A1B2C3D4")));
}

// The wake-up word is answered before anything the device sends on its own: nothing goes
// out before the device is awake, nor from a wake-up word until the host's next command.
TEST(DevsimService, OwnPacketsWaitWhileTheDeviceIsWoken)
{
    Host host;
    ServiceMode& service = host.device.service();
    service.setGsmLineInterval(20);
    service.setGsmLog(true);
    // Queued while the device sleeps. Together with the GSM lines, it must wait until the host's
    // first command after waking.
    service.sendUnsolicited(reply(hex("13A1B2C3D4")));
    EXPECT_TRUE(host.waitUntil(host.now + 1000).isEmpty()) << "asleep";
    EXPECT_EQ(host.say("HOXHD_KLUDY_B0S"), "READY");
    EXPECT_TRUE(host.waitUntil(host.now + 1000).isEmpty()) << "woken, but the host has not yet spoken";
    // Only the first two bytes of the status reply are checked. The held packets come within the
    // next 50 ms.
    EXPECT_EQ(host.say(command(hex("0C"))).left(2), hex("AE0C"));
    QByteArray own = host.waitUntil(host.now + 50);
    EXPECT_TRUE(own.startsWith(reply(hex("13A1B2C3D4")) + ServiceMode::gsmLinePacket(true, "AT+CREG?"))) << own.toHex(' ').constData();

    // Woken again, from the first byte of the word on.
    EXPECT_TRUE(host.say("HOX").isEmpty());
    EXPECT_TRUE(host.waitUntil(host.now + 500).isEmpty());
    EXPECT_EQ(host.say("HD_KLUDY_B0S"), "READY");
    EXPECT_TRUE(host.waitUntil(host.now + 500).isEmpty());
    host.say(command(hex("0C")));
    // After the next command the held packets flow again; only the first two bytes are checked.
    EXPECT_TRUE(host.waitUntil(host.now + 50).startsWith(hex("AED2")));

    // Back in the programming mode: quiet again.
    EXPECT_EQ(host.say("RJGV_S1N"), "READY");
    EXPECT_TRUE(host.waitUntil(host.now + 1000).isEmpty());
}

// While asleep, service packets go unanswered. Each wake word switches mode, which
// service().active() reports, and the programming mode answers "DEVICE".
TEST(DevsimService, BothModesOnOneCable)
{
    Host host;
    EXPECT_TRUE(host.say(command(hex("0C"))).isEmpty()) << "asleep: packets are not answered";
    EXPECT_EQ(host.say("HOXHD_KLUDY_B0S"), "READY");
    EXPECT_EQ(host.say(command(hex("0C"))).left(2), hex("AE0C"));
    EXPECT_EQ(host.say("RJGV_S1N"), "READY");
    EXPECT_FALSE(host.device.service().active());
    EXPECT_EQ(host.say("DEVICE").left(2), hex("3A03")) << "the programming mode answers";
    EXPECT_EQ(host.say("HOXHD_KLUDY_B0S"), "READY");
    EXPECT_TRUE(host.device.service().active());
}

TEST(DevsimService, FaultsAtWakeAndCommand)
{
    struct Case {
        const char* fault;
        QByteArray wake;
        QByteArray status; // the answer to a status request, once woken
    };
    // The status the device gives when none is set by hand, as here, where Host sets only the
    // device code.
    const QByteArray status = reply(hex("0C" "00" "03" "00" "5C12" "E204" "2805"));
    // The number after cmd: is the command code in decimal: cmd:12 is the status command 0x0C, so
    // it is status that stays silent or gets FF02. garbage=wake only adds bytes after READY and
    // leaves status alone.
    const std::vector<Case> cases = {
        {"silence=wake", "", ""},
        {"error=wake", "ERROR", ""},
        {"silence=cmd:12", "READY", ""},
        {"error=cmd:12", "READY", reply(hex("FF02"))},
        {"garbage=wake", "READY\xA5\x5A\x7F", status},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Host host;
        DeviceFaultSpec fault;
        ASSERT_TRUE(parseDeviceFault(QString::fromLatin1(c.fault), &fault));
        host.device.addFault(fault);
        EXPECT_EQ(host.say("HOXHD_KLUDY_B0S"), c.wake);
        EXPECT_EQ(host.say(command(hex("0C"))).toHex(' '), c.status.toHex(' '));
    }

    // cmd:17 is command 0x11, the table read. The device sends nothing and pulls the line instead.
    Host pulled;
    DeviceFaultSpec pull;
    ASSERT_TRUE(parseDeviceFault(QStringLiteral("pull=cmd:17"), &pull));
    pulled.device.addFault(pull);
    pulled.say("HOXHD_KLUDY_B0S");
    EXPECT_TRUE(pulled.say(command(hex("1101020304"))).isEmpty());
    EXPECT_TRUE(pulled.line.pulled);

    Host badsum;
    DeviceFaultSpec wrongCheck;
    ASSERT_TRUE(parseDeviceFault(QStringLiteral("badsum=cmd:13"), &wrongCheck));
    badsum.device.addFault(wrongCheck);
    badsum.say("HOXHD_KLUDY_B0S");
    // cmd:13 is command 0x0D. Its three-byte reply carries a check byte that no longer makes the
    // packet sum to 0.
    const QByteArray answer = badsum.say(command(hex("0D01")));
    ASSERT_EQ(answer.size(), 3);
    EXPECT_NE(negSum8(u8(answer), 3), 0);
}

TEST(DevsimService, ToolOptions)
{
    // Builds a fresh parser for each call, registers the service options on it and applies them to
    // the given device. The program name is prepended because parse takes an argv-style list.
    const auto applied = [](const QStringList& args, DeviceModel& device, QString* error) {
        QCommandLineParser parser;
        const ServiceOptions options;
        options.addTo(parser);
        EXPECT_TRUE(parser.parse(QStringList{QStringLiteral("k7t-devsim")} + args)) << parser.errorText().toStdString();
        return options.apply(parser, device.service(), error);
    };
    DeviceModel device;
    QString error;
    ASSERT_TRUE(applied({"--device-code", "0x1234", "--status", "1,59999,10,20", "--key-code", "7",
                         "--link-result", "0@0", "--gsm-lines", "100", "--wake-answer", "READY"},
                        device, &error))
        << error.toStdString();
    EXPECT_EQ(device.service().deviceCode(), 0x1234u);
    EXPECT_EQ(device.service().status().loop1, 59999);
    // Each bad set goes to a fresh device and must fail with an error text: a code beyond 32 bits,
    // three status fields, a first status field of 128, a link result without its @ part, an
    // interval of 0 and a table file that does not exist.
    for (const QStringList& bad : {QStringList{"--device-code", "0x100000000"}, QStringList{"--status", "1,2,3"},
                                   QStringList{"--status", "128,1,2,3"}, QStringList{"--link-result", "5"},
                                   QStringList{"--gsm-lines", "0"}, QStringList{"--radio-table", "/nonexistent"}}) {
        DeviceModel other;
        EXPECT_FALSE(applied(bad, other, &error)) << bad.join(' ').toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
}

} // namespace
