#pragma once
// The service mode of the simulated K7T device, served by the same DeviceModel as the
// programming mode on the same cable: the wake-up word "HOXHD_KLUDY_B0S" puts the device
// into service mode (answer "READY"), the attention word "RJGV_S1N" takes it back to the
// programming mode. In service mode the device takes command packets
//   51 code payload check      (check: negSum8 of the bytes before it)
// and answers with reply packets AE kind payload check:
//   12 status          -> AE 0C outputs state 00 loop(2) battery(2) external(2)
//   13 outputs (1)     -> AE 0D                  (the output bits are set)
//   3  key code        -> AE 03 code(4)          (state bit 7 is set while a code waits)
//   17 table (code 4)  -> AE 11 7A table(120) crc16(2)
//   16 table write     -> AE 10                  (code 4, n + 2, n table bytes, crc16 of them)
//   18 link (code 4, mode, slot, type)
//                      -> mode 1: after the chosen delay AE 12 slot code(4) type; mode 0
//                         breaks a linking off with AE 12 slot 00 00 00 00 type
//   209 GSM log (1)    -> AE D1; while on, GSM lines AE D2 dir L text(L) 00 come unasked
// Packets of its own (GSM lines, and those a test sends unasked) go out only while the
// device is awake, and never between a wake-up word and the host's next command.
// A radio command whose device code differs from the device's own gets AE E1. Errors:
// AE FF 00 bad check byte or table crc, AE FF 01 unknown command, AE FF 02 bad parameter,
// AE FF 03 the linked radio device is already in the table. Codes travel least
// significant byte first.
//
// setFlood makes it send empty packets at the line rate for as long as it is awake.
//
// Faults (DeviceFaultSpec) at the steps wake (the wake-up word) and cmd[:CODE] (a command
// packet): silence, error (the wake-up word gets "ERROR", a command AE FF 02), pull,
// badsum (the reply's check byte is wrong), garbage, split and slow.
//
// Everything here is safe to call from a test thread while the device is being served.
#include "link/sim_peer.h"

#include <QByteArray>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace k7t {

class DeviceModel;

constexpr char kServiceWakeWord[] = "HOXHD_KLUDY_B0S";
constexpr int kServiceTableSize = 120;

struct ServiceStatus {
    uint8_t state = 0x03;      // bit 0 external power, bit 1 battery (bit 7 is the device's own)
    uint16_t loop1 = 4700;     // ohms; 60000 and more stands for over 60 kOhm
    uint16_t battery = 1250;   // device units
    uint16_t external = 1320;  // device units
};

class ServiceMode {
public:
    explicit ServiceMode(DeviceModel& model);

    // --- What the device holds and does (tests, k7t-devsim) ----------------------------
    void setStatus(const ServiceStatus& status);
    ServiceStatus status() const;
    uint8_t outputs() const;
    void setOutputs(uint8_t bits);
    // The device's own code, compared with the code in every radio command.
    void setDeviceCode(uint32_t code);
    uint32_t deviceCode() const;
    // The 120-byte radio table (24 slots of code(4) and type). False for another size.
    bool setRadioTable(const QByteArray& table);
    QByteArray radioTable() const;
    // A key is read: state bit 7 is set until the host fetches the code with command 3.
    void readKey(uint32_t code);
    // What the next linking finds: a radio device with this code, delayMs after the link
    // command. Code 0: no radio device comes, the linking runs until broken off.
    void setLinkResult(uint32_t code, uint64_t delayMs);
    // The answer to the wake-up word (default "READY").
    void setWakeAnswer(const QByteArray& answer);
    // GSM log on or off (the host's command 209 does the same); while on, one GSM line every
    // intervalMs as long as the host has sent something within the last 2 s.
    void setGsmLog(bool on);
    void setGsmLineInterval(uint64_t intervalMs);
    // The next reply to command code is replaced by packet (sent as given), once.
    void setReplyOverride(uint8_t code, const QByteArray& packet);
    // Sends packet unasked at atMs (0: as soon as the line looks), or once the device may
    // talk on its own again.
    void sendUnsolicited(const QByteArray& packet, uint64_t atMs = 0);
    // A device gone wrong: while on and awake, it sends empty packets AE 00 52 back to back
    // at the line rate (11,520 bytes a second), without end.
    void setFlood(bool on);
    int floodPacketsSent() const;

    static QByteArray replyPacket(uint8_t kind, const QByteArray& payload);
    static QByteArray gsmLinePacket(bool transmitted, const QByteArray& text);

    bool active() const;    // woken and not taken back to the programming mode
    bool isLinking() const;
    int wakeCount() const;  // wake-up words received
    // Every command packet received whole, in order.
    std::vector<QByteArray> commandsReceived() const;

    // --- Called by DeviceModel -----------------------------------------------------------
    // Takes the leading input that belongs to the service mode. True when nothing is left
    // for the programming mode (the input is empty or waits for more bytes).
    bool takeInput(QByteArray& input, uint64_t nowMs, SimLine& line);
    uint64_t nextTimeMs() const;
    void onTime(uint64_t nowMs, SimLine& line);

private:
    void onWake(uint64_t nowMs, SimLine& line);
    void onCommand(const QByteArray& packet, uint64_t nowMs, SimLine& line);
    QByteArray answerTo(const QByteArray& packet, uint64_t nowMs);
    void reply(uint8_t code, QByteArray packet, uint64_t nowMs, SimLine& line);
    bool codeMatches(const QByteArray& packet) const;
    bool mayTalk() const;
    void finishLinking(uint64_t nowMs, SimLine& line);
    QByteArray statusPayload() const;

    DeviceModel& m_model;
    mutable std::recursive_mutex m_lock;
    ServiceStatus m_status;
    uint8_t m_outputs = 0;
    uint32_t m_deviceCode = 1;
    QByteArray m_table;
    std::deque<uint32_t> m_keys;
    uint32_t m_lastKey = 0;
    uint32_t m_linkCode = 0x00A1B2C3;
    uint64_t m_linkDelayMs = 3000;
    QByteArray m_wakeAnswer = QByteArrayLiteral("READY");
    bool m_gsmLog = false;
    uint64_t m_gsmIntervalMs = 1000;
    uint64_t m_gsmNextMs = 0;
    int m_gsmLineIndex = 0;
    std::map<uint8_t, QByteArray> m_overrides;
    std::multimap<uint64_t, QByteArray> m_unsolicited;
    bool m_flood = false;
    uint64_t m_floodNextMs = 0;
    int m_floodPackets = 0;

    bool m_active = false;
    bool m_waking = false; // a wake-up word came; no command since
    int m_wakes = 0;
    std::vector<QByteArray> m_commands;
    uint64_t m_lastHostMs = 0;
    bool m_hostSeen = false;
    uint64_t m_partialSinceMs = 0;
    bool m_linking = false;
    uint8_t m_linkSlot = 0;
    uint8_t m_linkType = 0;
    uint64_t m_linkAtMs = UINT64_MAX;
};

} // namespace k7t
