/*
 * Reads the utility's command line before the application object exists and prepares the per-user
 * data folder that becomes the current directory. parseCommandLine declares the program's own
 * options and also the toolkit's, so the toolkit's options pass without being reported as unknown.
 * An error, the help or the version is answered on the given streams and marked in exitCode, yet
 * the option fields are filled in every case. userDataFolder builds the folder path, and
 * enterUserDataFolder creates what is missing with mode 0700, checks the folder through an open
 * descriptor and enters it with fchdir.
 */
#include "main/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace k7t {

namespace {

// Written unchanged with fputs, so these bytes reach out exactly as the source holds them, unlike
// error lines, which pass through toLocal8Bit.
const char kHelp[] =
    "Использование: k7t-utility [--user-data] [--company-store URI [--set-up-company-store]]\n"
    "Утилита программирования УОО K7T: база карточек конфигурации, программирование\n"
    "и считывание устройства через кабель FTDI.\n"
    "\n"
    "  --user-data   работать в папке данных пользователя ($XDG_DATA_HOME/k7t-utility,\n"
    "                по умолчанию ~/.local/share/k7t-utility; так запускает ярлык в меню).\n"
    "                Без него база ProgInfo_10.K7T, файл RadioSensors.K7T и журнал\n"
    "                ProgLog.log находятся в текущей папке.\n"
    "  --company-store URI\n"
    "                общая база карточек фирмы на сервере PostgreSQL на этот запуск, например\n"
    "                postgresql://anna@office.example/k7t?sslmode=verify-full (без пароля:\n"
    "                он берётся из ~/.pgpass или запрашивается один раз за запуск).\n"
    "  --set-up-company-store\n"
    "                создать или обновить схему общей базы по адресу --company-store\n"
    "                (один раз, от имени владельца базы) и завершить работу.\n"
    "  -h, --help    показать эту справку.\n"
    "  -v, --version показать версию.\n";

// Options of the windowing toolkit, read by the application object after us.
const char* const kToolkitValueOptions[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                            "qwindowgeometry", "qwindowicon", "qwindowtitle", "style",
                                            "stylesheet", "session", "display", "geometry"};
const char* const kToolkitFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb"};

// HOME wins when set and non-empty; otherwise the password entry of the real user id is asked; an
// empty string when neither gives a folder.
QString homeFolder()
{
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty())
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()))
        return QString::fromLocal8Bit(pw->pw_dir);
    return QString();
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The argument as the installer typed it ("--name=value" shown as "--name"), for an option name.
QString asTyped(const QStringList& arguments, const QString& name)
{
    // Skips the program name and compares only the part before the first '=', so an unknown name
    // "foo" typed as "-foo=1" comes back as "-foo"; when no argument matches, the bare name is
    // returned.
    for (const QString& argument : arguments.mid(1)) {
        const QString option = argument.section(QLatin1Char('='), 0, 0);
        if (option == QLatin1Char('-') + name || option == QLatin1String("--") + name)
            return option;
    }
    return name;
}

} // namespace

