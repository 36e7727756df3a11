/*
 * Parses the host's bytes for the service mode and answers them on behalf of the DeviceModel that
 * owns it. DeviceModel hands pending input to takeInput, which strips wake-up words and whole
 * command packets. answerTo builds each reply, and reply applies one-shot overrides and the badsum
 * fault before passing it to the model's answer. nextTimeMs and onTime drive what happens unasked:
 * a finished linking, flood slices, unsolicited packets and GSM lines, all but the linking gated
 * by mayTalk. Every public method takes the recursive lock so test-thread setters and the model's
 * calls do not interleave, and the private helpers run under it.
 */
#include "devsim/service_mode.h"

#include "devsim/device_model.h"
#include "link/checksums.h"

#include <algorithm>
#include <cstring>

namespace k7t {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Noise before this byte is skipped in takeInput; replies start with kReplyStart instead.
constexpr uint8_t kCommandStart = 0x51;
constexpr uint8_t kReplyStart = 0xAE;
const QByteArray kWakeWord = QByteArray(kServiceWakeWord);
const QByteArray kAttentionWord = QByteArrayLiteral("RJGV_S1N");
// A command packet that stays incomplete this long is dropped when more bytes come.
constexpr uint64_t kPartialPacketMs = 100;
// GSM lines go out only while the host has sent something this recently.
constexpr uint64_t kGsmHostQuietMs = 2000;
// A flooding device queues its packets in slices of this much line time: 38 empty packets
// of 3 bytes take 9.9 ms at 11,520 bytes a second.
constexpr uint64_t kFloodSliceMs = 10;
// 38 packets of 3 bytes are 114 bytes, just under the 115.2 bytes the line carries in
// kFloodSliceMs, so the slices do not outrun the line.
constexpr int kFloodSlicePackets = 38;

// Each code goes out as the single payload byte of a reply of kind 255.
enum ErrorCode : uint8_t { kBadPacket = 0, kUnknownCommand = 1, kBadParameter = 2, kAlreadyLinked = 3 };

const uint8_t* u8(const QByteArray& bytes) { return reinterpret_cast<const uint8_t*>(bytes.constData()); }

// Least significant byte first: 0x00A1B2C3 becomes C3 B2 A1 00.
QByteArray le32(uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(uint8_t(value >> (8 * i)));
    return bytes;
}

// The caller must make sure bytes at..at+3 exist; codeMatches reads 2..5 only from packets of at
// least 7 bytes.
uint32_t readLe32(const QByteArray& bytes, int at)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    return value;
}

// The whole length of the command packet at the start of input: 0 while it cannot be told
// yet, -1 for an unknown command code.
int commandLength(const QByteArray& input)
{
    if (input.size() < 2)
        return 0;
    // The length counts the start byte, code, payload and check byte. For code 16 it is start,
    // code, device code(4), the length byte, n table bytes, crc(2) and check, which is n + 10 or
    // byte 6 + 8: a 120-byte table has 122 there and a 130-byte packet.
    switch (uint8_t(input[1])) {
    case 3:
    case 12:
        return 3;
    case 13:
    case 209:
        return 4;
    case 17:
        return 7;
    case 18:
        return 10;
    case 16:
        // Until byte 6 has arrived the length cannot be known, so 0 asks the caller to wait.
        return input.size() >= 7 ? uint8_t(input[6]) + 8 : 0;
    default:
        return -1;
    }
}

// What a GSM modem log looks like: alternately a command to the modem and its answer.
struct GsmLine {
    bool transmitted;
    const char* text;
};
// onTime sends these in order and wraps to the start after the last one.
const GsmLine kGsmScript[] = {
    {true, "AT+CREG?"}, {false, "+CREG: 0,1"}, {true, "AT+CSQ"}, {false, "+CSQ: 21,0"},
    {true, "AT+COPS?"}, {false, "+COPS: 0,0,\"MTS RUS\""},
};

} // namespace

// The radio table starts as 120 zero bytes.
ServiceMode::ServiceMode(DeviceModel& model) : m_model(model), m_table(kServiceTableSize, '\0') {}

// The check byte follows the same rule answerTo checks on commands. With an empty payload the
// packet is 3 bytes.
QByteArray ServiceMode::replyPacket(uint8_t kind, const QByteArray& payload)
{
    QByteArray packet;
    packet.append(char(kReplyStart));
    packet.append(char(kind));
    packet.append(payload);
    packet.append(char(negSum8(u8(packet), int(packet.size()))));
    return packet;
}

