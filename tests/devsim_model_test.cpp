// The simulated device driven by hand: the bytes a host would write go in, the replies the
// device queues on its line are recorded with their moments.
#include "devsim/device_model.h"
#include "link/checksums.h"

#include <gtest/gtest.h>

#include <vector>

using namespace k7t;

namespace {

// The checksum functions take unsigned bytes, so a `QByteArray`'s data is viewed through this
// cast.
const uint8_t* u8(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }

// One write the device queued on its line, with the simulated millisecond at which it is due at
// the host.
struct Chunk {
    QByteArray bytes;
    uint64_t atMs;
};

// Keeps what the device would put on the line instead of delivering it: each queued chunk with its
// moment, and each moment at which the device pulled the cable.
class RecordingLine : public SimLine {
public:
    void sendToHost(const QByteArray& bytes, uint64_t atMs) override { chunks.push_back({bytes, atMs}); }
    void pullAt(uint64_t atMs) override { pulls.push_back(atMs); }
    std::vector<Chunk> chunks;
    std::vector<uint64_t> pulls;
};

// A host that says one thing at a time and collects what the device queued in answer.
struct Host {
    explicit Host(DeviceConfig config = {}) : device(std::move(config)) {}
    // Feeds the bytes at the current moment and returns only the chunks queued by this call. The
    // clock then moves on 1000 ms, so a caller that wants the moment of its message must read
    // `now` before calling.
    std::vector<Chunk> sayChunks(const QByteArray& bytes)
    {
        const size_t before = line.chunks.size();
        device.onHostBytes(bytes, now, line);
        std::vector<Chunk> answer(line.chunks.begin() + long(before), line.chunks.end());
        now += 1000;
        return answer;
    }
    QByteArray say(const QByteArray& bytes)
    {
        QByteArray all;
        for (const Chunk& c : sayChunks(bytes))
            all += c.bytes;
        return all;
    }
    DeviceModel device;
    RecordingLine line;
    uint64_t now = 1000;
};

// Builds a frame as the host sends it: 0x3A, the data length, the data, then `negSum8` of those
// bytes so that the whole frame sums to 0. Empty data gives 3A 00 C6, which is `kEndFrame`.
QByteArray frame(const QByteArray& data)
{
    QByteArray f;
    f.append(char(0x3A));
    f.append(char(data.size()));
    f.append(data);
    f.append(char(negSum8(u8(f), int(f.size()))));
    return f;
}

const QByteArray kEndFrame = QByteArray::fromHex("3A00C6");

// Byte i is (i * 7 + seed) & 0xFF, so blocks with different seeds differ and a stored block can be
// told from an older one.
QByteArray pattern(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + seed) & 0xFF);
    return b;
}

// What a host sends to program image: the data frames (32 bytes, the last 12) and the end frame.
std::vector<QByteArray> imageFrames(const QByteArray& image)
{
    std::vector<QByteArray> frames;
    // For 300 bytes the offsets run 0, 32, …, 288: nine frames of 32 and one of 12, then the end
    // frame, eleven in all.
    for (int offset = 0; offset < image.size(); offset += 32)
        frames.push_back(frame(image.mid(offset, 32)));
    frames.push_back(kEndFrame);
    return frames;
}

// Parses the fault text and returns a config holding just that fault; the parser's error message
// is printed if it refuses the text.
DeviceConfig withFault(const char* text)
{
    DeviceConfig config;
    DeviceFaultSpec fault;
    QString error;
    EXPECT_TRUE(parseDeviceFault(QString::fromLatin1(text), &fault, &error)) << qPrintable(error);
    config.faults.push_back(fault);
    return config;
}

// Reads the whole block the way a host does; returns the data frames and the last reply.
std::vector<QByteArray> readFrames(Host& host, int maxNext = 20)
{
    std::vector<QByteArray> frames;
    // `startsWith` rather than equality lets an end frame followed by extra bytes end the read;
    // `maxNext` bounds the loop for a device that never sends one.
    for (int i = 0; i < maxNext; ++i) {
        const QByteArray reply = host.say("NEXT");
        frames.push_back(reply);
        if (reply.startsWith(kEndFrame))
            break;
    }
    return frames;
}

} // namespace

