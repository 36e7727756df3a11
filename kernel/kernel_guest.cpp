// k7t-kernel-guest: the cable layer, the exchanges, the workers and the service link on the
// kernel's own ftdi_sio driver. It runs inside the QEMU guest that `./dev kernel-test` boots,
// where QEMU's emulated FTDI cable leads to the device simulator on the host
// (k7t-kernel-host). It speaks to the host through its console: a line "@@K7T pull" asks for
// the cable to be pulled, "@@K7T plug SERIAL" for a cable with that serial number to be
// plugged in; the host answers "pulled" or "plugged" once QEMU has done it. Each check prints
// "@@K7T ok ..." or "@@K7T FAIL ..."; the last line is "@@K7T result PASS" or "FAIL".
//
// It works as an ordinary user (effective user 65534, group 0 for the ports, as the dialout
// group gives them): no right to change the port's sysfs attributes. What the kernel allowed
// for the latency timer is measured as that user and as root, and printed.
#include "link/cable_driver.h"
#include "link/checksums.h"
#include "link/device_image.h"
#include "link/ftd2xx.h"
#include "link/ftdi_controller.h"
#include "link/latency_timer.h"
#include "main/card_record.h"
#include "main/workers.h"
#include "prog/prog.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <string>
#include <unistd.h>

using namespace k7t;

namespace {

constexpr uid_t kUser = 65534;
constexpr int kPullAnswerMs = 1000; // a pulled cable must fail the run within this much
int g_failures = 0;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("@@K7T ", stdout);
    std::vprintf(format, args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(args);
}

bool check(bool ok, const QString& what)
{
    say("%s %s", ok ? "ok" : "FAIL", qPrintable(what));
    if (!ok)
        ++g_failures;
    return ok;
}

// Waits up to ms for a line from the host; the line without its end, or empty.
std::string hostLine(int ms)
{
    QElapsedTimer t;
    t.start();
    std::string line;
    while (t.elapsed() < ms) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c = 0;
        if (::read(STDIN_FILENO, &c, 1) != 1)
            break;
        if (c == '\n' || c == '\r') {
            if (!line.empty())
                return line;
            continue;
        }
        line += c;
    }
    return std::string();
}

bool askHost(const QString& request, const char* answer)
{
    say("%s", qPrintable(request));
    for (int i = 0; i < 10; ++i) {
        const std::string line = hostLine(60000);
        if (line == answer)
            return true;
        if (line.empty())
            break;
    }
    return check(false, QStringLiteral("the host did not answer \"%1\"").arg(request));
}

// The USB device's attributes, as sysfs has them.
QString usbAttribute(const QString& tty, const char* name)
{
    QFile f(QStringLiteral("/sys/class/tty/%1/device/../../%2").arg(tty, QLatin1String(name)));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

QString latencyPath(const QString& tty)
{
    return QStringLiteral("/sys/class/tty/%1/device/latency_timer").arg(tty);
}

// The tty of the only cable, once the kernel has it.
QString waitForTty(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        const QStringList ttys = QDir(QStringLiteral("/sys/class/tty")).entryList({QStringLiteral("ttyUSB*")},
                                                                              QDir::AllEntries | QDir::System);
        if (!ttys.isEmpty() && QFile::exists(QStringLiteral("/dev/") + ttys.first()))
            return ttys.first();
        QThread::msleep(100);
    }
    return QString();
}

QStringList listedSerials(QStringList* descriptions = nullptr)
{
    DWORD count = 0;
    QStringList serials;
    if (FT_CreateDeviceInfoList(&count) != FT_OK || count == 0)
        return serials;
    FT_DEVICE_LIST_INFO_NODE nodes[10] = {};
    DWORD listed = 10;
    if (FT_GetDeviceInfoList(nodes, &listed) != FT_OK)
        return serials;
    for (DWORD i = 0; i < listed; ++i) {
        serials << QString::fromLatin1(nodes[i].SerialNumber);
        if (descriptions)
            *descriptions << QString::fromUtf8(nodes[i].Description);
    }
    return serials;
}