// The length byte is capped at 255 and the text is cut to match, so a long text is shortened
// rather than the length wrapping. "AT+CSQ" gives the payload 01 06 A T + C S Q 00 under kind 210.
QByteArray ServiceMode::gsmLinePacket(bool transmitted, const QByteArray& text)
{
    QByteArray payload;
    payload.append(char(transmitted ? 1 : 0));
    payload.append(char(uint8_t(std::min<qsizetype>(text.size(), 255))));
    payload.append(text.left(255));
    payload.append('\0');
    return replyPacket(210, payload);
}

// --- Settings --------------------------------------------------------------------------

void ServiceMode::setStatus(const ServiceStatus& status)
{
    Guard guard(m_lock);
    m_status = status;
}

ServiceStatus ServiceMode::status() const
{
    Guard guard(m_lock);
    return m_status;
}

uint8_t ServiceMode::outputs() const
{
    Guard guard(m_lock);
    return m_outputs;
}

void ServiceMode::setOutputs(uint8_t bits)
{
    Guard guard(m_lock);
    m_outputs = bits;
}

void ServiceMode::setDeviceCode(uint32_t code)
{
    Guard guard(m_lock);
    m_deviceCode = code;
}

uint32_t ServiceMode::deviceCode() const
{
    Guard guard(m_lock);
    return m_deviceCode;
}

bool ServiceMode::setRadioTable(const QByteArray& table)
{
    // The size is checked first, so a table of the wrong size leaves the current one untouched.
    if (table.size() != kServiceTableSize)
        return false;
    Guard guard(m_lock);
    m_table = table;
    return true;
}

QByteArray ServiceMode::radioTable() const
{
    Guard guard(m_lock);
    return m_table;
}

void ServiceMode::readKey(uint32_t code)
{
    Guard guard(m_lock);
    m_keys.push_back(code);
}

void ServiceMode::setLinkResult(uint32_t code, uint64_t delayMs)
{
    Guard guard(m_lock);
    m_linkCode = code;
    m_linkDelayMs = delayMs;
}

void ServiceMode::setWakeAnswer(const QByteArray& answer)
{
    Guard guard(m_lock);
    m_wakeAnswer = answer;
}

void ServiceMode::setGsmLog(bool on)
{
    Guard guard(m_lock);
    m_gsmLog = on;
    // With m_gsmNextMs at 0, the first line is due as soon as the host was last heard, since the
    // due time is max(m_gsmNextMs, m_lastHostMs).
    m_gsmNextMs = 0;
}

void ServiceMode::setGsmLineInterval(uint64_t intervalMs)
{
    Guard guard(m_lock);
    // The floor of 1 ms makes every line move m_gsmNextMs past nowMs, so one onTime call cannot
    // repeat a line.
    m_gsmIntervalMs = std::max<uint64_t>(intervalMs, 1);
}

void ServiceMode::setReplyOverride(uint8_t code, const QByteArray& packet)
{
    Guard guard(m_lock);
    // reply consumes an override on first use, so a second call for the same code before that
    // replaces the first.
    m_overrides[code] = packet;
}

void ServiceMode::sendUnsolicited(const QByteArray& packet, uint64_t atMs)
{
    Guard guard(m_lock);
    // The multimap allows several packets at one time and keeps them in the order they were added.
    // atMs 0 is due at the first onTime that may talk.
    m_unsolicited.emplace(atMs, packet);
}

void ServiceMode::setFlood(bool on)
{
    Guard guard(m_lock);
    m_flood = on;
    // The first slice goes out at the next onTime once the device may talk.
    m_floodNextMs = 0;
}

int ServiceMode::floodPacketsSent() const
{
    Guard guard(m_lock);
    return m_floodPackets;
}

bool ServiceMode::active() const
{
    Guard guard(m_lock);
    return m_active;
}

bool ServiceMode::isLinking() const
{
    Guard guard(m_lock);
    return m_linking;
}

int ServiceMode::wakeCount() const
{
    Guard guard(m_lock);
    return m_wakes;
}

std::vector<QByteArray> ServiceMode::commandsReceived() const
{
    Guard guard(m_lock);
    return m_commands;
}

// --- Input -----------------------------------------------------------------------------

