#pragma once
// The serial-port cable driver: FTDI cables on the kernel's ftdi_sio driver, found in
// sysfs, and the virtual cables of the cable folder (symbolic links to ttys, named by
// serial number). A cable is opened by serial number; its tty is looked up at open time.
#include "link/cable_driver.h"

#include <QString>
#include <vector>

namespace k7t {

class SerialCableDriver : public CableDriver {
public:
    struct Port {
        CableInfo info;
        QString ttyPath;
        // The interval at which the port hands received bytes over (an FTDI port's latency
        // timer); 0 when it hands them over as they come.
        uint32_t handOverMs = 0;
        // The port's latency timer (see latency_timer.h): its attribute (empty: none), and
        // whether the serial driver's low-latency flag is worth trying (ftdi_sio ports).
        QString latencyPath;
        bool lowLatencyFlag = false;
        // At least this is allowed for the hand-over, whatever the timer (a virtual cable's
        // publisher may run late on a busy machine).
        uint32_t leastHandOverMs = 0;
    };

    // sysfsRoot holds class/tty; devRoot holds the tty nodes; cableFolder empty means
    // virtualCableFolder() at every listing. Tests point all three into a temporary folder.
    explicit SerialCableDriver(QString sysfsRoot = QStringLiteral("/sys"),
                               QString devRoot = QStringLiteral("/dev"),
                               QString cableFolder = QString());

    // FTDI cables first (in tty number order), then the virtual cables (in name order).
    std::vector<Port> listPorts() const;

    FT_STATUS listCables(std::vector<CableInfo>& cables) override;
    FT_STATUS open(const QByteArray& serialNumber, CableConnection** connection) override;

private:
    QString m_sysfsRoot;
    QString m_devRoot;
    QString m_cableFolder;
};

// Opens a tty as a cable: raw 115200 8N1, no flow control, exclusive. Received bytes are
// gathered into replies (see ReplyGatherer); handOverMs as in Port. The port's terminal
// settings are restored when it is closed. On failure returns the status and sets
// lastCableError().
FT_STATUS openSerialPort(const QString& ttyPath, CableConnection** connection, uint32_t handOverMs = 0);
// The same for a listed port: while it is open, its latency timer is held at 1 ms where the
// system allows it, and put back on close.
FT_STATUS openSerialPort(const SerialCableDriver::Port& port, CableConnection** connection);

// The installer's line for a port the system would not open (errno of open()).
QString describeOpenFailure(int error, const QString& ttyPath);

} // namespace k7t
