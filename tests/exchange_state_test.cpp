// The programming and the reading exchange, state by state, against the simulated device
// on the simulated cable and clock (and small scripted peers where exact replies matter).
#include "devsim/device_model.h"
#include "link/cable_driver.h"
#include "link/checksums.h"
#include "link/device_image.h"
#include "link/ftdi_controller.h"
#include "link/log_masking.h"
#include "link/sim_cable_driver.h"
#include "tests/support/test_support.h"

#include <QRegularExpression>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

using namespace k7t;

namespace {

const QByteArray kSerial = "K7TSIM01";
const QByteArray kAnyFrame = ":"; // script and stop key that matches every frame the host sends

bool matches(const QByteArray& bytes, const QByteArray& key)
{
    // The any-frame key matches every write starting with 0x3A. Every other key must equal the
    // write exactly, so "READ" matches neither "READY" nor a frame.
    return key == kAnyFrame ? bytes.startsWith(char(0x3A)) : bytes == key;
}

// The device end of the cable in these tests: records every write of the host with its
// moment, answers from a script where one is given and leaves the rest to the device model,
// and can press "stop" when a chosen write arrives.
class TestPeer : public SimPeer {
public:
    struct Write {
        QByteArray bytes;
        uint64_t atMs;
    };

    DeviceModel* model = nullptr;
    std::map<QByteArray, std::vector<QByteArray>> script; // replies per occurrence (the last repeats)
    QByteArray stopKey;
    int stopAt = 0;
    FTDI_Controller* stopTarget = nullptr;
    uint64_t stoppedAtMs = 0;
    std::vector<Write> writes;
    mutable std::recursive_mutex lock; // the stop test reads while a worker thread writes

    // Each write is recorded first, so count includes the current one. Script keys are tried in
    // map order, where ":" sorts before the upper-case words, and a matching script entry answers
    // instead of the model.
    void onHostBytes(const QByteArray& bytes, uint64_t nowMs, SimLine& line) override
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        writes.push_back({bytes, nowMs});
        // count is at least 1 here because the current write was recorded, so a stopAt of 0 never
        // fires and rows without a stop run to their end.
        if (stopTarget && matches(bytes, stopKey) && count(stopKey) == stopAt) {
            stopTarget->stop();
            stoppedAtMs = nowMs;
        }
        for (const auto& [key, replies] : script) {
            if (!matches(bytes, key))
                continue;
            // The reply index is the occurrence number minus one, capped at the last reply. With
            // {empty, "READY"}, the first READ gets nothing and the second and any later READ get
            // READY.
            const QByteArray reply = replies[std::min<size_t>(size_t(count(key)) - 1, replies.size() - 1)];
            // An empty scripted reply keeps the device silent and still keeps the model from
            // answering.
            if (!reply.isEmpty())
                line.sendToHost(reply, nowMs);
            return;
        }
        if (model)
            model->onHostBytes(bytes, nowMs, line);
    }

    // When called from onHostBytes, the lock is already held, which is why the mutex is recursive.
    int count(const QByteArray& key) const
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return int(std::count_if(writes.begin(), writes.end(), [&](const Write& w) { return matches(w.bytes, key); }));
    }
    std::vector<Write> all(const QByteArray& key) const
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        std::vector<Write> found;
        for (const Write& w : writes)
            if (matches(w.bytes, key))
                found.push_back(w);
        return found;
    }
};

// Builds the image from a fixed card with fixed time and value sources, so every rig programs the
// same bytes.
QByteArray programmingImage()
{
    const CardRecord card = test::fullCard(4321);
    uint8_t image[kImageSize];
    uint16_t crc = 0;
    ImageSources sources{[] { return QDateTime(QDate(2026, 12, 14), QTime(13, 5, 9)); }, [] { return uint8_t(7); }};
    EXPECT_EQ(buildDeviceImage(&card, image, &crc, sources), kImageSize);
    return QByteArray(reinterpret_cast<const char*>(image), kImageSize);
}

// Delivery without answer delays or pacing, for the cases about the exchanges' own waits.
CableDeliveryConfig instant()
{
    CableDeliveryConfig delivery;
    delivery.instant = true;
    return delivery;
}