bool ServiceMode::takeInput(QByteArray& input, uint64_t nowMs, SimLine& line)
{
    Guard guard(m_lock);
    // While awake, any input counts as host activity, which keeps the GSM lines coming and brings
    // them back after a quiet spell.
    if (m_active) {
        m_lastHostMs = nowMs;
        m_hostSeen = true;
    }
    // After a pull the loop stops, and unread bytes stay in input.
    while (!input.isEmpty() && !m_model.pulled()) {
        if (input.startsWith(kWakeWord)) {
            input.remove(0, int(kWakeWord.size()));
            m_waking = true;
            onWake(nowMs, line);
            continue;
        }
        // Only part of the word has arrived so far. Holding it here keeps those bytes away from
        // the programming mode.
        if (kWakeWord.startsWith(input)) {
            m_waking = true; // nothing of its own goes out until the word is answered
            return true;     // the rest of the word is on its way
        }
        // A sleeping device leaves every other byte to the programming mode untouched.
        if (!m_active)
            return false;
        // The word, or any beginning of it, ends the service mode and is left in input for the
        // programming mode to read.
        if (input.startsWith(kAttentionWord) || kAttentionWord.startsWith(input)) {
            m_active = false; // back to the programming mode
            return false;
        }
        if (uint8_t(input[0]) != kCommandStart) {
            input.remove(0, 1); // noise between packets
            continue;
        }
        const int length = commandLength(input);
        if (length < 0) {
            // An unknown code tells nothing of the packet's length: everything is dropped.
            input.clear();
            reply(0, replyPacket(255, QByteArray(1, char(kUnknownCommand))), nowMs, line);
            // The host's packet got its answer, so the device may send packets of its own again.
            m_waking = false;
            return true;
        }
        // m_partialSinceMs stores nowMs + 1 so that 0 can mean none pending, even at time 0. First
        // seen at 50, it stores 51. A call at 150 gives 100 and keeps waiting; a call at 151 gives
        // 101 and drops one byte. The age is only checked when takeInput runs again.
        if (length == 0 || input.size() < length) {
            if (m_partialSinceMs == 0)
                m_partialSinceMs = nowMs + 1;
            else if (nowMs + 1 - m_partialSinceMs > kPartialPacketMs) {
                input.remove(0, 1); // a stale beginning: look for the next packet
                m_partialSinceMs = 0;
                continue;
            }
            return true;
        }
        m_partialSinceMs = 0;
        const QByteArray packet = input.left(length);
        input.remove(0, length);
        onCommand(packet, nowMs, line);
        // This is cleared even when onCommand sent nothing, as with a silenced fault or a linking
        // that has started.
        m_waking = false; // the host took the answer to its wake-up word
    }
    return true;
}

// Packets of its own go out only to a host that has the device awake: not before the
// wake-up word, and not from the moment a wake-up word comes until the host has shown with
// its next command that it took the answer. A real device answers the word before anything
// else, and the host takes everything that comes in the answer's time as the answer.
bool ServiceMode::mayTalk() const
{
    return m_active && !m_waking;
}

// The word is counted before the faults, so wakeCount includes words a fault swallowed. A silenced
// wake leaves m_active as it was. An error wake answers "ERROR" and leaves the device asleep.
// m_waking stays set, so packets of its own wait for the next command.
void ServiceMode::onWake(uint64_t nowMs, SimLine& line)
{
    ++m_wakes;
    bool error = false;
    if (!m_model.passesFaults(DeviceStep::Wake, 0, nowMs, line, &error))
        return;
    m_active = !error;
    m_lastHostMs = nowMs;
    m_hostSeen = true;
    m_model.answer(DeviceStep::Wake, 0, {{error ? QByteArrayLiteral("ERROR") : m_wakeAnswer}}, nowMs, line);
}

void ServiceMode::onCommand(const QByteArray& packet, uint64_t nowMs, SimLine& line)
{
    // The packet is recorded before the fault check, so silenced commands still show in
    // commandsReceived.
    m_commands.push_back(packet);
    const uint8_t code = uint8_t(packet[1]);
    bool error = false;
    if (!m_model.passesFaults(DeviceStep::Command, code, nowMs, line, &error))
        return;
    // The error fault answers without running answerTo, so the command changes nothing.
    if (error) {
        reply(code, replyPacket(255, QByteArray(1, char(kBadParameter))), nowMs, line);
        return;
    }
    const QByteArray answer = answerTo(packet, nowMs);
    // An empty answer sends nothing, for example when a linking starts or when mode 0 comes while
    // nothing is linking.
    if (!answer.isEmpty())
        reply(code, answer, nowMs, line);
}

bool ServiceMode::codeMatches(const QByteArray& packet) const
{
    return readLe32(packet, 2) == m_deviceCode;
}

