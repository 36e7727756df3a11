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

    void setSerialNumber(const QString& serial);
    // 0 opened; 1 the cable library failed (listing, opening or configuring); 2 no cable.
    int open(const uint8_t* data, int length);
    // 1 at once when the cable is not open; else raises running and returns exchange().
    int runExchange();
    // Lowers running; called from the window thread.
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
    LinkClock& clock;
    QString m_logError;
};

class FTDI_ReadCtrl : public FTDI_Controller {
public:
    explicit FTDI_ReadCtrl(LinkClock& clock = systemClock());
    int exchange() override; // the reading exchange
};

} // namespace k7t
