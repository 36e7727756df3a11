#pragma once
// The cable drivers behind the D2XX-shaped interface of ftd2xx.h. One driver is active
// at a time: the serial-port driver by default, a simulated driver in tests. A driver
// lists cables and opens one by serial number; the open cable is a CableConnection,
// and its address is the FT_HANDLE the callers hold.
#include "link/ftd2xx.h"

#include <QByteArray>
#include <QString>
#include <vector>

namespace k7t {

struct CableInfo {
    QByteArray serialNumber; // whole; a longer one than 15 bytes reaches the D2XX node shortened
                             // with a mark, and FT_OpenEx takes that form back
    QString description;
    uint32_t usbId = 0;      // vendor << 16 | product, 0 for virtual cables
};

class CableConnection {
public:
    virtual ~CableConnection() = default;
    virtual FT_STATUS setBaudRate(DWORD baud) = 0;
    virtual FT_STATUS setDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) = 0;
    virtual FT_STATUS setFlowControl(uint16_t flow, uint8_t xon, uint8_t xoff) = 0;
    virtual FT_STATUS setLatencyTimer(uint8_t ms) = 0;
    virtual FT_STATUS setTimeouts(DWORD readMs, DWORD writeMs) = 0;
    // Waits up to the write time-out; *written tells how much went out.
    virtual FT_STATUS write(const uint8_t* bytes, DWORD count, DWORD* written) = 0;
    virtual FT_STATUS bytesWaiting(DWORD* count) = 0;
    // Returns when count bytes arrived or the read time-out passed (then FT_OK with fewer).
    virtual FT_STATUS read(uint8_t* buffer, DWORD count, DWORD* got) = 0;
    // Returns once bytesWaiting would report bytes, the cable fails, or ms have passed.
    // A driver that cannot wait returns at once.
    virtual FT_STATUS waitForInput(DWORD ms)
    {
        (void)ms;
        return FT_OK;
    }
};

class CableDriver {
public:
    virtual ~CableDriver() = default;
    virtual FT_STATUS listCables(std::vector<CableInfo>& cables) = 0;
    // On failure returns a status other than FT_OK and sets the reason with setLastCableError().
    virtual FT_STATUS open(const QByteArray& serialNumber, CableConnection** connection) = 0;
};

// The serial-port driver (the default when nothing else is set).
CableDriver& serialCableDriver();
// Makes driver the active one (nullptr: the default) and returns the one it replaced.
// Open handles keep working with the driver that opened them.
CableDriver* setCableDriver(CableDriver* driver);
CableDriver& activeCableDriver();

// Makes a driver active for the life of the object (tests).
class ScopedCableDriver {
public:
    explicit ScopedCableDriver(CableDriver& driver) : m_previous(setCableDriver(&driver)) {}
    ~ScopedCableDriver() { setCableDriver(m_previous); }
    ScopedCableDriver(const ScopedCableDriver&) = delete;
    ScopedCableDriver& operator=(const ScopedCableDriver&) = delete;

private:
    CableDriver* m_previous;
};

// The Russian reason of the latest failed FT_OpenEx (empty after a successful one), for the
// installer's message: which port, and what to do about it.
QString lastCableError();
void setLastCableError(const QString& text);

} // namespace k7t
