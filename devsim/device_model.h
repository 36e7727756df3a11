#pragma once
// The simulated K7T device. One model serves the in-process simulated cable of the tests
// and the pseudo-terminal of k7t-devsim: it takes the bytes the host writes, in whatever
// chunks they arrive, and answers through the line at chosen moments.
//
// Programming mode (the jumper set):
//   "RJGV_S1N"            -> "READY"
//   "WRITE"               -> "READY", then "NEXT" a moment later (the device asks for the
//                            first block itself), or "READYNEXT" (the host sends it unasked)
//   data frame 3A L d.. c -> stored at the running offset, "NEXT"; a bad check byte, a length
//                            above 32 or data beyond 300 bytes -> "ERROR"
//   end frame 3A 00 C6    -> "OK" and the 300 received bytes become the device's block;
//                            fewer than 300 -> "ERROR", the old block stays
//   "DEVICE"              -> version reply 3A 03 major minor build check
//   "READ"                -> "READY"; every "NEXT" -> the next frame of the block (32 bytes,
//                            the last 12), then the end frame; "OK"/"ERROR" close the reading
// Nothing is answered before the attention word. Reply words carry no terminator.
//
// The service mode (devsim/service_mode.h) is served on the same cable: the wake-up word
// "HOXHD_KLUDY_B0S" enters it, "RJGV_S1N" leaves it.
//
// Fault modes change this behaviour at chosen steps; several can be combined.
#include "devsim/service_mode.h"
#include "link/sim_peer.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

namespace k7t {

constexpr int kDeviceBlockSize = 300;
constexpr int kDeviceFrameData = 32;
// Gap between the two chunks of a split reply (a pause in the middle of a frame, far longer
// than the host's quiet gap), and between "READY" and the device's own first "NEXT": long
// enough to land in two of the host's 10 ms polls.
constexpr uint64_t kDeviceSecondChunkMs = 30;

// The points of a conversation at which a fault can strike.
enum class DeviceStep {
    Any,       // every step
    Attention, // "RJGV_S1N" received
    Write,     // "WRITE" received
    Frame,     // a data frame received while being programmed (index counts from 1)
    End,       // the end frame received while being programmed
    Device,    // "DEVICE" received
    Read,      // "READ" received
    Next,      // "NEXT" received while being read (index counts from 1; the one after the
               // last data frame asks for the end frame)
    Wake,      // service mode: the wake-up word received
    Command,   // service mode: a command packet received (index: its code; 0 every one)
};

enum class DeviceFault {
    Silence,    // silence[=STEP]   answers nothing (at STEP, or ever); the input is ignored
    Error,      // error=STEP       answers "ERROR" at STEP and drops what it was doing
    Pull,       // pull=STEP        the cable is pulled when STEP arrives
    BadCheck,   // badsum[=STEP]    a frame it sends carries a wrong check byte (next[:N] or
                //                  device; default next:1, the first data frame of a reading)
    Split,      // split[=STEP]     the reply goes out in two chunks 30 ms apart (default next:
                //                  every frame of a reading)
    Garbage,    // garbage[=STEP]   extra bytes follow the reply (at STEP, or every reply)
    EndExtra,   // endextra         the end frame of a reading is followed by extra bytes
    LongLength, // longlen[=L]      the frames of a reading carry length byte L (33..255,
                //                  default 36) and L bytes
    Overflow,   // overflow         a reading never ends: frames keep coming past 4096 bytes
    ShortBlock, // short            a reading delivers 299 bytes whose crc16 is good
    Slow,       // slow=MS          every reply is delayed by MS milliseconds
    BootText,   // boot[=N]         N bytes of boot text (100..4000, default 120) before the
                //                  answer to the first attention word, as after a power cycle
    EarlyOk,    // earlyok[=N]      "OK" instead of "NEXT" after data frame N (default 1)
    EndNext,    // endnext          "NEXT" after every end frame, never "OK"
    Junk,       // junk[=STEP]      a junk byte before the reply (default next: every frame
                //                  of a reading)
    Flip,       // flip[=N]         a programmed block is stored with byte N (1..300, default
                //                  100) inverted, though "OK" is answered as usual
};

struct DeviceFaultSpec {
    DeviceFault fault = DeviceFault::Silence;
    DeviceStep step = DeviceStep::Any;
    int index = 0; // Frame and Next: which one, from 1; 0 means every one
    int value = 0; // Slow: milliseconds; LongLength: the length byte; BootText: bytes; EarlyOk: frame;
                   // Flip: the byte
};

// Parses one fault as written on the command line: "NAME" or "NAME=ARG", with STEP one of
// attention, write, frame[:N], end, device, read, next[:N]. On failure returns false and
// puts the reason into *error (when given).
bool parseDeviceFault(const QString& text, DeviceFaultSpec* out, QString* error = nullptr);
// One line per fault mode, for --help.
QString deviceFaultHelp();

enum class WriteAnswer { Ready, ReadyNext };

// The mode the device is in. Only the programming mode (jumper set) exists so far; the
// service protocol will join as another mode of the same model.
enum class DeviceMode { Programming };

struct DeviceConfig {
    DeviceMode mode = DeviceMode::Programming;
    WriteAnswer writeAnswer = WriteAnswer::Ready;
    uint8_t versionMajor = 2;
    uint8_t versionMinor = 10;
    uint8_t versionBuild = 0;
    std::vector<DeviceFaultSpec> faults;
};

class DeviceModel : public SimPeer {
public:
    explicit DeviceModel(DeviceConfig config = {});

