#pragma once
// The cable's own latency timer: how often the cable hands the bytes it received to the host.
// A stock FTDI cable does so every 16 ms, so every reply would wait up to 16 ms in the chip.
// While the program holds a cable it sets the timer to 1 ms, as the ordinary user it runs as,
// and puts it back as it was on close. The means, in this order:
// - the serial driver's low-latency flag (TIOCSSERIAL with ASYNC_LOW_LATENCY, which a user
//   may change on a port of their own and which some versions of ftdi_sio map to the timer);
// - the port's latency_timer attribute, where it is writable (sysfs for a cable on ftdi_sio;
//   for a virtual cable, the file "<serial>.latency_timer" beside its link, which the device
//   simulator reads as a stock cable would its timer).
// Where neither is allowed, the cable stays as it is, and nothing is said.
#include <QString>
#include <cstdint>

namespace k7t {

constexpr uint32_t kHeldLatencyMs = 1;

// The attribute's value in milliseconds (1..255), 0 when it cannot be read.
uint32_t readLatencyAttribute(const QString& path);
bool writeLatencyAttribute(const QString& path, uint32_t ms);

class CableLatencyTimer {
public:
    // Lowers the timer of the open port fd to kHeldLatencyMs. attributePath: the port's
    // latency_timer attribute (empty: none); tryFlag: the port is a serial driver's that may
    // take the low-latency flag. Returns the timer in force afterwards (0: unknown).
    uint32_t lower(int fd, const QString& attributePath, bool tryFlag);
    // Puts back what lower changed, as far as the port still allows (a pulled one does not).
    void restore(int fd);

    // What lower found and did (the kernel-driver test reports it).
    uint32_t found() const { return m_found; }
    bool loweredByFlag() const { return m_loweredByFlag; }
    bool loweredByAttribute() const { return m_loweredByAttribute; }

private:
    QString m_path;
    uint32_t m_found = 0;
    bool m_flagSet = false;
    bool m_loweredByFlag = false;
    bool m_loweredByAttribute = false;
};

} // namespace k7t