CommandLine parseCommandLine(const QStringList& arguments, const char* version, std::FILE* out, std::FILE* err)
{
    QCommandLineParser parser;
    // A single dash followed by a word is one long option, so "-platform" and "-style" match the
    // toolkit's names below instead of splitting into letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption showVersion(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    const QCommandLineOption userData(QStringLiteral("user-data"));
    const QCommandLineOption companyStore(QStringLiteral("company-store"), QString(), QStringLiteral("URI"));
    const QCommandLineOption setUpCompanyStore(QStringLiteral("set-up-company-store"));
    parser.addOptions({help, showVersion, userData, companyStore, setUpCompanyStore});
    // Each toolkit option gets a value name so the parser takes the argument after it (as in
    // "-style fusion") rather than calling it an extra positional argument; their values are never
    // read here.
    for (const char* name : kToolkitValueOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    for (const char* name : kToolkitFlagOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name)));

    CommandLine result;
    QString error;
    // For an unknown option the first one is reported as typed; any other failure, such as a
    // missing value, uses the parser's own text.
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        error = unknown.isEmpty() ? parser.errorText()
                                  : QStringLiteral("неизвестный параметр «%1»").arg(asTyped(arguments, unknown.constFirst()));
    } else if (!parser.positionalArguments().isEmpty())
        error = QStringLiteral("лишний аргумент «%1»").arg(parser.positionalArguments().constFirst());
    else if (parser.isSet(setUpCompanyStore) && parser.value(companyStore).trimmed().isEmpty())
        error = QStringLiteral("--set-up-company-store требует адрес общей базы: --company-store URI");
    // An error outranks help, and help outranks version: "--help --bogus" prints only the error
    // with code 2, "--help --version" only the help.
    if (!error.isEmpty()) {
        std::fprintf(err, "k7t-utility: %s (справка: k7t-utility --help)\n", error.toLocal8Bit().constData());
        result.exitCode = 2;
    } else if (parser.isSet(help)) {
        std::fputs(kHelp, out);
        result.exitCode = 0;
    } else if (parser.isSet(showVersion)) {
        std::fprintf(out, "k7t-utility %s\n", version);
        result.exitCode = 0;
    }
    // Filled even when the line was answered; exitCode still -1 means the run goes on.
    result.userData = parser.isSet(userData);
    result.companyStore = parser.value(companyStore).trimmed();
    result.setUpCompanyStore = parser.isSet(setUpCompanyStore);
    return result;
}

QString userDataFolder()
{
    // A relative XDG_DATA_HOME is ignored. cleanPath folds doubled slashes, so HOME "/home/u/"
    // gives "/home/u/.local/share/k7t-utility".
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = homeFolder() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base + QStringLiteral("/k7t-utility"));
}

bool enterUserDataFolder(QString* error)
{
    const QString folder = userDataFolder();
    const auto failWith = [&](const QString& reason) {
        if (error)
            *error = QStringLiteral("Не удалось открыть папку данных %1: %2.").arg(folder, reason);
        return false;
    };
    // fail turns an errno into the reason text; failWith takes a reason already written.
    const auto fail = [&](int code) { return failWith(systemReason(code)); };
    if (!QDir::isAbsolutePath(folder))
        return fail(ENOENT);
    // Every missing folder on the way is made private, as the data folder itself.
    const QByteArray path = QFile::encodeName(folder);
    // Walks each prefix ending before a slash, skipping the leading one, then the whole path:
    // "/home", "/home/u", and so on up to the full path. mkdir's mode is cut by the umask, so
    // chmod after a fresh create sets 0700 exactly; an existing folder is left as it is, and any
    // other error stops.
    for (int at = path.indexOf('/', 1);; at = path.indexOf('/', at + 1)) {
        const QByteArray step = at < 0 ? path : path.left(at);
        if (::mkdir(step.constData(), 0700) == 0)
            ::chmod(step.constData(), 0700);
        else if (errno != EEXIST)
            return fail(errno);
        if (at < 0)
            break;
    }
    // The folder itself must be a real folder of the installer's own: a link could lead the
    // database anywhere, and a folder that others may write to lets them plant links and
    // FIFOs where the program's files go. Checked on the open folder, which is then entered.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // O_NOFOLLOW fails on a link; errno is kept before lstat, which only chooses the clearer
    // message for a link.
    if (fd < 0) {
        const int code = errno;
        if (::lstat(path.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            return failWith(QStringLiteral("это символическая ссылка, а не папка"));
        return fail(code);
    }
    // Every failure after the open passes through here, so the descriptor is closed on each path.
    const auto closeAnd = [fd](bool result) {
        ::close(fd);
        return result;
    };
    if (::fstat(fd, &st) != 0)
        return closeAnd(fail(errno));
    if (st.st_uid != ::geteuid())
        return closeAnd(failWith(QStringLiteral("папка принадлежит другому пользователю")));
    // Open to writing by others: taken back for the owner alone.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd, 0700) != 0)
        return closeAnd(fail(errno));
    // Entering by descriptor enters the very folder whose owner and mode were just checked.
    if (::fchdir(fd) != 0)
        return closeAnd(fail(errno));
    ::close(fd);
    return true;
}

} // namespace k7t
