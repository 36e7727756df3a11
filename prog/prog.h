#pragma once
// The service link: one thread per service window that opens the cable, wakes the device
// into its service mode with "HOXHD_KLUDY_B0S", sends queued commands as service packets
// (0x51, code, payload, check byte), waits for the matching reply with a time-out and a
// number of sends, and hands replies and records of the raw exchange to the window.
//
// The window and the link meet in two first-in first-out queues of t_ftdi_data records
// guarded by `lock`, plus a few atomic single values. The window never blocks on the link
// and never touches the cable: it feeds commands (requestStatus, setOutput, ...) and takes
// one reply every 10 ms with pollReply, which gives the result code and the Russian text
// to log.
#include "link/ftd2xx.h"
#include "link/link_clock.h"

#include <QMutex>
#include <QString>
#include <QThread>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <type_traits>

namespace k7t {

// One service command, reply, or record of the raw exchange; always copied whole.
struct t_ftdi_data {
    uint8_t code;       // command code / reply kind; 250 TX record, 251 RX record; 0 nothing
    uint8_t data[4099]; // payload, or the raw packet bytes of a TX/RX record
    int32_t length;     // number of valid bytes in data
    uint8_t retries;    // commands: sent at most this often (0: once)
    uint32_t timeoutMs; // commands: wait for the reply after each send
};
static_assert(std::is_standard_layout_v<t_ftdi_data> && std::is_trivially_copyable_v<t_ftdi_data>);
static_assert(offsetof(t_ftdi_data, code) == 0);
static_assert(offsetof(t_ftdi_data, data) == 1);
static_assert(offsetof(t_ftdi_data, length) == 4100);
static_assert(offsetof(t_ftdi_data, retries) == 4104);
static_assert(offsetof(t_ftdi_data, timeoutMs) == 4108);
static_assert(sizeof(t_ftdi_data) == 4112);

// Command codes and reply kinds of the service protocol.
namespace service {
constexpr uint8_t kCommandStart = 0x51;
constexpr uint8_t kReplyStart = 0xAE;
constexpr uint8_t kKeyCode = 3;       // request / reply: a 4-byte code read by the device
constexpr uint8_t kStatus = 12;       // request / reply: 9-byte status
constexpr uint8_t kOutputs = 13;      // set the output bits / done
constexpr uint8_t kWriteTable = 16;   // write the radio table / done
constexpr uint8_t kReadTable = 17;    // read the radio table / the table and its crc16
constexpr uint8_t kLink = 18;         // link a radio device (mode 1) or break off (mode 0) / result
constexpr uint8_t kDeviceData = 19;   // reply only: a radio device reported its code
constexpr uint8_t kGsmLogMode = 209;  // GSM log on (1) or off (0) / done
constexpr uint8_t kGsmLine = 210;     // reply only: one line of the device's GSM exchange
constexpr uint8_t kCodeMismatch = 225; // reply only: the device code differs from the device's own
constexpr uint8_t kTxRecord = 250;
constexpr uint8_t kRxRecord = 251;
constexpr uint8_t kError = 255;       // reply: 1-byte error code
constexpr int kRadioSlots = 24;
constexpr int kRadioTableSize = 120;  // 24 slots of 4 code bytes and a type byte
constexpr int kLinkErrorTimeout = 54;
// pollReply results besides the record codes.
constexpr int kNotice = 253;  // a link notice to log (a cable plugged in); nothing to act on
constexpr int kNothing = 254;
constexpr int kFailure = 255;
// Replies a window takes per 10 ms tick at most: far more than a device can send at the
// line rate in that time (about 40 packets and their records), so a backlog drains.
constexpr int kRepliesPerTick = 1024;
} // namespace service

// The replies and records waiting for a window, taken in the order they came, within a
// limit: a device that sends faster than the window takes can never grow it. When it is
// full, the oldest TX/RX records go first, then the oldest packets the device sent on its
// own; replies a window acts on (status, table, link result, code, errors, the answers to
// its commands) go last. The records dropped are counted.
class ReplyQueue {
public:
    static constexpr size_t kLimit = 1024;
    void push_back(const t_ftdi_data& record);
    bool take(t_ftdi_data& record);
    void clear();
    bool empty() const;
    size_t size() const;
    // The records dropped since the last call.
    uint64_t takeDropped();

private:
    enum Rank { Raw, Unasked, Answer, Ranks };
    static Rank rankOf(uint8_t code);
    struct Entry {
        uint64_t order;
        t_ftdi_data record;
    };
    std::deque<Entry> m_lanes[Ranks];
    uint64_t m_order = 0;
    uint64_t m_dropped = 0;
};

class FTDI_MorvekCtrl : public QThread {
public:
    // Starts the thread, which idles until start(). The clock gives the tick count and the
    // sleeps of the link thread (tests pass a simulated clock).
    explicit FTDI_MorvekCtrl(LinkClock& clock = systemClock());
    // Lowers running, ends the thread and waits for it, which closes the cable.
    ~FTDI_MorvekCtrl() override;
    FTDI_MorvekCtrl(const FTDI_MorvekCtrl&) = delete;
    FTDI_MorvekCtrl& operator=(const FTDI_MorvekCtrl&) = delete;

