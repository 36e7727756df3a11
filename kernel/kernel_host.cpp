// k7t-kernel-host: the host side of ./dev kernel-test. It serves the simulated device on a
// pseudo-terminal, boots the guest kernel under QEMU (TCG) with QEMU's emulated FTDI cable
// (-device usb-serial on qemu-xhci) whose far end is that terminal, and pulls and plugs the
// cable through QEMU's monitor (QMP on a Unix socket) when the guest's test program asks for it
// on the console ("@@K7T pull", "@@K7T plug SERIAL"; answered "pulled", "plugged").
// Exit status 0 when the guest's program reported "@@K7T result PASS".
#include "devsim/device_model.h"
#include "devsim/pty_runner.h"

#include <QByteArray>
#include <QString>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace k7t;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void note(const char* format, const std::string& text = std::string())
{
    std::printf("kernel-test: ");
    std::printf(format, text.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

// Lines from a descriptor, without their ends.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    int fd() const { return m_fd; }
    // Reads what is there; false at end of file or an error.
    bool fill()
    {
        char buffer[4096];
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0) {
            m_buffer.append(buffer, size_t(n));
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    bool takeLine(std::string* line)
    {
        const size_t end = m_buffer.find('\n');
        if (end == std::string::npos)
            return false;
        *line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        while (!line->empty() && (line->back() == '\r' || line->back() == '\n'))
            line->pop_back();
        return true;
    }

private:
    int m_fd;
    std::string m_buffer;
};

// QEMU's machine protocol: one JSON object per line.
class Qmp {
public:
    bool connectTo(const std::string& path, int waitMs)
    {
        const auto start = Clock::now();
        while (msSince(start) < waitMs) {
            m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                m_reader = std::make_unique<LineReader>(m_fd);
                std::string greeting;
                return readLine(&greeting, 30000) && command("{\"execute\":\"qmp_capabilities\"}", nullptr);
            }
            ::close(m_fd);
            m_fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Sends a command and waits for its answer; events met meanwhile are kept.
    bool command(const std::string& json, std::string* answer)
    {
        const std::string line = json + "\n";
        if (::write(m_fd, line.data(), line.size()) != ssize_t(line.size()))
            return false;
        std::string got;
        while (readLine(&got, 30000)) {
            if (got.find("\"event\"") != std::string::npos) {
                m_events.push_back(got);
                continue;
            }
            if (answer)
                *answer = got;
            return got.find("\"return\"") != std::string::npos;
        }
        return false;
    }
    // Waits for an event whose line holds text.
    bool waitForEvent(const std::string& text, int ms)
    {
        const auto start = Clock::now();
        for (;;) {
            for (auto it = m_events.begin(); it != m_events.end(); ++it) {
                if (it->find(text) != std::string::npos) {
                    m_events.erase(it);
                    return true;
                }
            }
            const long long left = ms - msSince(start);
            std::string got;
            if (left <= 0 || !readLine(&got, int(left)))
                return false;
            m_events.push_back(got);
        }
    }
    ~Qmp()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    bool readLine(std::string* line, int ms)
    {
        const auto start = Clock::now();
        while (!m_reader->takeLine(line)) {
            const long long left = ms - msSince(start);
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0 || !m_reader->fill())
                return false;
        }
        return true;
    }
    int m_fd = -1;
    std::unique_ptr<LineReader> m_reader;
    std::vector<std::string> m_events;
};

struct Options {
    std::string guest, kernel, initrd;
    int timeoutS = 900;
};

bool parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--guest")
            o->guest = argv[i + 1];
        else if (name == "--kernel")
            o->kernel = argv[i + 1];
        else if (name == "--initrd")
            o->initrd = argv[i + 1];
        else if (name == "--timeout")
            o->timeoutS = std::atoi(argv[i + 1]);
        else
            return false;
    }
    return !o->guest.empty() && !o->kernel.empty() && !o->initrd.empty() && o->timeoutS > 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: k7t-kernel-host --guest PROGRAM --kernel VMLINUZ --initrd INITRD [--timeout S]\n");
        return 2;
    }
    const auto start = Clock::now();

    // QEMU attaches its emulated cable only while the character device is open from both ends,
    // unless always-plugged: the terminal is always there, so the cable is plugged in as added.
    // The device: its answers slowed by 100 ms each, so a pulled cable always lands
    // mid-exchange however slowly the emulated machine runs; each reply handed over whole
    // (QEMU's emulated cable hands over what it has whenever the guest asks).
    DeviceConfig config;
    DeviceFaultSpec slow;
    slow.fault = DeviceFault::Slow;
    slow.value = 100;
    config.faults.push_back(slow);
    DeviceModel device(config);
    CableDeliveryConfig delivery;
    delivery.instant = true;
    PtyRunner runner(device, delivery);
    QString error;
    if (!runner.open(&error)) {
        note("device simulator: %s", error.toStdString());
        return 1;
    }
    std::thread serving([&] { runner.serve(); });

    QTemporaryDir dir;
    const std::string qmpPath = (dir.path() + QStringLiteral("/qmp.sock")).toStdString();
    const std::string chardev = "serial,id=cable,path=" + runner.terminalPath().toStdString();
    // The test program's folder goes to the guest as a share of its own, mounted where it is
    // here: the guest's /tmp and /run are its own, and the program may well live below them.
    const std::string guestFolder = QFileInfo(QString::fromStdString(options.guest)).absolutePath().toStdString();
    const std::string append = "console=ttyS0 panic=-1 loglevel=4 k7t.run=" + options.guest +
                               " k7t.dir=" + guestFolder;
    const std::string qmp = "unix:" + qmpPath + ",server=on,wait=off";
    std::vector<std::string> args = {"qemu-system-x86_64", "-machine", "q35,accel=tcg", "-m", "1024", "-smp", "1",
                                     "-nodefaults", "-no-user-config", "-display", "none", "-serial", "stdio",
                                     "-monitor", "none", "-no-reboot", "-kernel", options.kernel, "-initrd",
                                     options.initrd, "-append", append, "-virtfs",
                                     "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
                                     "-virtfs",
                                     "local,path=" + guestFolder + ",mount_tag=program,security_model=none,readonly=on",
                                     "-device", "qemu-xhci,id=xhci", "-chardev", chardev, "-device",
                                     "usb-serial,id=cable1,bus=xhci.0,chardev=cable,serial=K7TQEMU1,always-plugged=on", "-qmp", qmp};

    int toGuest[2];
    int fromGuest[2];
    if (::pipe2(toGuest, O_CLOEXEC) != 0 || ::pipe2(fromGuest, O_CLOEXEC) != 0)
        return 1;
    const pid_t qemu = ::fork();
    if (qemu == 0) {
        ::dup2(toGuest[0], STDIN_FILENO);
        ::dup2(fromGuest[1], STDOUT_FILENO);
        std::vector<char*> argv2;
        for (std::string& a : args)
            argv2.push_back(a.data());
        argv2.push_back(nullptr);
        ::execvp(argv2[0], argv2.data());
        std::perror("qemu-system-x86_64");
        ::_exit(127);
    }
    ::close(toGuest[0]);
    ::close(fromGuest[1]);
    ::fcntl(fromGuest[0], F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);

    Qmp monitor;
    bool passed = false;
    bool failed = false;
    if (!monitor.connectTo(qmpPath, 30000)) {
        note("QEMU's monitor did not answer");
        failed = true;
    }
    auto tellGuest = [&](const char* line) {
        const std::string text = std::string(line) + "\n";
        if (::write(toGuest[1], text.data(), text.size()) != ssize_t(text.size()))
            note("cannot answer the guest");
    };

    LineReader console(fromGuest[0]);
    int plugged = 1; // cable1 is in
    bool cableIn = true;
    bool open = true;
    while (open && !failed) {
        if (msSince(start) > options.timeoutS * 1000LL) {
            note("time-out");
            failed = true;
            break;
        }
        pollfd p{console.fd(), POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0 && !console.fill())
            open = false;
        std::string line;
        while (console.takeLine(&line)) {
            std::printf("guest| %s\n", line.c_str());
            std::fflush(stdout);
            const size_t at = line.find("@@K7T ");
            if (at == std::string::npos)
                continue;
            const std::string message = line.substr(at + 6);
            if (message == "pull" && cableIn) {
                const std::string id = "cable" + std::to_string(plugged);
                const auto asked = Clock::now();
                if (!monitor.command("{\"execute\":\"device_del\",\"arguments\":{\"id\":\"" + id + "\"}}", nullptr)
                    || !monitor.waitForEvent("\"" + id + "\"", 30000)) {
                    note("device_del %s failed", id);
                    failed = true;
                    break;
                }
                cableIn = false;
                note("cable pulled (device_del %s)", id + ", " + std::to_string(msSince(asked)) + " ms");
                tellGuest("pulled");
            } else if (message.rfind("plug ", 0) == 0 && !cableIn) {
                const std::string serial = message.substr(5);
                const std::string id = "cable" + std::to_string(++plugged);
                std::string answer;
                if (!monitor.command("{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"id\":\"" + id
                                         + "\",\"bus\":\"xhci.0\",\"chardev\":\"cable\",\"always-plugged\":true,\"serial\":\""
                                         + serial + "\"}}",
                                     &answer)) {
                    note("device_add failed: %s", answer);
                    failed = true;
                    break;
                }
                cableIn = true;
                note("cable plugged in (device_add %s)", id + " serial " + serial);
                tellGuest("plugged");
            } else if (message == "result PASS") {
                passed = true;
            } else if (message.rfind("result", 0) == 0 || message.rfind("FAIL", 0) == 0) {
                failed = failed || message.rfind("result", 0) == 0;
            }
        }
        int status = 0;
        if (::waitpid(qemu, &status, WNOHANG) == qemu)
            open = false;
    }
    // The guest powers off after its program; QEMU then ends.
    const auto ending = Clock::now();
    int status = 0;
    while (::waitpid(qemu, &status, WNOHANG) == 0) {
        if (msSince(ending) > 60000) {
            ::kill(qemu, SIGKILL);
            ::waitpid(qemu, &status, 0);
            break;
        }
        std::string line;
        pollfd p{console.fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) > 0 && console.fill())
            while (console.takeLine(&line))
                std::printf("guest| %s\n", line.c_str());
    }
    ::close(toGuest[1]);
    runner.requestStop();
    serving.join();
    const bool ok = passed && !failed;
    note("%s", std::string(ok ? "PASS" : "FAIL") + " after " + std::to_string(msSince(start) / 1000) + " s");
    return ok ? 0 : 1;
}
