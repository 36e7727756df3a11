// Program entry of the K7T programming utility.
#include "ftiDialog/ftiDialog.h"
#include "main/command_line.h"
#include "main/main.h"
#include "read_frm/read_frm.h"
#include "main/message_box.h"
#include "main/messages.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <exception>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The top-level error report: an error that escapes an event handler is shown to the
// installer and the program goes on, as the windowing platform does it.
void reportError(const QString& text)
{
    k7t::showMessage(text, QStringLiteral("Ошибка"));
}

class Application : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            reportError(QString::fromLocal8Bit(e.what()));
        } catch (...) {
            reportError(QString());
        }
        return false;
    }
};

int g_stopSignalFd = -1;

void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stopSignalFd, &byte, 1);
}

// SIGTERM (the session ends, or kill), SIGINT and SIGHUP end the program without a question:
// the event loops end, the windows go, a running exchange is stopped and its cable closed.
// Every card the installer saved is on disk already.
void quitOnStopSignals(QApplication& app)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    g_stopSignalFd = fds[1];
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::exit(0); });
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    // A full disk or a file-size limit must end a write with an error, not end the program.
    std::signal(SIGXFSZ, SIG_IGN);

    // The options come first: help, version and a wrong option need no window.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const k7t::CommandLine options = k7t::parseCommandLine(arguments, k7t::kProgramVersion, stdout, stderr);
    if (options.exitCode >= 0)
        return options.exitCode;

    Application app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("k7t-utility"));
    k7t::installMessageBoxPresenter();
    // Started from the desktop menu, the files live in the installer's own data folder.
    QString folderError;
    if (options.userData && !k7t::enterUserDataFolder(&folderError)) {
        reportError(folderError);
        return 1;
    }
    try {
        // The windows live until the program ends; the main window is created first.
        k7t::TForm1 form1;
        if (form1.startFailed())
            return 1;
        // Then the cable selection dialog and the read-data window (the service windows
        // join here when they exist).
        k7t::TftdiDialog ftdiDialog(&form1);
        k7t::TForm2 form2(&form1);
        form1.ftdiDialog = &ftdiDialog;
        form1.Form2 = &form2;
        form1.show();
        quitOnStopSignals(app);
        return app.exec();
    } catch (const std::exception& e) {
        reportError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        reportError(QString());
    }
    return 1;
}