    // --- Called from the window thread -------------------------------------------------
    // The cable to open; empty: the first attached cable.
    void setSerialNumber(const QString& serial);
    // clearExchange, then raises running: the thread opens the cable on its next pass.
    // (Hides QThread::start: the thread itself runs from construction to destruction.)
    void start();
    // Lowers running: the thread ends its current step, closes the cable and idles.
    void stop();
    // The running flag (hides QThread::isRunning).
    bool isRunning() const;
    // Drops every queued command, the command in flight, every waiting reply and the
    // linking state. The urgent command is kept.
    void clearExchange();
    // Queued commands, plus 1 while a reply is awaited.
    int pendingCount();
    void enqueueCommand(const t_ftdi_data& command);
    // Sent at once, ahead of the queue, without waiting for a reply; replaces an unsent one.
    void putUrgentCommand(const t_ftdi_data& command);
    // Takes the oldest reply record; false when there is none.
    bool takeReplyRecord(t_ftdi_data& record);

    // --- Service commands (window thread) ------------------------------------------------
    // The deviceCode of the card the radio commands are about (its 4 bytes, least
    // significant first, open every radio command). The radio window sets it before use.
    void setDeviceCode(quint32 code);
    void requestStatus();                 // 12, no payload, 3 sends, 200 ms
    void setOutput(int bit, bool on);     // 13, outputBits with the bit set or cleared
    void selectSim(bool on);              // setOutput on bit 7: off = SIM 1, on = SIM 2
    void requestKeyCode();                // 3, no payload, 3 sends, 200 ms
    void readDeviceTable();               // 17, deviceCode, 3 sends, 3000 ms
    void setGsmLog(bool on);              // 209, 1 or 0, 3 sends, 200 ms
    // 16: deviceCode, n + 2, the n table bytes, their crc16 (low byte first); one send, 3000 ms.
    // n is 0..253, as the count byte holds n + 2 (anything else is refused: nothing is queued).
    void writeDeviceTable(const uint8_t* table, int n);
    // Mode 1: link a new radio device into slot (0..23) as type (1..8): one send, 30 s, and
    // linking becomes true. Mode 0: break off the linking, sent at once as the urgent command.
    void linkDevice(int mode, int slot = 0, int type = 0);
    bool isLinking() const;
    // 254 nothing; 255 a link error or notice (text says which; record untouched: a cable
    // pulled while open, a device that does not answer the wake-up word, a device that sends
    // without end, records dropped from a full queue), a device error reply or a table with
    // a bad checksum (record holds it); 253 the link opened a cable again after it had none
    // (text names it); otherwise the record's code.
    // The text is empty where nothing is to be logged.
    int pollReply(t_ftdi_data& record, QString& text);

    // --- Packets (pure apart from outputBits and linking) -------------------------------
    // Writes 0x51, code, the payload and negSum8 into packet (room for length + 3 bytes);
    // returns length + 3.
    int buildPacket(const t_ftdi_data& command, uint8_t* packet) const;
    // Checks start byte and check byte, frames the payload by kind into reply (zero-filled
    // first); kind 12 updates outputBits, kind 18 ends linking. False: rejected.
    bool parsePacket(const uint8_t* bytes, int n, t_ftdi_data& reply);