QByteArray ServiceMode::statusPayload() const
{
    QByteArray payload;
    payload.append(char(m_outputs));
    // The stored state is masked to 7 bits so only waiting keys set bit 7. Values go
    // little-endian: a loop of 4700 (0x125C) is 5C 12.
    payload.append(char((m_status.state & 0x7F) | (m_keys.empty() ? 0 : 0x80)));
    payload.append('\0');
    for (uint16_t value : {m_status.loop1, m_status.battery, m_status.external}) {
        payload.append(char(value & 0xFF));
        payload.append(char(value >> 8));
    }
    return payload;
}

// The reply to a whole command packet; empty when none is due now.
QByteArray ServiceMode::answerTo(const QByteArray& packet, uint64_t nowMs)
{
    const uint8_t code = uint8_t(packet[1]);
    // The check comes before the dispatch, so a bad packet never changes outputs, keys, the log or
    // the table.
    if (negSum8(u8(packet), int(packet.size())) != 0)
        return replyPacket(255, QByteArray(1, char(kBadPacket)));
    switch (code) {
    case 12:
        return replyPacket(12, statusPayload());
    case 13:
        m_outputs = uint8_t(packet[2]);
        return replyPacket(13, {});
    case 3:
        if (!m_keys.empty()) {
            m_lastKey = m_keys.front();
            m_keys.pop_front();
        }
        // With no key waiting, this repeats the last fetched code, which is 0 before any.
        return replyPacket(3, le32(m_lastKey));
    case 209:
        // Only 1 turns the log on; any other byte turns it off.
        m_gsmLog = uint8_t(packet[2]) == 1;
        m_gsmNextMs = 0;
        return replyPacket(209, {});
    default:
        break;
    }

    // The radio commands carry the device code first.
    if (!codeMatches(packet))
        return replyPacket(225, {});
    if (code == 17) {
        QByteArray payload;
        payload.append(char(kServiceTableSize + 2));
        payload.append(m_table);
        const uint16_t crc = crc16(u8(m_table), kServiceTableSize);
        payload.append(char(crc & 0xFF));
        payload.append(char(crc >> 8));
        return replyPacket(17, payload);
    }
    if (code == 16) {
        // n is the length byte minus the two crc bytes. The packet length is byte 6 + 8, so bytes
        // 7 + n and 8 + n are inside the packet. A length byte of 0 or 1 gives n < 0.
        const int n = uint8_t(packet[6]) - 2;
        if (n < 0)
            return replyPacket(255, QByteArray(1, char(kBadPacket)));
        const QByteArray table = packet.mid(7, n);
        const uint16_t crc = uint16_t(uint8_t(packet[7 + n]) | (uint8_t(packet[8 + n]) << 8));
        if (crc16(u8(table), n) != crc)
            return replyPacket(255, QByteArray(1, char(kBadPacket)));
        // The crc is checked before the size, so an intact table of another size gets a bad
        // parameter rather than a bad packet.
        if (n != kServiceTableSize)
            return replyPacket(255, QByteArray(1, char(kBadParameter)));
        m_table = table;
        return replyPacket(16, {});
    }
    // code 18: linking
    const uint8_t mode = uint8_t(packet[6]);
    const uint8_t slot = uint8_t(packet[7]);
    const uint8_t type = uint8_t(packet[8]);
    // Mode 0 breaks off the linking and answers with a zero code. With no linking in progress it
    // stays silent.
    if (mode == 0) {
        if (!m_linking)
            return {};
        m_linking = false;
        m_linkAtMs = UINT64_MAX;
        QByteArray payload;
        payload.append(char(m_linkSlot));
        payload.append(QByteArray(4, '\0'));
        payload.append(char(m_linkType));
        return replyPacket(18, payload);
    }
    // Slots 0..23 are the 24 five-byte slots of the 120-byte table.
    if (mode != 1 || slot >= 24 || type < 1 || type > 8)
        return replyPacket(255, QByteArray(1, char(kBadParameter)));
    m_linking = true;
    m_linkSlot = slot;
    m_linkType = type;
    // Link code 0 never completes and waits for mode 0. A new mode 1 during a linking restarts it
    // with the new slot and type. The answer comes later from finishLinking.
    m_linkAtMs = m_linkCode != 0 ? nowMs + m_linkDelayMs : UINT64_MAX;
    return {};
}

