// Program entry of the K7T programming utility.
#include "company/company.h"
#include "main/command_line.h"
#include "main/main.h"
#include "main/program_windows.h"
#include "main/message_box.h"
#include "main/messages.h"
#include "main/program_icon.h"
#include "main/stop_signals.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <csignal>
#include <cstdio>
#include <exception>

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
    // The administrator's one command: the company store's schema, one line, no window.
    if (options.setUpCompanyStore) {
        QCoreApplication app(argc, argv);
        QString line;
        const bool done = k7t::company::setUpCompanyStore(options.companyStore, &line);
        std::fprintf(done ? stdout : stderr, "%s\n", line.toLocal8Bit().constData());
        return done ? 0 : 1;
    }

    Application app(argc, argv);
    // Every setting of the program in one file, whichever part of it reads or writes one.
    QCoreApplication::setOrganizationName(QStringLiteral("k7t-utility"));
    QCoreApplication::setApplicationName(QStringLiteral("k7t-utility"));
    QGuiApplication::setDesktopFileName(QStringLiteral("k7t-utility"));
    // Every window's icon, also where the window manager takes it from the window (X11).
    QApplication::setWindowIcon(k7t::programIcon());
    // Qt's own texts (edit menus, standard buttons) in Russian, like the rest of the program.
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qtTexts);
    k7t::installMessageBoxPresenter();
    // Started from the desktop menu, the files live in the installer's own data folder.
    QString folderError;
    if (options.userData && !k7t::enterUserDataFolder(&folderError)) {
        reportError(folderError);
        return 1;
    }
    try {
        // The windows live until the program ends; the main window is created first.
        k7t::ProgramWindows windows;
        if (windows.startFailed())
            return 1;
        k7t::TForm1& form1 = *windows.form1;
        // The company store: --company-store for this run, or the installer's setting; none,
        // and the program works on its files alone. It connects in its own thread.
        windows.companyStore->start(options.companyStore.isEmpty() ? k7t::company::CompanyStore::savedUri()
                                                                   : options.companyStore);
        form1.show();
        // A stop signal (the session ends, kill, Ctrl+C) ends the program with no question,
        // and the card table is written as on closing; a running exchange is stopped and its
        // cable closed.
        k7t::quitOnStopSignals(&form1);
        // Non-zero when the closing write of a stop signal failed.
        return form1.endOfRun(app.exec());
    } catch (const std::exception& e) {
        reportError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        reportError(QString());
    }
    return 1;
}
