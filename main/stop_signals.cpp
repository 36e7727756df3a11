#include "main/stop_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace k7t {
namespace {

// The write end of the pipe from the signal handler to the event loop; -1 while none.
std::atomic<int> g_stopSignalFd{-1};
bool g_stopSignalArrived = false; // the window thread's own
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onStopSignal(int)
{
    const int fd = g_stopSignalFd.load();
    if (fd < 0)
        return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
}

// Reads the signal handler's bytes; lives with its owner and closes the pipe when it goes.
class StopSignalPipe : public QObject {
public:
    StopSignalPipe(QObject* owner, int readFd, int writeFd)
        : QObject(owner), m_readFd(readFd), m_writeFd(writeFd), m_notifier(readFd, QSocketNotifier::Read, this)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] {
            // Once: a second signal changes nothing.
            m_notifier.setEnabled(false);
            g_stopSignalArrived = true;
            QCoreApplication::exit(0);
        });
        g_stopSignalFd = m_writeFd;
    }
    ~StopSignalPipe() override
    {
        int mine = m_writeFd;
        if (g_stopSignalFd.compare_exchange_strong(mine, -1)) {
            for (int sig : kStopSignals)
                std::signal(sig, SIG_DFL);
        }
        m_notifier.setEnabled(false);
        ::close(m_readFd);
        ::close(m_writeFd);
    }

private:
    int m_readFd;
    int m_writeFd;
    QSocketNotifier m_notifier;
};

} // namespace

bool stopSignalArrived()
{
    return g_stopSignalArrived;
}

void quitOnStopSignals(QObject* owner)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    g_stopSignalArrived = false;
    new StopSignalPipe(owner, fds[0], fds[1]);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kStopSignals)
        ::sigaction(sig, &sa, nullptr);
}

} // namespace k7t