    // --- State shared with the window ----------------------------------------------------
    FT_DEVICE_LIST_INFO_NODE deviceList[10];  // link thread: filled by openCable
    FT_HANDLE handle = nullptr;               // link thread: 0 while the cable is closed
    std::atomic<bool> running{false};
    t_ftdi_data currentCommand;               // under lock: the command last sent
    t_ftdi_data urgentCommand;                // under lock: code 0 = none waiting
    std::atomic<int32_t> awake{0};            // 1 once the device answered "READY"
    char wakeReply[100];                      // link thread: the answer to the wake-up word
    std::atomic<bool> linking{false};
    std::deque<t_ftdi_data> commandQueue;     // under lock
    ReplyQueue replyQueue;                    // under lock
    std::atomic<int32_t> linkError{0};
    QMutex lock;
    std::atomic<uint32_t> sentTick{0};        // tick of the last send; 0: no reply awaited
    QString cableSerial;                      // under lock
    std::atomic<uint8_t> outputBits{0};

    // The code and first payload byte of currentCommand, read under lock.
    uint8_t currentCommandCode();
    uint8_t currentCommandFirstByte();

protected:
    void run() override; // runs Execute
    // --- Link thread -----------------------------------------------------------------------
    void Execute();
    void runLink();
    // 0 open, 1 the cable library failed, 2 no cable.
    int openCable();
    // received (optional) gets the length of the whole reception, also of one that did not
    // fit; the buffer then holds its first capacity bytes.
    FT_STATUS receivePacket(uint8_t* buffer, int capacity, int* count, int* received = nullptr);

private:
    void appendReply(const t_ftdi_data& record);
    void appendRawRecord(uint8_t code, const uint8_t* bytes, int count);
    // The wake-up exchange; true once the device answered "READY".
    bool wakeUp();
    void sendUrgent();
    // Sending step of one pass; false when the pass is to end here.
    bool sendStep();
    // Receiving step of one pass; false when the cable failed.
    bool receiveStep();
    // Waits for input up to a few milliseconds, or less when something else is due.
    void waitForWork();
    uint32_t inputWaitMs();
    void closeCable();
    // Sleeps ms in steps of at most step, returning early once running drops.
    void sleepWhileRunning(uint32_t ms, uint32_t step);
    // The open cable failed (it was pulled): named once, at once; setError also hands the
    // status to the window as linkError. Until a cable opens again, failed openings are
    // not told again.
    void loseCable(FT_STATUS status, bool setError);
    // The device on the open cable has not answered the wake-up word yet: after 3 s it is
    // named once.
    void noteUnanswered();
    void noteAnswered();
    // Counts received bytes: a device that fills half the line for a second is named once.
    void countReceived(int bytes);

    LinkClock& m_clock;
    std::atomic<quint32> m_deviceCode{0};
    // Raised when the cable failed while open: once the window has taken the error, the
    // link closes the handle and goes back to opening.
    bool m_cableFailed = false;
    // Counts clearExchange calls (under lock), so a send that raced with one awaits nothing.
    uint64_t m_exchangeGeneration = 0;
    // Link thread: since when the device has been asked to wake without an answer.
    bool m_wakeWaiting = false;
    uint32_t m_wakeWaitSince = 0;
    bool m_silenceNamed = false;
    // Link thread: bytes received in the current second.
    uint32_t m_rateSince = 0;
    uint32_t m_rateBytes = 0;
    bool m_floodNamed = false;
    // Link thread: an opening failed or the cable was lost since the link started, so the
    // next cable that opens is told.
    bool m_reopening = false;
    QByteArray m_openedSerial; // link thread: the serial number openCable opened
    QString m_connectedSerial; // under lock: the cable the connected notice names
    // Notices for the window, taken by pollReply.
    std::atomic<bool> m_lostNotice{false};
    std::atomic<bool> m_cableGone{false}; // lost and not opened since: opening failures are not told
    std::atomic<bool> m_connectedNotice{false};
    std::atomic<bool> m_silenceNotice{false};
    std::atomic<bool> m_floodNotice{false};
};

// One tick of a service window: takes what pollReply reports, up to most records, handing
// each to take (result, record, text), so a burst of device lines does not back up.
void pollReplies(FTDI_MorvekCtrl& link, int most,
                 const std::function<void(int, const t_ftdi_data&, const QString&)>& take);

} // namespace k7t