void asUser();
void asRoot();

// The ports become the group's, as udev gives them to the dialout group (or the seat's user).
bool grantPorts()
{
    const bool user = ::geteuid() != 0;
    if (user)
        asRoot();
    bool any = false;
    for (const QString& name : QDir(QStringLiteral("/dev")).entryList({QStringLiteral("ttyUSB*")}, QDir::System))
        any = ::chmod(qPrintable(QStringLiteral("/dev/") + name), 0660) == 0 || any;
    if (user)
        asUser();
    return any;
}

// Plugs a cable with serial in and waits until the cable layer lists it: no restart.
bool plug(const QString& serial)
{
    if (!askHost(QStringLiteral("plug ") + serial, "plugged"))
        return false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 60000) {
        if (listedSerials().contains(serial) && grantPorts())
            return check(true, QStringLiteral("replugged with serial %1: listed after %2 ms, no restart")
                                   .arg(serial)
                                   .arg(t.elapsed()));
        QThread::msleep(100);
    }
    return check(false, QStringLiteral("replugged cable %1 is not listed").arg(serial));
}

// What the kernel allows for the latency timer to the current user, on the tty's port: the
// low-latency flag and the attribute, each on its own; the timer is put back after each.
QString measureLatencyMeans(const QString& tty)
{
    const QString path = latencyPath(tty);
    const int fd = ::open(qPrintable(QStringLiteral("/dev/") + tty), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("port not opened: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    QStringList found;
    const uint32_t before = readLatencyAttribute(path);
    {
        CableLatencyTimer flagOnly;
        const uint32_t now = flagOnly.lower(fd, QString(), true);
        (void)now;
        found << QStringLiteral("TIOCSSERIAL ASYNC_LOW_LATENCY -> timer %1").arg(readLatencyAttribute(path));
        flagOnly.restore(fd);
        // The flag alone knows no attribute to put back: ftdi_sio's own value when it is cleared.
        found << QStringLiteral("flag cleared -> %1").arg(readLatencyAttribute(path));
    }
    const bool written = writeLatencyAttribute(path, kHeldLatencyMs);
    found << QStringLiteral("latency_timer write %1 -> timer %2")
                 .arg(written ? QStringLiteral("accepted") : QStringLiteral("refused (%1)").arg(
                                                               QString::fromLocal8Bit(std::strerror(errno))))
                 .arg(readLatencyAttribute(path));
    if (written)
        writeLatencyAttribute(path, before);
    ::close(fd);
    return QStringLiteral("before %1; ").arg(before) + found.join(QStringLiteral("; "));
}

void asUser()
{
    if (::setegid(0) != 0 || ::seteuid(kUser) != 0)
        check(false, QStringLiteral("cannot become the ordinary user"));
}

void asRoot()
{
    if (::seteuid(0) != 0)
        check(false, QStringLiteral("cannot become root again"));
}

CardRecord card()
{
    return test::fullCard(4711);
}

// Runs a worker to its report, handling the window thread's events meanwhile.
template <typename Worker> void runWorker(Worker& worker)
{
    worker.start();
    while (!worker.wait(QDeadlineTimer(5)))
        QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// A worker whose cable is pulled mid-run: a cable failure within a second of the pull, with
// the cable library's message.
// The pull comes once the exchange log shows mark: the exchange is then past opening and
// setting up the cable (a pull during a configuration request waits out the kernel's USB
// control time-out of 5 s), with several slowed replies still to come.
template <typename Worker>
void pullDuring(Worker& worker, WorkResults& results, const QString& what, const QByteArray& mark)
{
    worker.start();
    QElapsedTimer t;
    t.start();
    QFile log(QStringLiteral("ProgLog.log"));
    while (t.elapsed() < 60000 && worker.isRunning()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (log.open(QIODevice::ReadOnly)) {
            const bool seen = log.readAll().contains(mark);
            log.close();
            if (seen)
                break;
        }
    }
    check(worker.isRunning(), what + QStringLiteral(": still running when the cable is pulled"));
    if (!askHost(QStringLiteral("pull"), "pulled"))
        return;
    QElapsedTimer since;
    since.start();
    while (!worker.wait(QDeadlineTimer(5)))
        QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const qint64 ms = since.elapsed();
    check(ms <= kPullAnswerMs, what + QStringLiteral(": failed %1 ms after the pull").arg(ms));
    check(results.workFailed && results.failureReason == exchangeFailureReason(1, what.startsWith("program")),
          what + QStringLiteral(": \"%1\"").arg(results.failureReason));
}

struct ServiceRun {
    FTDI_MorvekCtrl link;
    // Takes replies until one gives want (or, with text set, that text), at most ms; false if none.
    bool until(int want, int ms, const QString& text = QString(), QStringList* seen = nullptr)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            t_ftdi_data record;
            QString said;
            std::memset(&record, 0, sizeof record);
            const int r = link.pollReply(record, said);
            if (r == service::kNothing) {
                QThread::msleep(10);
                continue;
            }
            if (seen && !said.isEmpty() && r != service::kTxRecord && r != service::kRxRecord)
                *seen << said;
            if (r == want && (text.isNull() || said == text))
                return true;
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QDir::setCurrent(QStringLiteral("/tmp")); // the exchange log and the journal
    QElapsedTimer total;
    total.start();

    const QString tty = waitForTty(120000);
    if (!check(!tty.isEmpty(), QStringLiteral("ftdi_sio made a port for QEMU's cable"))) {
        say("result FAIL");
        return 1;
    }
    grantPorts();
    say("info kernel driver %s, port %s", qPrintable(QFileInfo(QStringLiteral("/sys/class/tty/%1/device/driver").arg(tty))
                                                       .canonicalFilePath()),
        qPrintable(tty));
    // QEMU's emulated chip starts with its timer at 0; a stock cable comes with 16 ms.
    check(writeLatencyAttribute(latencyPath(tty), 16) && readLatencyAttribute(latencyPath(tty)) == 16,
          QStringLiteral("the cable made a stock one (latency timer 16 ms)"));
    // What the kernel allows, measured as root and as the ordinary user.
    say("info latency timer as root: %s", qPrintable(measureLatencyMeans(tty)));
    asUser();
    say("info latency timer as user %u: %s", unsigned(::geteuid()), qPrintable(measureLatencyMeans(tty)));

    // Listing: serial number and description as sysfs has them.
    QStringList descriptions;
    const QStringList serials = listedSerials(&descriptions);
    check(serials == QStringList{QStringLiteral("K7TQEMU1")}, QStringLiteral("listed: %1").arg(serials.join(',')));
    check(!descriptions.isEmpty() && descriptions.first() == usbAttribute(tty, "product"),
          QStringLiteral("description from sysfs: \"%1\"").arg(descriptions.value(0)));

    // Opening by serial number, exclusively; the latency timer held at 1 ms while open.
    const uint32_t before = readLatencyAttribute(latencyPath(tty));
    FT_HANDLE handle = nullptr;
    check(FT_OpenEx("NOSUCH", FT_OPEN_BY_SERIAL_NUMBER, &handle) != FT_OK, QStringLiteral("an absent serial is refused"));
    if (check(FT_OpenEx("K7TQEMU1", FT_OPEN_BY_SERIAL_NUMBER, &handle) == FT_OK, QStringLiteral("opened by serial"))) {
        FT_HANDLE second = nullptr;
        check(FT_OpenEx("K7TQEMU1", FT_OPEN_BY_SERIAL_NUMBER, &second) != FT_OK,
              QStringLiteral("exclusive: a second open is refused"));
        const uint32_t held = readLatencyAttribute(latencyPath(tty));
        say("info latency timer %u ms before, %u ms while the program holds the cable", before, held);
        check(held == kHeldLatencyMs, QStringLiteral("latency timer held at 1 ms as the ordinary user"));
        check(FT_SetBaudRate(handle, 115200) == FT_OK && FT_SetDataCharacteristics(handle, 8, 0, 0) == FT_OK &&
                  FT_SetFlowControl(handle, 0, 0, 0) == FT_OK,
              QStringLiteral("line settings"));
        FT_Close(handle);
        check(readLatencyAttribute(latencyPath(tty)) == before,
              QStringLiteral("latency timer put back to %1 ms on close").arg(before));
    }

    // Programming, reading, and programming with the check, through the workers.
    QObject window;
    const CardRecord programmed = card();
    // The image carries the moment of programming: the crc16 of its first 298 bytes names it.
    uint16_t programmedCrc = 0;
    {
        WorkResults results;
        TProgThread worker(programmed, QStringLiteral("K7TQEMU1"), results, &window, [] {});
        QElapsedTimer t;
        t.start();
        runWorker(worker);
        check(results.workSucceeded, QStringLiteral("programming (%1 ms) %2").arg(t.elapsed()).arg(results.failureReason));
        programmedCrc = results.lastImageCrc;
    }
    {
        WorkResults results;
        TReadThread worker(QStringLiteral("K7TQEMU1"), results, &window, [] {});
        QElapsedTimer t;
        t.start();
        runWorker(worker);
        check(results.workSucceeded, QStringLiteral("reading (%1 ms) %2").arg(t.elapsed()).arg(results.failureReason));
        const uint8_t* block = results.readImage;
        check(crc16(block, kImageSize - 2) == programmedCrc && (block[298] | block[299] << 8) == programmedCrc,
              QStringLiteral("the block read back is equal"));
    }
    {
        WorkResults results;
        TProgThread worker(programmed, QStringLiteral("K7TQEMU1"), results, &window, [] {});
        worker.setVerification(true);
        QElapsedTimer t;
        t.start();
        runWorker(worker);
        check(results.workSucceeded && results.check == WorkResults::Check::Equal,
              QStringLiteral("verified programming (%1 ms) %2").arg(t.elapsed()).arg(results.failureReason));
    }

    // The cable pulled mid-programming, then another plugged in.
    {
        WorkResults results;
        TProgThread worker(programmed, QStringLiteral("K7TQEMU1"), results, &window, [] {});
        pullDuring(worker, results, QStringLiteral("programming"), "> [TX] 3A ");
    }
    plug(QStringLiteral("K7TQEMU2"));
    {
        WorkResults results;
        TReadThread worker(QStringLiteral("K7TQEMU2"), results, &window, [] {});
        pullDuring(worker, results, QStringLiteral("reading"), "> [TX] 4E 45 58 54 ");
    }
    plug(QStringLiteral("K7TQEMU3"));

    // The service link: a status, a pull named at once, the replugged cable reopened by itself.
    {
        ServiceRun service;
        service.link.start();
        service.link.requestStatus();
        check(service.until(service::kStatus, 20000), QStringLiteral("service link: a status"));
        if (askHost(QStringLiteral("pull"), "pulled")) {
            QElapsedTimer since;
            since.start();
            QStringList seen;
            const bool named = service.until(service::kFailure, 10000, QStringLiteral("Кабель FTDI отключён."), &seen);
            check(named && since.elapsed() <= kPullAnswerMs,
                  QStringLiteral("service link: the pull named after %1 ms").arg(since.elapsed()));
            plug(QStringLiteral("K7TQEMU4"));
            seen.clear();
            check(service.until(service::kNotice, 30000, QStringLiteral("Кабель FTDI подключён: K7TQEMU4"), &seen),
                  QStringLiteral("service link: the new cable named (%1)").arg(seen.join(QStringLiteral(" | "))));
            service.link.requestStatus();
            check(service.until(service::kStatus, 20000), QStringLiteral("service link: a status on the new cable"));
            check(!seen.contains(QStringLiteral("Устройство не отвечает. Проверьте кабель и режим программирования.")),
                  QStringLiteral("service link: no silent device named while no cable was there"));
        }
        service.link.stop();
    }

    asRoot();
    say("info guest run %lld ms", total.elapsed());
    say("result %s", g_failures == 0 ? "PASS" : "FAIL");
    return g_failures == 0 ? 0 : 1;
}