// One simulated cable with the device model behind it, on a fresh clock and working folder;
// the cable delivers like a real one unless told otherwise.
struct Rig {
    // Members are built in declaration order, so clock exists when driver is made from it. The
    // peer is pointed at this rig's model and registered as the cable under kSerial.
    explicit Rig(CableDeliveryConfig delivery = {}) : driver(clock, delivery)
    {
        peer.model = &model;
        driver.addCable(kSerial, peer);
    }

    // Faults and the stop target are set before open, so even the first write can fail or stop the
    // run. endMs is taken right after runExchange, so it can be compared with stoppedAtMs.
    template <typename Connection> int run(Connection& connection, const QByteArray& data, SimCableDriver::Faults faults)
    {
        driver.setFaults(kSerial, faults);
        peer.stopTarget = &connection;
        connection.setSerialNumber(QString::fromLatin1(kSerial));
        EXPECT_EQ(connection.open(reinterpret_cast<const uint8_t*>(data.constData()), int(data.size())), 0);
        const int result = connection.runExchange();
        endMs = clock.nowMs();
        return result;
    }

    int program(const DeviceConfig& config, SimCableDriver::Faults faults = {})
    {
        model.setConfig(config);
        FTDI_Controller connection(clock);
        return run(connection, image, faults);
    }

    int read(const DeviceConfig& config, SimCableDriver::Faults faults = {})
    {
        model.setConfig(config);
        // The model serves the rig's image, altered or not, so a good reading must return exactly
        // those bytes.
        model.setBlock(image);
        FTDI_ReadCtrl connection(clock);
        const int result = run(connection, QByteArray(), faults);
        // dataBuffer and dataLength are copied out before the connection goes out of scope at the
        // end of this call.
        received = QByteArray(reinterpret_cast<const char*>(connection.dataBuffer), connection.dataLength);
        version = connection.infoText;
        return result;
    }

