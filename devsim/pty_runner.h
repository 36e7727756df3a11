#pragma once
// Puts a simulated device behind a pseudo-terminal and publishes it as a virtual cable:
// a symbolic link named by the cable's serial number in the virtual cable folder, pointing
// at the terminal the host opens. Single-threaded: serve() polls the terminal, hands what
// the host wrote to the device with real milliseconds, and writes the device's replies as
// a real cable delivers them (answer delay, line rate, pieces; see CableDelivery), or at
// once in the instant mode. A pulled cable hangs the terminal up. A cable published with a
// latency timer hands over at the timer's interval, and the host sets it through the file
// beside the link (see virtual_cables.h), as it would a real cable's.
#include "link/cable_timing.h"
#include "link/sim_peer.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <csignal>
#include <cstdint>

namespace k7t {

// A serial number a cable can carry: 1..15 characters of A-Z, a-z, 0-9, '-' and '_'.
bool validCableSerial(const QString& serial);
// Makes sure the cable folder exists as a directory of the current user that nobody else
// can write; creates it with mode 0700 when missing. False with a reason otherwise.
bool prepareCableFolder(const QString& folder, QString* error);

class PtyRunner : public SimLine {
public:
    enum class ServeResult { Stopped, Pulled, Failed };

    explicit PtyRunner(SimPeer& peer, CableDeliveryConfig delivery = {});
    ~PtyRunner() override; // removes the link, closes the terminal, restores signal handlers
    PtyRunner(const PtyRunner&) = delete;
    PtyRunner& operator=(const PtyRunner&) = delete;

    // Opens the pseudo-terminal pair in raw mode. False with a reason.
    bool open(QString* error);
    QString terminalPath() const { return m_slavePath; }

    // Publishes the terminal in the virtual cable folder under serial, and holds the cable's
    // lock while it is published. A stale link of the same name (its publisher gone) is
    // replaced; a served one is refused.
    bool publish(const QString& serial, QString* error);
    QString linkPath() const { return m_linkPath; }
    // Removes the link, if it is still ours (and the cable's latency timer).
    void unpublish();
    // The cable's latency timer as the host left it (see CableDeliveryConfig::latencyTimerMs);
    // 0 for a cable without one.
    uint32_t latencyTimerMs() const { return m_latencyMs; }

    // SIGINT and SIGTERM end serve(); the previous handlers return with the destructor.
    void installStopSignals();
    // Ends serve() from a signal handler or another thread (async-signal-safe).
    void requestStop();

    // Serves until stopped, the cable is pulled or the terminal fails; then removes the link.
    ServeResult serve();

    // SimLine: the device's side of the cable.
    void sendToHost(const QByteArray& bytes, uint64_t atMs) override;
    void pullAt(uint64_t atMs) override;

    // How the device's bytes travel (read its totals while serving; set before serve()).
    const CableDelivery& delivery() const { return m_delivery; }

    // Milliseconds since the runner was made: the time the device model sees.
    uint64_t nowMs() const { return nowUs() / 1000; }
    uint64_t nowUs() const;

private:
    ServeResult serveUntilDone();
    bool writeDue(uint64_t nowUs);
    // Takes the latency timer the host may have set, before the device answers it.
    void readLatencyTimer();
    void hangUp();

    SimPeer& m_peer;
    std::chrono::steady_clock::time_point m_start;
    int m_master = -1;
    int m_slave = -1; // held open so the master does not see a hang-up while no host is there
    int m_stopPipe[2] = {-1, -1};
    QString m_slavePath;
    QString m_linkPath;
    QString m_folder;
    QString m_serial;
    int m_lockFd = -1;
    QString m_latencyPath; // the published cable's latency timer; empty: none
    uint32_t m_latencyMs = 0;
    CableDelivery m_delivery;
    QByteArray m_out; // handed over, not yet taken by the terminal
    bool m_pullPending = false;
    uint64_t m_pullAtMs = 0;
    bool m_signalsInstalled = false;
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
};

} // namespace k7t
