#pragma once
// One programming or reading connection: opens the cable, runs one exchange,
// reads replies and writes the exchange log "ProgLog.log".
#include "link/ftd2xx.h"
#include "link/link_clock.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <cstdio>

namespace k7t {

constexpr int kLinkBufferSize = 4096;

class FTDI_Controller {
public:
    // Creates (empties) the exchange log in the current directory; see logReady().
    explicit FTDI_Controller(LinkClock& clock = systemClock());
    virtual ~FTDI_Controller();
    FTDI_Controller(const FTDI_Controller&) = delete;
    FTDI_Controller& operator=(const FTDI_Controller&) = delete;

    // False when "ProgLog.log" could not be created; logError() gives the system's reason.
    bool logReady() const;
    QString logError() const { return m_logError; }

    // Closes the cable and the log (the destructor does it too); the worker calls it as it
    // ends, so the next connection finds the cable free.
    void close();

    void setSerialNumber(const QString& serial);
    // 0 opened; 1 the cable library failed (listing, opening or configuring); 2 no cable.
    int open(const uint8_t* data, int length);
    // After open() gave 1: the Russian reason the cable layer gave (which port, what to do),
    // or empty when it gave none.
    QString openError() const { return m_openError; }
    // 1 at once when the cable is not open; else raises running and returns exchange().
    int runExchange();
    // The same for the reading exchange, on a connection of either kind: the programming
    // worker reads the device before and after programming it over the cable it holds.
    // The block read lands in dataBuffer/dataLength.
    int runReadingExchange();
    // Lowers running; called from the window thread. A stop that comes before runExchange
    // (while the worker is still opening the cable) is kept: the exchange then ends with 2.
    void stop();
    // Reads what is waiting (when 0 < waiting < capacity) into replyBuffer, zero-terminated.
    FT_STATUS readReply(int capacity, int* count);
    // Appends one log line: time of day, (ms since startTick), " > [TX] " or " > [RX] ", text, CR LF.
    void logLine(const QString& text, bool tx);

    // The programming exchange; FTDI_ReadCtrl overrides it with the reading exchange.
    // 0 success, 1 cable failure, 2 stopped, 3 device error or time-out.
    virtual int exchange();

    FT_DEVICE_LIST_INFO_NODE deviceList[10];
    FT_HANDLE handle = nullptr;
    std::atomic<bool> running{false};
    uint8_t sendBuffer[kLinkBufferSize];
    uint8_t replyBuffer[kLinkBufferSize];
    uint8_t dataBuffer[kLinkBufferSize];
    int dataLength = 0;
    QString infoText;
    std::FILE* log = nullptr;
    uint32_t startTick = 0;
    QString cableSerial;

protected:
    // True when the latest readReply found exactly the word (and nothing else) waiting.
    bool replyIs(const char* word) const;
    // Writes a protocol word (its bytes without a terminator).
    FT_STATUS writeWord(const char* word, DWORD* written);
    // Sends the attention word until "READY": 0, or the exchange's result (1, 2 or 3).
    int attention();
    // Sleeps ms through the clock in short steps, returning early once running is low.
    void waitWhileRunning(uint32_t ms);
    // The reading exchange (same results as exchange()).
    int readingExchange();
    // Raises running unless a stop came before.
    bool startRunning();

    LinkClock& clock;
    QString m_logError;
    QString m_openError;
    std::atomic<bool> m_stopRequested{false};
    int m_lastWaiting = 0;       // bytes waiting at the latest readReply
    int m_rxFrameOffset = 0;     // image offset of a frame expected in the next reply
};

class FTDI_ReadCtrl : public FTDI_Controller {
public:
    explicit FTDI_ReadCtrl(LinkClock& clock = systemClock());
    int exchange() override; // the reading exchange
};

} // namespace k7t