    // The log without the time of day: "TX text" / "RX text".
    QStringList logLines() const
    {
        QStringList lines;
        // Matches HH:MM:SS, a signed number in parentheses, then " > [TX] " or " > [RX] " and the
        // text. Only the direction and the text are kept.
        static const QRegularExpression form(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\(-?\\d+\\) > \\[(TX|RX)\\] (.*)$"));
        const QString text = QString::fromLatin1(test::readFile(dir.file(QStringLiteral("ProgLog.log"))));
        // Lines end in CR LF and empty pieces are skipped. A line not in the form fails the test
        // and still adds an entry, so the list comparison fails too.
        for (const QString& line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
            const auto m = form.match(line);
            EXPECT_TRUE(m.hasMatch()) << line.toStdString();
            lines << m.captured(1) + QLatin1Char(' ') + m.captured(2);
        }
        return lines;
    }

    void stopOn(const QByteArray& key, int occurrence)
    {
        peer.stopKey = key;
        peer.stopAt = occurrence;
    }

    // Declared first, so the working folder that holds ProgLog.log is constructed before
    // everything else and destroyed last.
    test::InTempDir dir;
    SimClock clock;
    SimCableDriver driver;
    ScopedCableDriver scoped{driver};
    DeviceModel model;
    TestPeer peer;
    // Each rig gets its own copy, which a test may alter before read so that the model serves the
    // altered block.
    QByteArray image = programmingImage();
    QByteArray received;
    QString version;
    uint64_t endMs = 0;
};

// n counts the host's writes from 1, as the state tables use it: 1 is the attention word, 2 the
// next request, and 3 the first frame or "READ".
SimCableDriver::Faults failingWrite(int n)
{
    SimCableDriver::Faults faults;
    faults.failingWrite = n;
    return faults;
}

SimCableDriver::Faults shortWrite(int n)
{
    SimCableDriver::Faults faults;
    faults.shortWrite = n;
    return faults;
}

// stopKey and stopAt default to no stop, so most rows give only a name, device faults, cable
// faults and the result.
struct Row {
    const char* name;
    std::vector<const char*> faults;
    SimCableDriver::Faults cableFaults;
    int result;
    QByteArray stopKey = {};
    int stopAt = 0;
};

// A frame as the log must show it: PIN codes (image bytes 22..31), GSM passwords (184..223),
// every byte past the block, and the check byte of a frame with any of them as "**", all else
// in hexadecimal.
QString shownFrame(const QByteArray& frame, int imageOffset)
{
    // offset is the image position of frame byte i, and only bytes from 2 up to 2 plus the length
    // byte are data. For example, in the frame at image offset 0, i = 24 is image byte 22, the
    // first PIN byte. Offsets from 300 on lie past the block.
    const auto hidden = [&](int i) {
        const int offset = imageOffset + i - 2;
        const bool data = i >= 2 && i < 2 + uint8_t(frame[1]);
        return data && ((offset >= 22 && offset <= 31) || (offset >= 184 && offset <= 223) || offset >= 300);
    };
    bool anyHidden = false;
    for (int i = 0; i < frame.size(); ++i)
        anyHidden = anyHidden || hidden(i);
    QString text;
    for (int i = 0; i < frame.size(); ++i) {
        // The last byte counts as a check byte only in a frame of at least three bytes, so a
        // shorter piece is shown whole.
        const bool checkByte = i == frame.size() - 1 && i >= 2;
        // Each byte is written as two upper-case hex digits and a space, matching the trailing
        // space the log lines carry.
        text += hidden(i) || (checkByte && anyHidden)
                    ? QStringLiteral("** ")
                    : QStringLiteral("%1 ").arg(uint8_t(frame[i]), 2, 16, QLatin1Char('0')).toUpper();
    }
    return text;
}

// The data of the frames the host sent; each frame must be whole and sum to 0.
QByteArray frameData(const std::vector<TestPeer::Write>& frames, std::vector<int>* lengths = nullptr)
{
    QByteArray data;
    for (const auto& f : frames) {
        // The length is the second byte. A frame is 0x3A, the length, n data bytes and the check
        // byte, so n + 3 bytes in all.
        const int n = uint8_t(f.bytes[1]);
        EXPECT_EQ(f.bytes.size(), n + 3);
        EXPECT_EQ(negSum8(reinterpret_cast<const uint8_t*>(f.bytes.constData()), int(f.bytes.size())), 0);
        data += f.bytes.mid(2, n);
        if (lengths)
            lengths->push_back(n);
    }
    return data;
}

// Faults are given in text form and parsed one by one. The write answer defaults to ReadyNext.
DeviceConfig configOf(const std::vector<const char*>& faults, WriteAnswer answer = WriteAnswer::ReadyNext)
{
    DeviceConfig config;
    config.writeAnswer = answer;
    for (const char* text : faults) {
        DeviceFaultSpec wanted;
        QString error;
        EXPECT_TRUE(parseDeviceFault(QString::fromLatin1(text), &wanted, &error)) << text << error.toStdString();
        config.faults.push_back(wanted);
    }
    return config;
}

} // namespace