class DevsimProgramming : public ::testing::TestWithParam<WriteAnswer> {};

TEST_P(DevsimProgramming, StoresExactlyTheImage)
{
    DeviceConfig config;
    config.writeAnswer = GetParam();
    Host host(config);
    const QByteArray image = pattern(300, 3);

    EXPECT_EQ(host.say("RJGV_S1N"), "READY");
    // Taken before `sayChunks`, which moves the clock on after the call, so this is the moment
    // WRITE was said.
    const uint64_t writeAt = host.now;
    const std::vector<Chunk> ready = host.sayChunks("WRITE");
    // ReadyNext answers WRITE in one chunk; Ready answers in two, with the NEXT coming
    // `kDeviceSecondChunkMs` after the READY.
    if (GetParam() == WriteAnswer::ReadyNext) {
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0].bytes, "READYNEXT");
    } else {
        // The device asks for the first block itself, in a read of its own.
        ASSERT_EQ(ready.size(), 2u);
        EXPECT_EQ(ready[0].bytes, "READY");
        EXPECT_EQ(ready[1].bytes, "NEXT");
        EXPECT_EQ(ready[1].atMs - writeAt, kDeviceSecondChunkMs);
    }
    const std::vector<QByteArray> frames = imageFrames(image);
    ASSERT_EQ(frames.size(), 11u);
    // Each data frame is answered with NEXT, and nothing is stored until the end frame.
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        EXPECT_EQ(host.say(frames[i]), "NEXT") << "frame " << i;
    EXPECT_EQ(host.device.programmedCount(), 0);
    // Only the end frame, after all 300 bytes, stores the block and counts a programming.
    EXPECT_EQ(host.say(kEndFrame), "OK");
    EXPECT_EQ(host.device.block(), image);
    EXPECT_EQ(host.device.programmedCount(), 1);

    // A second programming replaces the block.
    const QByteArray second = pattern(300, 99);
    host.say("RJGV_S1N");
    host.say("WRITE");
    for (const QByteArray& f : imageFrames(second))
        host.say(f);
    EXPECT_EQ(host.device.block(), second);
    EXPECT_EQ(host.device.programmedCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(WriteAnswers, DevsimProgramming,
                         ::testing::Values(WriteAnswer::Ready, WriteAnswer::ReadyNext));

TEST(DevsimReading, VersionThenBlockInFramesThenEndFrame)
{
    DeviceConfig config;
    Host host(config);
    const QByteArray block = pattern(300, 11);
    // `setBlock` takes only a 300-byte block; a 299-byte one is refused and leaves the block as it
    // was.
    ASSERT_TRUE(host.device.setBlock(block));
    EXPECT_FALSE(host.device.setBlock(pattern(299, 1)));

    EXPECT_EQ(host.say("RJGV_S1N"), "READY");
    // DEVICE is answered with a frame of three data bytes, laid out as the version set below
    // shows: major, minor, build.
    EXPECT_EQ(host.say("DEVICE"), QByteArray::fromHex("3A03020A00B7"));
    EXPECT_EQ(host.say("READ"), "READY");
    const std::vector<QByteArray> frames = readFrames(host);
    ASSERT_EQ(frames.size(), 11u);
    QByteArray data;
    for (size_t i = 0; i < 10; ++i) {
        const QByteArray& f = frames[i];
        // Nine frames carry 32 data bytes and the tenth carries 12, each wrapped in the start
        // byte, length and check byte.
        ASSERT_EQ(f.size(), (i < 9 ? 32 : 12) + 3) << "frame " << i;
        EXPECT_EQ(uint8_t(f[0]), 0x3A);
        EXPECT_EQ(uint8_t(f[1]), f.size() - 3);
        EXPECT_EQ(negSum8(u8(f), int(f.size())), 0) << "frame " << i;
        data += f.mid(2, f.size() - 3);
    }
    EXPECT_EQ(frames[10], kEndFrame);
    EXPECT_EQ(data, block);
    // After the end frame, NEXT gets the end frame again until OK closes the reading; OK itself
    // gets no reply, and NEXT is then ignored.
    EXPECT_EQ(host.say("NEXT"), kEndFrame);
    EXPECT_EQ(host.say("OK"), "");
    EXPECT_EQ(host.say("NEXT"), ""); // the reading is over

    // Another version, and a new reading starts at the beginning again.
    config.versionMajor = 3;
    config.versionMinor = 1;
    config.versionBuild = 200;
    host.device.setConfig(config);
    const QByteArray version = host.say("DEVICE");
    // 200 is 0xC8, so the reply starts 3A 03 03 01 C8; the attention word was not said again
    // before this DEVICE.
    EXPECT_EQ(version.left(5), QByteArray::fromHex("3A030301C8"));
    EXPECT_EQ(negSum8(u8(version), 6), 0);
    host.say("READ");
    EXPECT_EQ(host.say("NEXT"), frame(block.left(32)));
}

// The same stream given whole and in pieces of 1 to 35 bytes must give the same replies and block.
// Pieces of 34 and 35 cut around a full 35-byte frame, so frames arrive split or joined with the
// next message.
TEST(DevsimInput, OddChunksGiveTheSameConversation)
{
    const QByteArray image = pattern(300, 5);
    QByteArray stream = "RJGV_S1N" "WRITE";
    for (const QByteArray& f : imageFrames(image))
        stream += f;
    stream += "RJGV_S1N" "DEVICE" "READ" "NEXT";

    Host whole;
    // Replies are compared as joined bytes, so only their order counts, not how they were chunked
    // or timed.
    const QByteArray expected = whole.say(stream);
    ASSERT_EQ(whole.device.block(), image);

    for (int step : {1, 2, 3, 7, 34, 35}) {
        Host host;
        QByteArray replies;
        for (int offset = 0; offset < stream.size(); offset += step)
            replies += host.say(stream.mid(offset, step));
        EXPECT_EQ(replies, expected) << "chunks of " << step;
        EXPECT_EQ(host.device.block(), image) << "chunks of " << step;
    }
}

TEST(DevsimInput, RefusesWhatADeviceCannotTake)
{
    const QByteArray image = pattern(300, 9);
    QByteArray badCheck = frame(image.left(32));
    // Adding 1 to the check byte makes the frame sum to 1 instead of 0.
    badCheck[badCheck.size() - 1] = char(badCheck[badCheck.size() - 1] + 1);
    // 33 data bytes is one above the largest frame the device takes.
    QByteArray tooLong = frame(pattern(33, 0));
    QByteArray badEnd = QByteArray::fromHex("3A00C7");

    struct Case {
        const char* name;
        int goodFrames;      // frames of the image sent first
        QByteArray then;     // what follows
        QByteArray expected; // the device's answer to it
    } cases[] = {
        {"bad check byte", 2, badCheck, "ERROR"},
        {"length above 32", 0, tooLong, "ERROR"},
        {"data beyond 300 bytes", 10, frame(QByteArray(1, 'x')), "ERROR"},
        {"end frame after 288 bytes", 9, kEndFrame, "ERROR"},
        {"end frame with a bad check", 10, badEnd, "ERROR"},
    };
    for (const Case& c : cases) {
        Host host;
        const QByteArray old = pattern(300, 1);
        host.device.setBlock(old);
        host.say("RJGV_S1N");
        host.say("WRITE");
        const std::vector<QByteArray> frames = imageFrames(image);
        for (int i = 0; i < c.goodFrames; ++i)
            EXPECT_EQ(host.say(frames[size_t(i)]), "NEXT") << c.name;
        EXPECT_EQ(host.say(c.then), c.expected) << c.name;
        // An ERROR ends the whole transfer, not just the frame: the end frame that follows is
        // ignored, and the block set before WRITE is what remains.
        EXPECT_EQ(host.say(kEndFrame), "") << c.name << ": the transfer was dropped";
        EXPECT_EQ(host.device.block(), old) << c.name;
        EXPECT_EQ(host.device.programmedCount(), 0) << c.name;
    }

    // Nothing is answered before the attention word; stray bytes do not stop it.
    Host host;
    EXPECT_EQ(host.say("WRITE"), "");
    EXPECT_EQ(host.say("DEVICE"), "");
    EXPECT_EQ(host.say("READ"), "");
    // Bytes before the attention word, even a repeated first part of it, are skipped, and the
    // whole word is still found.
    EXPECT_EQ(host.say(QByteArray::fromHex("00FF52") + "RJRJGV_S1N"), "READY");
}

// A fault given without arguments takes a default step, index or value. For example, badsum spoils
// the first NEXT, longlen is 36, boot is 120 and flip is 100. Names and steps are read in any
// case.
TEST(DevsimFaults, ParseNamesAndArguments)
{
    struct Good {
        const char* text;
        DeviceFault fault;
        DeviceStep step;
        int index;
        int value;
    } good[] = {
        {"silence", DeviceFault::Silence, DeviceStep::Any, 0, 0},
        {"silence=device", DeviceFault::Silence, DeviceStep::Device, 0, 0},
        {"error=frame:3", DeviceFault::Error, DeviceStep::Frame, 3, 0},
        {"ERROR=Next", DeviceFault::Error, DeviceStep::Next, 0, 0},
        {"pull=end", DeviceFault::Pull, DeviceStep::End, 0, 0},
        {"badsum", DeviceFault::BadCheck, DeviceStep::Next, 1, 0},
        {"badsum=device", DeviceFault::BadCheck, DeviceStep::Device, 0, 0},
        {"split", DeviceFault::Split, DeviceStep::Next, 0, 0},
        {"split=attention", DeviceFault::Split, DeviceStep::Attention, 0, 0},
        {"garbage", DeviceFault::Garbage, DeviceStep::Any, 0, 0},
        {"endextra", DeviceFault::EndExtra, DeviceStep::Any, 0, 0},
        {"longlen", DeviceFault::LongLength, DeviceStep::Any, 0, 36},
        {"longlen=255", DeviceFault::LongLength, DeviceStep::Any, 0, 255},
        {"overflow", DeviceFault::Overflow, DeviceStep::Any, 0, 0},
        {"short", DeviceFault::ShortBlock, DeviceStep::Any, 0, 0},
        {"slow=450", DeviceFault::Slow, DeviceStep::Any, 0, 450},
        {"boot", DeviceFault::BootText, DeviceStep::Any, 0, 120},
        {"boot=4000", DeviceFault::BootText, DeviceStep::Any, 0, 4000},
        {"earlyok", DeviceFault::EarlyOk, DeviceStep::Any, 0, 1},
        {"earlyok=9", DeviceFault::EarlyOk, DeviceStep::Any, 0, 9},
        {"endnext", DeviceFault::EndNext, DeviceStep::Any, 0, 0},
        {"junk", DeviceFault::Junk, DeviceStep::Next, 0, 0},
        {"junk=device", DeviceFault::Junk, DeviceStep::Device, 0, 0},
        {"flip", DeviceFault::Flip, DeviceStep::Any, 0, 100},
        {"flip=300", DeviceFault::Flip, DeviceStep::Any, 0, 300},
    };
    for (const Good& g : good) {
        DeviceFaultSpec wanted;
        QString error;
        ASSERT_TRUE(parseDeviceFault(QString::fromLatin1(g.text), &wanted, &error)) << g.text << ": " << qPrintable(error);
        EXPECT_EQ(wanted.fault, g.fault) << g.text;
        EXPECT_EQ(wanted.step, g.step) << g.text;
        EXPECT_EQ(wanted.index, g.index) << g.text;
        EXPECT_EQ(wanted.value, g.value) << g.text;
    }
    // Refused are unknown names and steps, error and pull without a step, steps or arguments a
    // fault does not take, and a frame index of 0. Values out of range are refused too: longlen 32
    // or 256 against 36 and 255 accepted, and flip 0 or 301 against 100 and 300.
    for (const char* bad : {"", "fire", "error", "pull", "error=nowhere", "error=write:2", "error=frame:0",
                            "badsum=write", "endextra=1", "slow", "slow=0", "slow=abc", "longlen=35x",
                            "longlen=32", "longlen=256", "boot=99", "earlyok=0", "endnext=1", "flip=0", "flip=301"}) {
        QString error;
        DeviceFaultSpec wanted;
        EXPECT_FALSE(parseDeviceFault(QString::fromLatin1(bad), &wanted, &error)) << bad;
        EXPECT_FALSE(error.isEmpty()) << bad;
    }
    const QString help = deviceFaultHelp();
    for (const char* name : {"silence", "error=", "pull=", "badsum", "split", "garbage", "endextra", "longlen",
                             "overflow", "short", "slow=", "boot", "earlyok", "endnext", "junk", "flip"})
        EXPECT_TRUE(help.contains(QLatin1String(name))) << name;
}

// "ERROR" at each step of both conversations: the steps before it go as usual.
TEST(DevsimFaults, ErrorAtAChosenStep)
{
    const QByteArray image = pattern(300, 2);
    std::vector<QByteArray> programming = {"RJGV_S1N", "WRITE"};
    for (const QByteArray& f : imageFrames(image))
        programming.push_back(f);
    const std::vector<QByteArray> reading = {"RJGV_S1N", "DEVICE", "READ", "NEXT", "NEXT", "NEXT"};

    struct Case {
        const char* fault;
        bool readingConversation;
        size_t errorAt; // index of the message answered with "ERROR"
    } cases[] = {
        {"error=attention", false, 0}, {"error=write", false, 1}, {"error=frame:3", false, 4},
        {"error=end", false, 12},      {"error=device", true, 1}, {"error=read", true, 2},
        {"error=next:2", true, 4},
    };
    // `errorAt` counts messages from 0. In programming, the attention word is 0, WRITE is 1 and
    // data frames start at 2, so frame:3 is message 4 and end, after ten data frames, is 12. In
    // reading, next:2 is the second NEXT, message 4.
    for (const Case& c : cases) {
        Host host(withFault(c.fault));
        const std::vector<QByteArray>& script = c.readingConversation ? reading : programming;
        for (size_t i = 0; i <= c.errorAt; ++i) {
            const QByteArray reply = host.say(script[i]);
            if (i == c.errorAt)
                EXPECT_EQ(reply, "ERROR") << c.fault;
            else
                EXPECT_NE(reply, "ERROR") << c.fault << " message " << i;
        }
        EXPECT_EQ(host.device.programmedCount(), 0) << c.fault;
    }
}

TEST(DevsimFaults, SilenceAndPull)
{
    {
        Host host(withFault("silence"));
        // With no step, silence mutes the attention word too.
        EXPECT_EQ(host.say("RJGV_S1N"), "");
        EXPECT_EQ(host.say("DEVICE"), "");
    }
    {
        Host host(withFault("silence=device"));
        // `silence=device` mutes only DEVICE; the conversation goes on for READ.
        EXPECT_EQ(host.say("RJGV_S1N"), "READY");
        EXPECT_EQ(host.say("DEVICE"), "");
        EXPECT_EQ(host.say("READ"), "READY");
    }
    {
        Host host(withFault("pull=frame:5"));
        host.say("RJGV_S1N");
        host.say("WRITE");
        const std::vector<QByteArray> frames = imageFrames(pattern(300, 4));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(host.say(frames[size_t(i)]), "NEXT");
        EXPECT_TRUE(host.line.pulls.empty());
        // Read before `say`, which moves the clock on, so the pull is due at the moment the fifth
        // frame was sent. Afterwards the device stays pulled and answers nothing.
        const uint64_t pullTime = host.now;
        EXPECT_EQ(host.say(frames[4]), "");
        ASSERT_EQ(host.line.pulls.size(), 1u);
        EXPECT_EQ(host.line.pulls[0], pullTime);
        EXPECT_TRUE(host.device.pulled());
        EXPECT_EQ(host.say("RJGV_S1N"), "");
    }
}

TEST(DevsimFaults, WhatTheDeviceSends)
{
    const QByteArray block = pattern(300, 8);
    // Each host starts with the block set and the attention word already answered, so each case
    // runs with only its own fault.
    const auto reader = [&](const char* fault) {
        auto host = std::make_unique<Host>(withFault(fault));
        host->device.setBlock(block);
        host->say("RJGV_S1N");
        return host;
    };
    {
        // The frame's bytes are right but its check byte is not, and the second frame is whole
        // again. `badsum=device` spoils the six-byte DEVICE reply in the same way.
        auto host = reader("badsum");
        host->say("READ");
        const QByteArray first = host->say("NEXT");
        EXPECT_EQ(first.left(34), frame(block.left(32)).left(34));
        EXPECT_NE(negSum8(u8(first), int(first.size())), 0);
        EXPECT_EQ(host->say("NEXT"), frame(block.mid(32, 32)));
        EXPECT_NE(negSum8(u8(reader("badsum=device")->say("DEVICE")), 6), 0);
    }
    {
        // split sends the first frame in two chunks, the second 30 ms after the first.
        auto host = reader("split");
        host->say("READ");
        const uint64_t sent = host->now;
        const std::vector<Chunk> chunks = host->sayChunks("NEXT");
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0].bytes + chunks[1].bytes, frame(block.left(32)));
        EXPECT_EQ(chunks[0].atMs, sent);
        EXPECT_EQ(chunks[1].atMs, sent + 30);
    }
    {
        // `garbage=read` follows READY with extra bytes, none of them zero; the next NEXT is a
        // normal frame.
        auto host = reader("garbage=read");
        const QByteArray reply = host->say("READ");
        EXPECT_TRUE(reply.startsWith("READY"));
        EXPECT_GT(reply.size(), 5);
        EXPECT_FALSE(reply.contains('\0'));
        EXPECT_EQ(host->say("NEXT"), frame(block.left(32)));
    }
    {
        // endextra puts bytes after the end frame; `readFrames` still stops there because it
        // matches only the start.
        auto host = reader("endextra");
        host->say("READ");
        const std::vector<QByteArray> frames = readFrames(*host);
        ASSERT_EQ(frames.size(), 11u);
        EXPECT_TRUE(frames[10].startsWith(kEndFrame));
        EXPECT_GT(frames[10].size(), 3);
    }
    {
        // The length byte says 40 and 40 data bytes follow, making 43 bytes with start, length and
        // check, and the frame still sums to 0.
        auto host = reader("longlen=40");
        host->say("READ");
        const QByteArray f = host->say("NEXT");
        ASSERT_EQ(f.size(), 43);
        EXPECT_EQ(uint8_t(f[1]), 40);
        EXPECT_EQ(negSum8(u8(f), 43), 0);
    }
    {
        // overflow never sends the end frame: 140 full frames give 140 × 32 = 4480 bytes, more
        // than 4096.
        auto host = reader("overflow");
        host->say("READ");
        int received = 0;
        for (int i = 0; i < 140; ++i) {
            const QByteArray f = host->say("NEXT");
            ASSERT_EQ(f.size(), 35) << "frame " << i;
            received += 32;
        }
        EXPECT_GT(received, 4096);
    }
    {
        // short sends 299 bytes: the first 297 of the block, then two bytes that bring `crc16`
        // over all 299 to 0, that is, the CRC of those 297 bytes stored low byte first.
        auto host = reader("short");
        host->say("READ");
        const std::vector<QByteArray> frames = readFrames(*host);
        QByteArray data;
        for (const QByteArray& f : frames)
            if (f != kEndFrame)
                data += f.mid(2, f.size() - 3);
        EXPECT_EQ(frames.back(), kEndFrame);
        EXPECT_EQ(data.size(), 299);
        EXPECT_EQ(data.left(297), block.left(297));
        EXPECT_EQ(crc16(u8(data), 299), 0);
    }
    {
        // `slow=250` holds back both chunks of the two-chunk WRITE answer by 250 ms, keeping
        // `kDeviceSecondChunkMs` between them.
        auto host = reader("slow=250");
        const uint64_t sent = host->now;
        const std::vector<Chunk> chunks = host->sayChunks("WRITE");
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0].atMs, sent + 250);
        EXPECT_EQ(chunks[1].atMs, sent + 250 + kDeviceSecondChunkMs);
    }
}
