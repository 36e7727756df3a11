/*
 * Simulates the device at the far end of the programming cable, and turns fault texts such as
 * "badsum=next:2" into DeviceFaultSpec values. onHostBytes collects the host's bytes. Any part of
 * them the service part does not consume goes to programmingBytes, which cuts them into words and
 * frames. onWord and onFrame then move a small state machine (Asleep, Attentive, Writing, Reading)
 * and keep the stored block. Before a step is handled, passesFaults decides whether the configured
 * faults pull the cable, keep silent or turn the answer into an error. answer then reshapes the
 * reply bytes by the remaining faults and schedules them on the SimLine at their send times.
 */
#include "devsim/device_model.h"

#include "link/checksums.h"

#include <algorithm>
#include <array>

namespace k7t {

namespace {

// The device's own replies reuse kNext, kOk and kError, next to the literal READY and READYNEXT
// answers.
const QByteArray kAttention = QByteArrayLiteral("RJGV_S1N");
const QByteArray kWrite = QByteArrayLiteral("WRITE");
const QByteArray kDevice = QByteArrayLiteral("DEVICE");
const QByteArray kRead = QByteArrayLiteral("READ");
const QByteArray kNext = QByteArrayLiteral("NEXT");
const QByteArray kOk = QByteArrayLiteral("OK");
const QByteArray kError = QByteArrayLiteral("ERROR");
// What the host may send; none of them is the beginning of another.
const std::array<const QByteArray*, 7> kHostWords = {&kAttention, &kWrite, &kDevice, &kRead,
                                                     &kNext, &kOk, &kError};

// Extra bytes of the garbage faults: no zero byte, so they cannot pass for a terminator.
const QByteArray kGarbage = QByteArrayLiteral("\xA5\x5A\x7F");
// A frame is this byte, a length byte L, L data bytes and a check byte, L + 3 bytes in all;
// onFrame accepts it when negSum8 over every byte comes to zero.
constexpr uint8_t kFrameStart = 0x3A;
// Put in front of the first reply only, by the junk fault.
constexpr uint8_t kJunkByte = 0xFF;

// What a device prints when it starts: printable text without a frame start (':').
QByteArray bootText(int size)
{
    static const QByteArray line = QByteArrayLiteral("K7T BOOT 2.10.0 GSM INIT SIM1 OK\r\n");
    // Repeats the 34-byte line and cuts it to exactly size bytes: for the default 120, four copies
    // (136 bytes) are cut to 120.
    QByteArray text;
    while (text.size() < size)
        text += line;
    return text.left(size);
}

const uint8_t* u8(const QByteArray& bytes) { return reinterpret_cast<const uint8_t*>(bytes.constData()); }

// An empty data part gives the three-byte end frame: start byte, length 0, check byte. The length
// byte keeps only the low 8 bits of the data size.
QByteArray frameOf(const QByteArray& data)
{
    QByteArray frame;
    frame.append(char(kFrameStart));
    frame.append(char(uint8_t(data.size())));
    frame.append(data);
    frame.append(char(negSum8(u8(frame), int(frame.size()))));
    return frame;
}

// What may follow '=' in a fault text: nothing, a step that may or must be given, or a number
// checked against low..high.
enum class ArgKind { None, StepOptional, StepRequired, Number };

struct FaultName {
    const char* name;
    DeviceFault fault;
    ArgKind arg;
    const char* help;
    int low = 0, high = 0, byDefault = 0; // Number: its range, and its value when not given (0: required)
};

// parseDeviceFault takes the first entry whose name matches, and deviceFaultHelp prints the
// entries in this order.
const FaultName kFaultNames[] = {
    {"silence", DeviceFault::Silence, ArgKind::StepOptional,
     "silence[=STEP]   answer nothing (at STEP, or ever)"},
    {"error", DeviceFault::Error, ArgKind::StepRequired,
     "error=STEP       answer \"ERROR\" at STEP and drop the transfer"},
    {"pull", DeviceFault::Pull, ArgKind::StepRequired,
     "pull=STEP        pull the cable when STEP arrives"},
    {"badsum", DeviceFault::BadCheck, ArgKind::StepOptional,
     "badsum[=STEP]    send a frame with a wrong check byte (STEP next[:N], device or\n"
     "                 cmd[:N]; default next:1, the first data frame of a reading)"},
    {"split", DeviceFault::Split, ArgKind::StepOptional,
     "split[=STEP]     send the reply in two chunks 30 ms apart (default next: every\n"
     "                 frame of a reading)"},
    {"garbage", DeviceFault::Garbage, ArgKind::StepOptional,
     "garbage[=STEP]   append extra bytes to the reply (at STEP, or to every reply)"},
    {"endextra", DeviceFault::EndExtra, ArgKind::None,
     "endextra         follow the first end frame of a reading with extra bytes"},
    {"longlen", DeviceFault::LongLength, ArgKind::Number,
     "longlen[=L]      reading frames carry length byte L (33..255, default 36) and L bytes", 33, 255, 36},
    {"overflow", DeviceFault::Overflow, ArgKind::None,
     "overflow         a reading never ends: frames keep coming past 4096 bytes"},
    {"short", DeviceFault::ShortBlock, ArgKind::None,
     "short            a reading delivers 299 bytes whose crc16 is good"},
    {"slow", DeviceFault::Slow, ArgKind::Number,
     "slow=MS          delay every reply by MS milliseconds (1..60000)", 1, 60000, 0},
    {"boot", DeviceFault::BootText, ArgKind::Number,
     "boot[=N]         print N bytes of boot text (100..4000, default 120) before answering\n"
     "                 the first attention word, as a device does after a power cycle", 100, 4000, 120},
    {"earlyok", DeviceFault::EarlyOk, ArgKind::Number,
     "earlyok[=N]      answer \"OK\" instead of \"NEXT\" to data frame N (default 1)", 1, 100000, 1},
    {"endnext", DeviceFault::EndNext, ArgKind::None,
     "endnext          answer every end frame with \"NEXT\", never \"OK\""},
    {"junk", DeviceFault::Junk, ArgKind::StepOptional,
     "junk[=STEP]      send a junk byte before the reply (default next: every frame of a\n"
     "                 reading)"},
    {"flip", DeviceFault::Flip, ArgKind::Number,
     "flip[=N]         store byte N (1..300, default 100) of a programmed block inverted,\n"
     "                 yet answer \"OK\" as usual", 1, 300, 100},
};

struct StepName {
    const char* name;
    DeviceStep step;
    bool counted;
};

// Only steps marked counted accept ":N"; giving an index to any other step is an error.
const StepName kStepNames[] = {
    {"attention", DeviceStep::Attention, false}, {"write", DeviceStep::Write, false},
    {"frame", DeviceStep::Frame, true},          {"end", DeviceStep::End, false},
    {"device", DeviceStep::Device, false},       {"read", DeviceStep::Read, false},
    {"next", DeviceStep::Next, true},
    {"wake", DeviceStep::Wake, false},           {"cmd", DeviceStep::Command, true},
};

// Returns false so that callers can write "return fail(...)"; the reason is stored only when error
// is not null.
bool fail(QString* error, const QString& reason)
{
    if (error)
        *error = reason;
    return false;
}

// "next:3" gives step Next with index 3; a plain "next" gives index 0, which fault() takes as
// every occurrence. "write:2" fails because write is not counted, and so does an index that is not
// a number or lies outside 1..100000.
bool parseStep(const QString& text, DeviceFaultSpec* wanted, QString* error)
{
    const QString name = text.section(QLatin1Char(':'), 0, 0);
    const bool hasIndex = text.contains(QLatin1Char(':'));
    for (const StepName& s : kStepNames) {
        if (name != QLatin1String(s.name))
            continue;
        wanted->step = s.step;
        wanted->index = 0;
        if (!hasIndex)
            return true;
        bool ok = false;
        const int index = text.section(QLatin1Char(':'), 1).toInt(&ok);
        if (!s.counted || !ok || index < 1 || index > 100000)
            return fail(error, QStringLiteral("bad step \"%1\": only frame:N, next:N and cmd:N take a number N >= 1").arg(text));
        wanted->index = index;
        return true;
    }
    return fail(error, QStringLiteral("unknown step \"%1\" (attention, write, frame[:N], end, device, read, next[:N], "
                                      "wake, cmd[:N])")
                           .arg(text));
}

} // namespace

// The name is whatever comes before the first '=', trimmed and lowercased, and the argument is
// what follows it. So "LongLen = 40" gives longlen with value 40, a bare "longlen" takes the
// default 36, and a bare "slow" fails because its byDefault of 0 marks the number as required.
bool parseDeviceFault(const QString& text, DeviceFaultSpec* out, QString* error)
{
    const int eq = text.indexOf(QLatin1Char('='));
    const QString name = (eq < 0 ? text : text.left(eq)).trimmed().toLower();
    const bool hasArg = eq >= 0;
    const QString arg = hasArg ? text.mid(eq + 1).trimmed().toLower() : QString();

    for (const FaultName& f : kFaultNames) {
        if (name != QLatin1String(f.name))
            continue;
        DeviceFaultSpec wanted;
        wanted.fault = f.fault;
        switch (f.arg) {
        case ArgKind::None:
            if (hasArg)
                return fail(error, QStringLiteral("fault \"%1\" takes no argument").arg(name));
            break;
        case ArgKind::StepRequired:
            if (!hasArg)
                return fail(error, QStringLiteral("fault \"%1\" needs a step: %1=STEP").arg(name));
            // Once a required step is known to be present, it is parsed the same way as an
            // optional one.
            [[fallthrough]];
        case ArgKind::StepOptional:
            if (hasArg && !parseStep(arg, &wanted, error))
                return false;
            break;
        case ArgKind::Number: {
            if (!hasArg && f.byDefault == 0)
                return fail(error, QStringLiteral("fault \"%1\" needs a number: %1=N").arg(name));
            bool ok = true;
            // ok starts true so that a default value passes straight to the range check.
            wanted.value = hasArg ? arg.toInt(&ok) : f.byDefault;
            if (!ok || wanted.value < f.low || wanted.value > f.high)
                return fail(error, QStringLiteral("bad number for fault \"%1\": %2").arg(name, arg));
            break;
        }
        }
        // A bare badsum means next:1. Only next, device and cmd are allowed, and answer alters
        // only replies that begin with a frame start byte.
        if (wanted.fault == DeviceFault::BadCheck) {
            if (!hasArg) {
                wanted.step = DeviceStep::Next;
                wanted.index = 1;
            } else if (wanted.step != DeviceStep::Next && wanted.step != DeviceStep::Device
                       && wanted.step != DeviceStep::Command) {
                return fail(error, QStringLiteral("fault \"badsum\" applies to next[:N], device or cmd[:N] only"));
            }
        }
        // Without a step, split and junk hit every NEXT of a reading (index 0).
        if ((wanted.fault == DeviceFault::Split || wanted.fault == DeviceFault::Junk) && !hasArg)
            wanted.step = DeviceStep::Next;
        // out may be null, in which case the text is only checked.
        if (out)
            *out = wanted;
        return true;
    }
    return fail(error, QStringLiteral("unknown fault \"%1\"").arg(name));
}

QString deviceFaultHelp()
{
    QString help;
    for (const FaultName& f : kFaultNames)
        help += QLatin1String("  ") + QString::fromLatin1(f.help).replace(QLatin1Char('\n'), QLatin1String("\n  "))
                + QLatin1Char('\n');
    help += QStringLiteral("STEP is one of: attention, write, frame[:N] (data frame N received while being\n"
                           "programmed, from 1; no N: every frame), end (the end frame received), device,\n"
                           "read, next[:N] (the N-th \"NEXT\" of a reading; no N: every one); in the service\n"
                           "mode wake (the wake-up word) and cmd[:N] (a command packet of code N; no N: every one).\n");
    return help;
}

// Until setBlock or a programming succeeds, a reading delivers kDeviceBlockSize zero bytes.
DeviceModel::DeviceModel(DeviceConfig config)
    : m_config(std::move(config)), m_block(kDeviceBlockSize, '\0')
{
}

bool DeviceModel::setBlock(const QByteArray& block)
{
    // A block of the wrong size is refused, and the old one stays.
    if (block.size() != kDeviceBlockSize)
        return false;
    m_block = block;
    return true;
}

void DeviceModel::onHostBytes(const QByteArray& bytes, uint64_t nowMs, SimLine& line)
{
    // Once the cable is pulled, every later byte is ignored; nothing here sets m_pulled back.
    if (m_pulled)
        return;
    m_input.append(bytes);
    // The service part sees the input first; when it takes it, the programming handling does not
    // run.
    if (m_service.takeInput(m_input, nowMs, line))
        return;
    switch (m_config.mode) {
    case DeviceMode::Programming:
        programmingBytes(nowMs, line);
        break;
    }
}

// Cuts the input into words and frames. Frames are taken by their length byte wherever
// they start, so data bytes are never mistaken for words; a byte that begins neither a
// frame nor a word is dropped, which resynchronises on the host's next word.
void DeviceModel::programmingBytes(uint64_t nowMs, SimLine& line)
{
    while (!m_input.isEmpty() && !m_pulled) {
        if (uint8_t(m_input[0]) == kFrameStart) {
            if (m_input.size() < 2)
                return;
            // A length byte of 32 means 35 bytes. An incomplete frame stays in m_input until more
            // bytes arrive.
            const int need = uint8_t(m_input[1]) + 3;
            if (m_input.size() < need)
                return;
            const QByteArray frame = m_input.left(need);
            m_input.remove(0, need);
            onFrame(frame, nowMs, line);
            continue;
        }
        bool partial = false;
        const QByteArray* word = nullptr;
        for (const QByteArray* w : kHostWords) {
            if (m_input.startsWith(*w)) {
                word = w;
                break;
            }
            // The input so far is the beginning of a word, for example "WRI" before "TE" arrives,
            // so parsing waits instead of dropping bytes.
            if (w->startsWith(m_input))
                partial = true;
        }
        if (word) {
            m_input.remove(0, int(word->size()));
            onWord(*word, nowMs, line);
        } else if (partial) {
            return;
        } else {
            // Dropping one byte at a time lets parsing find the next word or frame start.
            m_input.remove(0, 1);
        }
    }
}

void DeviceModel::onWord(const QByteArray& word, uint64_t nowMs, SimLine& line)
{
    // The attention word is handled in every state, asleep too. An error fault answers ERROR and
    // puts the device to sleep.
    if (word == kAttention) {
        bool error = false;
        if (!passesFaults(DeviceStep::Attention, 0, nowMs, line, &error))
            return;
        m_state = error ? State::Asleep : State::Attentive;
        std::vector<Reply> replies;
        // The boot text goes out once for the life of the model, before the first READY.
        if (const DeviceFaultSpec* boot = anyFault(DeviceFault::BootText); boot && !m_bootTextSent) {
            replies.push_back({bootText(boot->value)});
            m_bootTextSent = true;
        }
        replies.push_back({error ? kError : QByteArrayLiteral("READY")});
        answer(DeviceStep::Attention, 0, replies, nowMs, line);
        return;
    }
    // While asleep, every other word is ignored. Frames reach onFrame, which ignores them outside
    // Writing.
    if (m_state == State::Asleep)
        return;

    if (word == kWrite) {
        bool error = false;
        if (!passesFaults(DeviceStep::Write, 0, nowMs, line, &error))
            return;
        if (error) {
            m_state = State::Attentive;
            answer(DeviceStep::Write, 0, {{kError}}, nowMs, line);
            return;
        }
        m_state = State::Writing;
        m_incoming.clear();
        m_framesReceived = 0;
        // ReadyNext answers in one piece. Otherwise READY goes first and NEXT follows
        // kDeviceSecondChunkMs later.
        if (m_config.writeAnswer == WriteAnswer::ReadyNext)
            answer(DeviceStep::Write, 0, {{QByteArrayLiteral("READYNEXT")}}, nowMs, line);
        else
            answer(DeviceStep::Write, 0, {{QByteArrayLiteral("READY")}, {kNext, kDeviceSecondChunkMs}}, nowMs,
                   line);
    } else if (word == kDevice) {
        bool error = false;
        if (!passesFaults(DeviceStep::Device, 0, nowMs, line, &error))
            return;
        m_state = State::Attentive;
        QByteArray version;
        version.append(char(m_config.versionMajor));
        version.append(char(m_config.versionMinor));
        version.append(char(m_config.versionBuild));
        // The version frame carries three bytes: major, minor, build.
        answer(DeviceStep::Device, 0, {{error ? kError : frameOf(version)}}, nowMs, line);
    } else if (word == kRead) {
        bool error = false;
        if (!passesFaults(DeviceStep::Read, 0, nowMs, line, &error))
            return;
        m_state = error ? State::Attentive : State::Reading;
        // Each READ restarts the reading at the first byte of the block and rearms the endextra
        // fault.
        m_readOffset = 0;
        m_endExtraSent = false;
        m_nextsReceived = 0;
        answer(DeviceStep::Read, 0, {{error ? kError : QByteArrayLiteral("READY")}}, nowMs, line);
    } else if (word == kNext) {
        if (m_state != State::Reading)
            return;
        // NEXTs are counted from 1 after each READ. The count also rises for a NEXT that a fault
        // then silences, so next:N always means the N-th one sent.
        const int index = ++m_nextsReceived;
        bool error = false;
        if (!passesFaults(DeviceStep::Next, index, nowMs, line, &error))
            return;
        if (error) {
            m_state = State::Attentive;
            answer(DeviceStep::Next, index, {{kError}}, nowMs, line);
            return;
        }
        answer(DeviceStep::Next, index, {{nextReadFrame()}}, nowMs, line);
    } else if (word == kOk || word == kError) {
        // The host's last word on a reading (or a host giving up): nothing to answer.
        if (m_state == State::Reading || m_state == State::Writing)
            m_state = State::Attentive;
    }
}

void DeviceModel::onFrame(const QByteArray& frame, uint64_t nowMs, SimLine& line)
{
    if (m_state != State::Writing)
        return;
    const int length = uint8_t(frame[1]);
    const bool checkOk = negSum8(u8(frame), int(frame.size())) == 0;
    // Only data frames are counted; the end frame (length 0) always has index 0.
    const DeviceStep step = length == 0 ? DeviceStep::End : DeviceStep::Frame;
    const int index = length == 0 ? 0 : ++m_framesReceived;
    bool error = false;
    if (!passesFaults(step, index, nowMs, line, &error))
        return;

    if (length == 0) {
        // The block is only taken whole: a short transfer leaves the old block in place.
        if (anyFault(DeviceFault::EndNext)) { // keeps asking; the block is not taken
            answer(step, index, {{kNext}}, nowMs, line);
            return;
        }
        m_state = State::Attentive;
        // The end frame is accepted only when the data frames added up to exactly kDeviceBlockSize
        // bytes.
        if (error || !checkOk || m_incoming.size() != kDeviceBlockSize) {
            answer(step, index, {{kError}}, nowMs, line);
            return;
        }
        m_block = m_incoming;
        // The block is kDeviceBlockSize - 3 + 2 = 299 bytes plus one, so 300, and flip=100 inverts
        // m_block[99] while the answer is still OK.
        if (const DeviceFaultSpec* flip = anyFault(DeviceFault::Flip))
            m_block[flip->value - 1] = char(~uint8_t(m_block[flip->value - 1]));
        ++m_programmedCount;
        answer(step, index, {{kOk}}, nowMs, line);
        return;
    }
    // On a failed data frame the state falls back to Attentive; the bytes already received stay in
    // m_incoming until the next WRITE clears them.
    if (error || !checkOk || length > kDeviceFrameData || m_incoming.size() + length > kDeviceBlockSize) {
        m_state = State::Attentive;
        answer(step, index, {{kError}}, nowMs, line);
        return;
    }
    m_incoming.append(frame.mid(2, length));
    // With earlyok=N, data frame N is answered OK and the state leaves Writing, so the end frame
    // that follows is ignored and the old block stays.
    if (const DeviceFaultSpec* early = anyFault(DeviceFault::EarlyOk); early && early->value == index) {
        m_state = State::Attentive; // says "OK" with the image unfinished: nothing is stored
        answer(step, index, {{kOk}}, nowMs, line);
        return;
    }
    answer(step, index, {{kNext}}, nowMs, line);
}

// Returns the first fault of that kind that applies. A step of Any applies everywhere, and index 0
// applies to every index, so "badsum=next:1" hits only the first NEXT of a reading.
const DeviceFaultSpec* DeviceModel::fault(DeviceFault kind, DeviceStep step, int index) const
{
    for (const DeviceFaultSpec& f : m_config.faults) {
        if (f.fault != kind)
            continue;
        if (f.step == DeviceStep::Any || (f.step == step && (f.index == 0 || f.index == index)))
            return &f;
    }
    return nullptr;
}

// Step and index are ignored here: these faults act on the whole run.
const DeviceFaultSpec* DeviceModel::anyFault(DeviceFault kind) const
{
    for (const DeviceFaultSpec& f : m_config.faults)
        if (f.fault == kind)
            return &f;
    return nullptr;
}

// Pull wins over silence, and silence over error. A pull clears pending input and tells the line
// at nowMs.
bool DeviceModel::passesFaults(DeviceStep step, int index, uint64_t nowMs, SimLine& line, bool* error)
{
    if (fault(DeviceFault::Pull, step, index)) {
        m_pulled = true;
        m_input.clear();
        line.pullAt(nowMs);
        return false;
    }
    if (fault(DeviceFault::Silence, step, index))
        return false;
    *error = fault(DeviceFault::Error, step, index) != nullptr;
    return true;
}

void DeviceModel::answer(DeviceStep step, int index, std::vector<Reply> replies, uint64_t nowMs, SimLine& line)
{
    uint64_t delay = 0;
    // Every slow fault adds its delay, so slow=100 given twice delays each reply by 200 ms.
    for (const DeviceFaultSpec& f : m_config.faults)
        if (f.fault == DeviceFault::Slow)
            delay += uint64_t(f.value);
    const bool badCheck = fault(DeviceFault::BadCheck, step, index) != nullptr;
    const bool split = fault(DeviceFault::Split, step, index) != nullptr;
    const bool garbage = fault(DeviceFault::Garbage, step, index) != nullptr;
    const bool junk = fault(DeviceFault::Junk, step, index) != nullptr;

    for (Reply& r : replies) {
        QByteArray bytes = r.bytes;
        if (badCheck && bytes.size() >= 3 && uint8_t(bytes[0]) == kFrameStart)
            bytes[bytes.size() - 1] = char(uint8_t(bytes[bytes.size() - 1]) ^ 0x5A);
        if (garbage)
            bytes.append(kGarbage);
        // Garbage goes after every reply of the step, but the junk byte goes only before the
        // first.
        if (junk && &r == &replies.front())
            bytes.prepend(char(kJunkByte));
        const uint64_t at = nowMs + delay + r.extraDelayMs;
        // A 35-byte frame goes out as 17 bytes at time at, then 18 bytes kDeviceSecondChunkMs
        // later. r.extraDelayMs keeps the gap between READY and NEXT.
        if (split && bytes.size() >= 2) {
            const int half = int(bytes.size()) / 2;
            line.sendToHost(bytes.left(half), at);
            line.sendToHost(bytes.mid(half), at + kDeviceSecondChunkMs);
        } else {
            line.sendToHost(bytes, at);
        }
    }
}

// The bytes a reading delivers: the block, or for the short fault 297 of its bytes followed
// by their own crc16, so that 299 bytes pass the CRC test.
QByteArray DeviceModel::readData() const
{
    if (!anyFault(DeviceFault::ShortBlock))
        return m_block;
    // The short fault: 297 bytes, then their crc16 with the low byte first, 299 bytes in all.
    QByteArray data = m_block.left(kDeviceBlockSize - 3);
    const uint16_t crc = crc16(u8(data), int(data.size()));
    data.append(char(crc & 0xFF));
    data.append(char(crc >> 8));
    return data;
}

QByteArray DeviceModel::nextReadFrame()
{
    // Chunks are min(kDeviceFrameData, what is left), and an end frame follows once the offset
    // reaches the data size. Every NEXT after that gets another end frame.
    const QByteArray data = readData();
    const int size = int(data.size());
    if (anyFault(DeviceFault::Overflow)) {
        // The block over and over, never the end frame.
        QByteArray chunk;
        // The modulo wraps the offset, so the frames keep cycling through the block.
        for (int i = 0; i < kDeviceFrameData; ++i)
            chunk.append(data[(m_readOffset + i) % size]);
        m_readOffset += kDeviceFrameData;
        return frameOf(chunk);
    }
    if (m_readOffset >= size) {
        QByteArray end = frameOf(QByteArray());
        // Only the first end frame carries the extra bytes; asked again, the device sends a clean one.
        if (anyFault(DeviceFault::EndExtra) && !m_endExtraSent) {
            end.append(kGarbage);
            m_endExtraSent = true;
        }
        return end;
    }
    if (const DeviceFaultSpec* longLength = anyFault(DeviceFault::LongLength)) {
        // The offset moves by L each time and the last chunk is filled with zeros. With 300 bytes
        // and L = 36, eight full frames cover 288 bytes, and the ninth carries 12 bytes and 24
        // zeros.
        QByteArray chunk = data.mid(m_readOffset, longLength->value);
        chunk.append(QByteArray(longLength->value - chunk.size(), '\0'));
        m_readOffset += longLength->value;
        return frameOf(chunk);
    }
    const int n = std::min(kDeviceFrameData, size - m_readOffset);
    const QByteArray chunk = data.mid(m_readOffset, n);
    m_readOffset += n;
    return frameOf(chunk);
}

} // namespace k7t