TEST(ProgrammingExchange, StateTable)
{
    // Results: 0 success, 1 a cable failure (a failed or short write, a failed read, a pulled
    // cable), 2 stopped, and 3 an error reported by the device or found in its replies.
    const Row rows[] = {
        {"attention: write fails", {}, failingWrite(1), 1},
        {"attention: read fails", {"pull=attention"}, {}, 1},
        {"attention: ERROR", {"error=attention"}, {}, 3},
        {"attention: stopped", {"silence"}, {}, 2, "RJGV_S1N", 2},
        {"write request: write fails", {}, failingWrite(2), 1},
        {"write request: short write", {}, shortWrite(2), 1},
        {"write request: read fails", {"pull=write"}, {}, 1},
        {"write request: ERROR", {"error=write"}, {}, 3},
        {"write request: stopped", {"silence=write"}, {}, 2, "WRITE", 1},
        {"transfer: frame write fails", {}, failingWrite(3), 1},
        {"transfer: short frame", {}, shortWrite(4), 1},
        {"transfer: read fails", {"pull=frame:2"}, {}, 1},
        {"transfer: ERROR", {"error=frame:3"}, {}, 3},
        {"transfer: ERROR after every frame was sent", {"error=end"}, {}, 3},
        {"transfer: silent after a frame", {"silence=frame:4"}, {}, 3},
        {"transfer: stopped", {}, {}, 2, kAnyFrame, 2},
        {"transfer: OK", {}, {}, 0},
        {"attention: boot text of 120 bytes is dropped", {"boot"}, {}, 0},
        {"attention: boot text of 4000 bytes is dropped", {"boot=4000"}, {}, 0},
        {"transfer: OK before the end frame", {"earlyok"}, {}, 3},
        {"transfer: OK after the sixth frame", {"earlyok=6"}, {}, 3},
        {"transfer: NEXT after every end frame", {"endnext"}, {}, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.stopOn(row.stopKey, row.stopAt);
        EXPECT_EQ(rig.program(configOf(row.faults), row.cableFaults), row.result);
        if (row.result == 2) { // a stop ends the run without a further wait
            // The difference is computed signed, so an end at or just before the stop moment
            // cannot wrap to a huge unsigned value.
            EXPECT_LE(int64_t(rig.endMs) - int64_t(rig.peer.stoppedAtMs), 60);
        }
        // Only a successful row may leave a completed programming in the model; every failed or
        // stopped row must leave none.
        EXPECT_EQ(rig.model.programmedCount(), row.result == 0 ? 1 : 0);
        if (row.result == 0) {
            EXPECT_EQ(rig.model.block(), rig.image);
        }
        // Whatever the result, every run must leave the cable closed.
        EXPECT_FALSE(rig.driver.isOpen(kSerial));
    }
}

TEST(ProgrammingExchange, FramesAfterReadyAndReadyNext)
{
    for (WriteAnswer answer : {WriteAnswer::Ready, WriteAnswer::ReadyNext}) {
        SCOPED_TRACE(answer == WriteAnswer::Ready ? "READY" : "READYNEXT");
        // Instant delivery makes the timing of the first frame exact.
        Rig rig(instant());
        ASSERT_EQ(rig.program(configOf({}, answer)), 0);
        const auto frames = rig.peer.all(kAnyFrame);
        // 300 bytes go out in nine frames of 32, one of 12 and the empty end frame: 11 in all.
        ASSERT_EQ(frames.size(), 11u);
        std::vector<int> lengths;
        EXPECT_EQ(frameData(frames, &lengths), rig.image);
        EXPECT_EQ(lengths, (std::vector<int>{32, 32, 32, 32, 32, 32, 32, 32, 32, 12, 0}));
        EXPECT_EQ(frames.back().bytes, QByteArray::fromHex("3A00C6"));
        // The first frame's moment is measured from the write request.
        const uint64_t writeAt = rig.peer.all("WRITE").front().atMs;
        if (answer == WriteAnswer::ReadyNext) { // sent unasked after the first poll
            EXPECT_EQ(frames.front().atMs, writeAt + 10);
        } else { // only once the device asks with "NEXT"
            EXPECT_GE(frames.front().atMs, writeAt + kDeviceSecondChunkMs);
        }
        EXPECT_EQ(rig.model.block(), rig.image);
    }
}

TEST(ProgrammingExchange, RepeatsAttentionAndWriteWhileUnanswered)
{
    { // "RJGV_S1N" every 200 ms; "READY" with more bytes in the same read does not count
        Rig rig(instant());
        rig.stopOn("RJGV_S1N", 4);
        // With the stop on the fourth word there are three 200 ms gaps to check, and no "WRITE" is
        // ever sent.
        EXPECT_EQ(rig.program(configOf({"garbage=attention"})), 2);
        const auto words = rig.peer.all("RJGV_S1N");
        ASSERT_EQ(words.size(), 4u);
        for (size_t i = 1; i < words.size(); ++i)
            EXPECT_EQ(words[i].atMs - words[i - 1].atMs, 200u);
        EXPECT_EQ(rig.peer.count("WRITE"), 0);
    }
    { // "WRITE" again every 51 polls of 10 ms
        Rig rig(instant());
        rig.stopOn("WRITE", 3);
        EXPECT_EQ(rig.program(configOf({"silence=write"})), 2);
        const auto words = rig.peer.all("WRITE");
        ASSERT_EQ(words.size(), 3u);
        EXPECT_EQ(words[1].atMs - words[0].atMs, 510u);
        EXPECT_EQ(words[2].atMs - words[1].atMs, 510u);
    }
    { // a silent device after a frame: the run ends after 401 waits of 10 ms
        Rig rig(instant());
        EXPECT_EQ(rig.program(configOf({"silence=frame:4"})), 3);
        const auto frames = rig.peer.all(kAnyFrame);
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(rig.endMs - frames.back().atMs, 4010u);
    }
}

// Each frame after the first is preceded in the log by the same received request line, because
// after the ready answer the first frame goes out unasked. The run ends with the received OK.
TEST(ProgrammingExchange, LogOfARunAfterReadyNext)
{
    Rig rig;
    ASSERT_EQ(rig.program(configOf({})), 0);
    const QStringList lines = rig.logLines();
    QStringList expected = {"TX ==== START PROGRAMMING ====", "TX RJGV_S1N", "RX 52 45 41 44 59 ", "TX WRITE",
                            "RX 52 45 41 44 59 4E 45 58 54 "};
    const auto frames = rig.peer.all(kAnyFrame);
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0)
            expected << "RX 4E 45 58 54 ";
        // Frame i carries image bytes from i × 32 on, which shownFrame needs in order to know
        // which bytes to mask.
        expected << QStringLiteral("TX ") + shownFrame(frames[i].bytes, int(i) * 32);
    }
    expected << "RX 4F 4B ";
    EXPECT_EQ(lines, expected);
}