    void onHostBytes(const QByteArray& bytes, uint64_t nowMs, SimLine& line) override;
    uint64_t nextTimeMs() const override { return m_service.nextTimeMs(); }
    void onTime(uint64_t nowMs, SimLine& line) override { m_service.onTime(nowMs, line); }
    // The service mode's state and settings.
    ServiceMode& service() { return m_service; }

    const DeviceConfig& config() const { return m_config; }
    void setConfig(const DeviceConfig& config) { m_config = config; }
    void addFault(const DeviceFaultSpec& fault) { m_config.faults.push_back(fault); }

    // The configuration block the device holds: the one it was last programmed with, or
    // the one it started with (all zero unless set). setBlock takes exactly 300 bytes.
    QByteArray block() const { return m_block; }
    bool setBlock(const QByteArray& block);
    // Number of programmings the device accepted ("OK" after the end frame).
    int programmedCount() const { return m_programmedCount; }
    // True once a pull fault has pulled the cable; the model then answers nothing.
    bool pulled() const { return m_pulled; }

private:
    friend class ServiceMode;
    enum class State { Asleep, Attentive, Writing, Reading };
    struct Reply {
        QByteArray bytes;
        uint64_t extraDelayMs = 0; // added to the reply's own moment
    };

    void programmingBytes(uint64_t nowMs, SimLine& line);
    void onWord(const QByteArray& word, uint64_t nowMs, SimLine& line);
    void onFrame(const QByteArray& frame, uint64_t nowMs, SimLine& line);
    // Runs the faults of this step; false when the input is to be ignored (silence, pull).
    bool passesFaults(DeviceStep step, int index, uint64_t nowMs, SimLine& line, bool* error);
    void answer(DeviceStep step, int index, std::vector<Reply> replies, uint64_t nowMs, SimLine& line);
    const DeviceFaultSpec* fault(DeviceFault kind, DeviceStep step, int index) const;
    const DeviceFaultSpec* anyFault(DeviceFault kind) const;
    QByteArray nextReadFrame();
    QByteArray readData() const;

    DeviceConfig m_config;
    QByteArray m_block;
    QByteArray m_input;
    QByteArray m_incoming;  // the block being programmed
    State m_state = State::Asleep;
    int m_framesReceived = 0;
    int m_nextsReceived = 0;
    int m_readOffset = 0;
    bool m_endExtraSent = false;
    bool m_bootTextSent = false;
    int m_programmedCount = 0;
    bool m_pulled = false;
    ServiceMode m_service{*this};
};

} // namespace k7t