void ServiceMode::reply(uint8_t code, QByteArray packet, uint64_t nowMs, SimLine& line)
{
    // An override replaces whatever was computed, error replies included, and is used only once.
    const auto override = m_overrides.find(code);
    if (override != m_overrides.end()) {
        packet = override->second;
        m_overrides.erase(override);
    }
    // The fault changes the last byte, which is the check byte, so the check no longer holds.
    // Packets under 3 bytes are sent as they are.
    if (m_model.fault(DeviceFault::BadCheck, DeviceStep::Command, code) && packet.size() >= 3)
        packet[packet.size() - 1] = char(uint8_t(packet[packet.size() - 1]) ^ 0x5A);
    m_model.answer(DeviceStep::Command, code, {{packet}}, nowMs, line);
}

// --- Time --------------------------------------------------------------------------------

uint64_t ServiceMode::nextTimeMs() const
{
    Guard guard(m_lock);
    // The linking time counts even while the device may not talk, because onTime finishes a
    // linking before the mayTalk gate. UINT64_MAX means nothing is pending.
    uint64_t next = m_linking ? m_linkAtMs : UINT64_MAX;
    if (!mayTalk())
        return next;
    if (!m_unsolicited.empty())
        next = std::min(next, m_unsolicited.begin()->first);
    if (m_gsmLog && m_hostSeen)
        next = std::min(next, std::max(m_gsmNextMs, m_lastHostMs));
    if (m_flood)
        next = std::min(next, m_floodNextMs);
    return next;
}

// The linking is refused when its code already sits in another slot; the chosen slot may be
// overwritten. Slot 3 holds the code in bytes 15..18 and the type in byte 19. The reply goes
// through reply, so an override or badsum for code 18 applies, and it is sent even while mayTalk
// is false.
void ServiceMode::finishLinking(uint64_t nowMs, SimLine& line)
{
    m_linking = false;
    m_linkAtMs = UINT64_MAX;
    const QByteArray code = le32(m_linkCode);
    for (int slot = 0; slot < 24; ++slot) {
        if (slot != m_linkSlot && m_table.mid(slot * 5, 4) == code) {
            reply(18, replyPacket(255, QByteArray(1, char(kAlreadyLinked))), nowMs, line);
            return;
        }
    }
    m_table.replace(m_linkSlot * 5, 4, code);
    m_table[m_linkSlot * 5 + 4] = char(m_linkType);
    QByteArray payload;
    payload.append(char(m_linkSlot));
    payload.append(code);
    payload.append(char(m_linkType));
    reply(18, replyPacket(18, payload), nowMs, line);
}

void ServiceMode::onTime(uint64_t nowMs, SimLine& line)
{
    Guard guard(m_lock);
    if (m_model.pulled())
        return;
    if (m_linking && m_linkAtMs <= nowMs)
        finishLinking(nowMs, line);
    if (!mayTalk())
        return;
    if (m_flood && m_floodNextMs <= nowMs) {
        QByteArray slice;
        const QByteArray empty = replyPacket(0, {});
        for (int i = 0; i < kFloodSlicePackets; ++i)
            slice.append(empty);
        m_floodPackets += kFloodSlicePackets;
        line.sendToHost(slice, nowMs);
        // Slices follow kFloodSliceMs apart, or from now when onTime ran late, so missed slices
        // are not sent in a burst. Next due at 100 and run at 135 gives max(110, 135) = 135.
        m_floodNextMs = std::max(m_floodNextMs + kFloodSliceMs, nowMs);
    }
    // Every due packet goes out, in time order.
    while (!m_unsolicited.empty() && m_unsolicited.begin()->first <= nowMs) {
        m_model.answer(DeviceStep::Any, 0, {{m_unsolicited.begin()->second}}, nowMs, line);
        m_unsolicited.erase(m_unsolicited.begin());
    }
    if (m_gsmLog && m_hostSeen && std::max(m_gsmNextMs, m_lastHostMs) <= nowMs) {
        // With the host last heard at 1000, a call at 3001 gives 2001 > 2000. Lines then stop
        // until takeInput sees the host again.
        if (nowMs - m_lastHostMs <= kGsmHostQuietMs) {
            const GsmLine& gsm = kGsmScript[m_gsmLineIndex++ % std::size(kGsmScript)];
            m_model.answer(DeviceStep::Any, 0, {{gsmLinePacket(gsm.transmitted, gsm.text)}}, nowMs, line);
            m_gsmNextMs = nowMs + m_gsmIntervalMs;
        } else {
            m_hostSeen = false; // the host went away: no more lines until it is back
        }
    }
}

} // namespace k7t