TEST(ReadingExchange, StateTable)
{
    // The same result codes as the programming table: 0 success, 1 cable failure, 2 stopped, 3 a
    // device or transfer error.
    const Row rows[] = {
        {"attention: write fails", {}, failingWrite(1), 1},
        {"attention: read fails", {"pull=attention"}, {}, 1},
        {"attention: ERROR", {"error=attention"}, {}, 3},
        {"attention: stopped", {"silence"}, {}, 2, "RJGV_S1N", 3},
        {"version query: write fails", {}, failingWrite(2), 1},
        {"version query: read fails", {"pull=device"}, {}, 1},
        {"version query: stopped", {"silence=device"}, {}, 2, "DEVICE", 2},
        {"read request: write fails", {}, failingWrite(3), 1},
        {"read request: read fails", {"pull=read"}, {}, 1},
        {"read request: ERROR", {"error=read"}, {}, 3},
        {"read request: stopped", {"silence=read"}, {}, 2, "READ", 2},
        {"transfer: NEXT write fails", {}, failingWrite(4), 1},
        {"transfer: NEXT short", {}, shortWrite(5), 1},
        {"transfer: read fails", {"pull=next:3"}, {}, 1},
        {"transfer: bad check byte", {"badsum=next:2"}, {}, 3},
        {"transfer: beyond 4096 bytes", {"overflow"}, {}, 3},
        {"transfer: silent", {"silence=next:2"}, {}, 3},
        {"transfer: the word ERROR is no frame", {"error=next:2"}, {}, 3},
        {"transfer: length byte of 36 ignored", {"longlen"}, {}, 3},
        {"transfer: a pause in the middle of a frame", {"split"}, {}, 3},
        {"transfer: junk before a frame", {"junk"}, {}, 3},
        {"attention: boot text is dropped", {"boot"}, {}, 0},
        {"transfer: stopped", {}, {}, 2, "NEXT", 3},
        {"transfer: end frame", {}, {}, 0},
        {"transfer: 299 bytes", {"short"}, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.stopOn(row.stopKey, row.stopAt);
        const int result = rig.read(configOf(row.faults), row.cableFaults);
        EXPECT_EQ(result, row.result);
        const QByteArray last = rig.peer.writes.empty() ? QByteArray() : rig.peer.writes.back().bytes;
        // A failure counts as a transfer failure only once "NEXT" has been sent, that is, once the
        // block transfer began. Earlier failures send neither OK nor ERROR.
        const bool transferFailed = result == 3 && rig.peer.count("NEXT") > 0;
        // The device hears "OK" after a whole transfer and "ERROR" after a failed one; nothing else
        EXPECT_EQ(rig.peer.count("OK"), result == 0 ? 1 : 0);
        EXPECT_EQ(rig.peer.count("ERROR"), transferFailed ? 1 : 0);
        if (result == 0 || transferFailed) {
            EXPECT_EQ(last, result == 0 ? QByteArray("OK") : QByteArray("ERROR"));
        }
        if (result == 2) {
            EXPECT_LE(int64_t(rig.endMs) - int64_t(rig.peer.stoppedAtMs), 60);
        }
        if (result != 0) {
            EXPECT_TRUE(rig.received.isEmpty()); // the length is set on success only
        }
        EXPECT_FALSE(rig.driver.isOpen(kSerial));
    }
}

TEST(ReadingExchange, ReadsTheWholeBlock)
{
    Rig rig;
    ASSERT_EQ(rig.read(configOf({})), 0);
    EXPECT_EQ(rig.received, rig.image);
    EXPECT_EQ(rig.version, "2.10.0");
    // One NEXT for each of the ten data frames and one more that the end frame answers: 11.
    EXPECT_EQ(rig.peer.count("NEXT"), 11);
    EXPECT_EQ(rig.peer.count("OK"), 1);

    Rig shortBlock; // a block of 299 bytes with a good CRC is handed on as it is, for the worker to refuse
    ASSERT_EQ(shortBlock.read(configOf({"short"})), 0);
    EXPECT_EQ(shortBlock.received.size(), 299);

    Rig extra; // an end frame with more bytes behind it counts as an empty data frame: "NEXT" again,
               // and the clean end frame that answers it ends the reading
    extra.stopOn("NEXT", 14);
    EXPECT_EQ(extra.read(configOf({"endextra"})), 0);
    EXPECT_EQ(extra.peer.count("NEXT"), 12);
    EXPECT_EQ(extra.peer.count("OK"), 1);
    EXPECT_EQ(extra.received.size(), 300);
}

TEST(ReadingExchange, VersionReply)
{
    struct Case {
        const char* name;
        QByteArray reply;
        const char* version;
        int attempts;
    };
    // A good reply is taken at once. Any other reply (a bad check byte, an extra byte, none, or a
    // word) is asked for again up to four times in all, 500 ms apart, and the version falls back
    // to the fixed text.
    const Case cases[] = {
        {"good reply", QByteArray::fromHex("3A03020A00B7"), "2.10.0", 1},
        {"bad check byte", QByteArray::fromHex("3A03020A00B6"), "Н/Д", 4},
        {"one byte too many", QByteArray::fromHex("3A03020A00B700"), "Н/Д", 4},
        {"no reply", QByteArray(), "Н/Д", 4},
        {"ERROR is not final", QByteArray("ERROR"), "Н/Д", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The script stands in for the model for these four words. The NEXT answer is the end
        // frame at once, and the two READs must follow the last DEVICE at 500 ms steps.
        rig.peer.script = {{"RJGV_S1N", {"READY"}},
                           {"DEVICE", {c.reply}},
                           {"READ", {QByteArray(), "READY"}}, // the first READ goes unanswered
                           {"NEXT", {QByteArray::fromHex("3A00C6")}}};
        EXPECT_EQ(rig.read(configOf({})), 0);
        EXPECT_EQ(rig.version, QString::fromUtf8(c.version));
        const auto devices = rig.peer.all("DEVICE");
        ASSERT_EQ(int(devices.size()), c.attempts);
        for (size_t i = 1; i < devices.size(); ++i)
            EXPECT_EQ(devices[i].atMs - devices[i - 1].atMs, 500u);
        const auto reads = rig.peer.all("READ");
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads[0].atMs - devices.back().atMs, 500u);
        EXPECT_EQ(reads[1].atMs - reads[0].atMs, 500u);
    }
}

TEST(ReadingExchange, LogOfASuccessfulRun)
{
    Rig rig;
    ASSERT_EQ(rig.read(configOf({})), 0);
    QStringList expected = {"TX ==== START READING ====", "TX RJGV_S1N", "RX 52 45 41 44 59 ", "TX DEVICE",
                            "RX 3A 03 02 0A 00 B7 ", "TX READ", "RX 52 45 41 44 59 "};
    // The frames are rebuilt from the image the way the model sends them: 32 bytes each, 12 in the
    // last, and a check byte from negSum8 so that each frame sums to 0.
    for (int offset = 0; offset < kImageSize; offset += 32) {
        const int n = std::min(32, kImageSize - offset);
        QByteArray frame;
        frame += char(0x3A);
        frame += char(n);
        frame += rig.image.mid(offset, n);
        frame += char(negSum8(reinterpret_cast<const uint8_t*>(frame.constData()), int(frame.size())));
        expected << "TX 4E 45 58 54 " << QStringLiteral("RX ") + shownFrame(frame, offset);
    }
    expected << "TX 4E 45 58 54 " << "RX 3A 00 C6 ";
    EXPECT_EQ(rig.logLines(), expected); // the closing "OK" is not logged
}

TEST(Exchanges, StopFromAnotherThreadEndsASilentRun)
{
    // Both connection types are tested. A silent device keeps the host repeating the attention
    // word, so only an outside stop can end the run.
    for (bool reading : {false, true}) {
        Rig rig;
        rig.model.setConfig(configOf({"silence"}));
        std::unique_ptr<FTDI_Controller> connection(reading ? new FTDI_ReadCtrl(rig.clock) : new FTDI_Controller(rig.clock));
        connection->setSerialNumber(QString::fromLatin1(kSerial));
        ASSERT_EQ(connection->open(nullptr, 0), 0);
        int result = -1;
        std::thread worker([&] { result = connection->runExchange(); });
        // Waits for the third attention word, so the stop lands while the run is in its repeat
        // loop.
        while (rig.peer.count("RJGV_S1N") < 3)
            std::this_thread::yield();
        connection->stop();
        worker.join();
        EXPECT_EQ(result, 2);
    }
}

TEST(Exchanges, StopBeforeTheExchangeStartsIsKept)
{
    Rig rig;
    FTDI_Controller connection(rig.clock);
    connection.setSerialNumber(QString::fromLatin1(kSerial));
    ASSERT_EQ(connection.open(reinterpret_cast<const uint8_t*>(rig.image.constData()), kImageSize), 0);
    connection.stop(); // pressed while the worker was still opening the cable
    EXPECT_EQ(connection.runExchange(), 2);
    // The kept stop ends the run before the attention word, so nothing reached the cable.
    EXPECT_EQ(rig.peer.count("RJGV_S1N"), 0);
}

TEST(ProgrammingExchange, EndFrameSentAtMostFourTimes)
{
    Rig rig;
    EXPECT_EQ(rig.program(configOf({"endnext"})), 3);
    const auto frames = rig.peer.all(kAnyFrame);
    ASSERT_EQ(frames.size(), 10u + 4u); // the image, the end frame and three resends
    // From index 10 on, every frame is the empty end frame.
    for (size_t i = 10; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].bytes, QByteArray::fromHex("3A00C6"));
    EXPECT_EQ(rig.model.programmedCount(), 0);
}

TEST(ReadingExchange, NoSecretInTheLogWhateverTheDeviceSends)
{
    // overflow: the device sends its block again past the 300 bytes, secrets and all.
    for (const char* fault : {"junk", "split", "garbage=next", "badsum", "boot", "overflow"}) {
        SCOPED_TRACE(fault);
        Rig rig;
        // PIN codes (image bytes 22..31) and passwords (184..223) of a byte no other field holds
        for (int i = 0; i < kImageSize; ++i)
            if ((i >= 22 && i <= 31) || (i >= 184 && i <= 223))
                rig.image[i] = char(0xE7);
        // The result is not checked here; only the log matters.
        rig.read(configOf({fault}));
        const QString log = rig.logLines().join(QLatin1Char('\n'));
        // Searching the joined text catches an unmasked secret in any line, whether sent or
        // received.
        EXPECT_FALSE(log.contains(QStringLiteral("E7"))) << log.toStdString();
        if (QByteArray(fault) == "junk") { // the frame is found behind the junk byte and masked
            // The first data frame: 0x3A, length 32, the first 32 image bytes and its check byte,
            // expected in the log right behind the received junk byte FF.
            QByteArray frame = QByteArray(1, char(0x3A)) + char(32) + rig.image.left(32);
            frame += char(negSum8(reinterpret_cast<const uint8_t*>(frame.constData()), int(frame.size())));
            EXPECT_TRUE(rig.logLines().contains(QStringLiteral("RX FF ") + shownFrame(frame, 0)));
        }
    }
}
