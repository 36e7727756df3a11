// k7t-devsim: a simulated K7T device in its programming and service modes on a virtual
// cable, so the utility can program and read a device, and open the service windows,
// without hardware.
#include "devsim/device_model.h"
#include "devsim/pty_runner.h"
#include "devsim/service_options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <cstdio>
#include <unistd.h>

namespace {

// Reports a command-line mistake on standard error with a pointer to --help. Exit status 2 keeps
// usage errors apart from status 1, which is returned when the pseudo-terminal cannot be opened,
// published or served.
int usageError(const QString& text)
{
    std::fprintf(stderr, "k7t-devsim: %s\n(see k7t-devsim --help)\n", qPrintable(text));
    return 2;
}

// Accepts only "X.Y.Z" with one to three decimal digits in each part, then rejects any part above
// 255 so that each fits a uint8_t. For example, "2.10.0" gives major 2, minor 10 and build 0,
// while "1.256.0" matches the pattern but fails the range check. On failure the config is left as
// it was.
bool parseFirmware(const QString& text, k7t::DeviceConfig* config)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$")).match(text);
    if (!m.hasMatch())
        return false;
    // The pattern already guarantees digits only, so toInt cannot fail here; only the range still
    // needs checking.
    const int parts[3] = {m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()};
    for (int p : parts)
        if (p > 255)
            return false;
    config->versionMajor = uint8_t(parts[0]);
    config->versionMinor = uint8_t(parts[1]);
    config->versionBuild = uint8_t(parts[2]);
    return true;
}

} // namespace

// Turns the options into a DeviceConfig and a CableDeliveryConfig, builds the model, opens the
// pseudo-terminal, publishes it unless --terminal-only is given, then serves until a stop, a pull
// or a failure. Every rejected option ends the program before anything is opened.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulated K7T device in its programming and service modes (the host's first word\n"
        "chooses), published as a virtual cable\n"
        "(a link named by its serial number in the virtual cable folder). Serves until\n"
        "interrupted (SIGINT, SIGTERM) or until a pull fault pulls the cable."));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help."));
    const QCommandLineOption serialOption(QStringLiteral("serial"),
                                          QStringLiteral("Serial number of the cable (default K7TSIM01)."),
                                          QStringLiteral("SERIAL"), QStringLiteral("K7TSIM01"));
    const QCommandLineOption faultOption(QStringLiteral("fault"),
                                         QStringLiteral("Fault mode, repeatable; the modes are listed below."),
                                         QStringLiteral("NAME[=ARG]"));
    const QCommandLineOption writeAnswerOption(
        QStringLiteral("write-answer"),
        QStringLiteral("Answer to \"WRITE\": READY (the device then asks for the first block) or "
                       "READYNEXT (default READY)."),
        QStringLiteral("READY|READYNEXT"), QStringLiteral("READY"));
    const QCommandLineOption versionOption({QStringLiteral("v"), QStringLiteral("version")},
                                           QStringLiteral("Show the program's version."));
    const QCommandLineOption firmwareOption(QStringLiteral("firmware"),
                                            QStringLiteral("Firmware version the device reports (default 2.10.0)."),
                                            QStringLiteral("X.Y.Z"), QStringLiteral("2.10.0"));
    const QCommandLineOption blockOption(QStringLiteral("block"),
                                         QStringLiteral("File with the 300-byte configuration block to start "
                                                        "with (default all zero)."),
                                         QStringLiteral("FILE"));
    const QCommandLineOption latencyOption(
        QStringLiteral("latency-timer"),
        QStringLiteral("The cable's latency timer as it comes, 1..255 ms (default 16, a stock cable): "
                       "the device's bytes reach the host in pieces at this interval until the host "
                       "lowers the timer (the utility sets 1 ms while it holds the cable)."),
        QStringLiteral("MS"), QStringLiteral("16"));
    const QCommandLineOption piecesOption(
        QStringLiteral("pieces"),
        QStringLiteral("A cable whose timer the host cannot change: hand the device's bytes to the "
                       "host in pieces every MS milliseconds, 1..100, always (1 is like the kernel's "
                       "low-latency mode; 16 its default latency)."),
        QStringLiteral("MS"));
    const QCommandLineOption terminalOnlyOption(
        QStringLiteral("terminal-only"),
        QStringLiteral("Publish no virtual cable: serve the pseudo-terminal, whose path is printed, "
                       "for a program that opens it itself (QEMU's -chardev serial,path=PATH behind "
                       "its emulated FTDI cable). The cable then has no latency timer to set."));
    const QCommandLineOption instantOption(
        QStringLiteral("instant"),
        QStringLiteral("Answer at once, each reply whole (no answer delay, no line pacing): for "
                       "floor measurements only; a real cable never does this."));
    parser.addOptions({helpOption, versionOption, serialOption, faultOption, writeAnswerOption, firmwareOption,
                       blockOption, latencyOption, piecesOption, terminalOnlyOption, instantOption});
    // The service mode's options are registered on the same parser before parsing, so they are
    // recognised along with the rest. They are applied to the model only once it exists, further
    // down.
    const k7t::ServiceOptions serviceOptions;
    serviceOptions.addTo(parser);
    if (!parser.parse(app.arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption)) {
        // One write, so a reader that stops at the first line it wants (grep -q) never
        // leaves the rest to a broken pipe.
        const QByteArray help = (parser.helpText() + QStringLiteral("\nFault modes (--fault):\n")
                                 + k7t::deviceFaultHelp()).toLocal8Bit();
        // Keeps writing after a short write. A write that fails or writes nothing ends the loop
        // quietly, and the help still exits 0.
        qsizetype done = 0;
        while (done < help.size()) {
            const ssize_t n = ::write(STDOUT_FILENO, help.constData() + done, size_t(help.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        return 0;
    }
    if (parser.isSet(versionOption)) {
        std::printf("k7t-devsim %s\n", K7T_VERSION);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));

    k7t::DeviceConfig config;
    // toUpper makes the match case-insensitive, so "readynext" works too. The option has a
    // default, so leaving it out yields READY.
    const QString writeAnswer = parser.value(writeAnswerOption).toUpper();
    if (writeAnswer == QLatin1String("READY"))
        config.writeAnswer = k7t::WriteAnswer::Ready;
    else if (writeAnswer == QLatin1String("READYNEXT"))
        config.writeAnswer = k7t::WriteAnswer::ReadyNext;
    else
        return usageError(QStringLiteral("--write-answer takes READY or READYNEXT"));
    if (!parseFirmware(parser.value(firmwareOption), &config))
        return usageError(QStringLiteral("--firmware takes X.Y.Z, each 0..255"));
    // Faults are parsed in command-line order and appended, so several combine. The first one that
    // fails to parse ends the program with its reason.
    for (const QString& text : parser.values(faultOption)) {
        k7t::DeviceFaultSpec fault;
        QString error;
        if (!k7t::parseDeviceFault(text, &fault, &error))
            return usageError(error);
        config.faults.push_back(fault);
    }

    k7t::CableDeliveryConfig delivery;
    const bool terminalOnly = parser.isSet(terminalOnlyOption);
    // isSet is true only when the option is given on the command line, not for its default "16".
    // So the default latency timer never conflicts with --pieces.
    if (parser.isSet(piecesOption) && parser.isSet(latencyOption))
        return usageError(QStringLiteral("--pieces and --latency-timer exclude each other"));
    // With --terminal-only no timer file is published for the host to lower, so delivery uses
    // fixed pieces: 1 ms, unless --pieces says otherwise. When --pieces is absent, piecesOk stays
    // false but is never checked.
    if (parser.isSet(piecesOption) || terminalOnly) {
        bool piecesOk = false;
        delivery.pieceIntervalMs = parser.isSet(piecesOption) ? parser.value(piecesOption).toUInt(&piecesOk) : 1;
        if (parser.isSet(piecesOption) && (!piecesOk || delivery.pieceIntervalMs < 1 || delivery.pieceIntervalMs > 100))
            return usageError(QStringLiteral("--pieces takes milliseconds, 1..100"));
    } else {
        bool latencyOk = false;
        // toUInt fails on text and on negatives: "-5" leaves latencyOk false and gives the usage
        // error, as do 0 and 256 through the range check.
        delivery.latencyTimerMs = parser.value(latencyOption).toUInt(&latencyOk);
        if (!latencyOk || delivery.latencyTimerMs < 1 || delivery.latencyTimerMs > 255)
            return usageError(QStringLiteral("--latency-timer takes milliseconds, 1..255"));
    }
    delivery.instant = parser.isSet(instantOption);

    k7t::DeviceModel device(config);
    if (parser.isSet(blockOption)) {
        QFile file(parser.value(blockOption));
        if (!file.open(QIODevice::ReadOnly))
            return usageError(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        // Reading one byte more than a block makes an oversized file arrive as 301 bytes, which
        // setBlock refuses instead of taking its first 300. A shorter file arrives short and is
        // refused as well.
        const QByteArray block = file.read(k7t::kDeviceBlockSize + 1);
        if (!device.setBlock(block))
            return usageError(QStringLiteral("%1 is not a %2-byte block").arg(file.fileName()).arg(k7t::kDeviceBlockSize));
    }

    {
        QString error;
        // The service settings go into the ServiceMode object owned by the model, so they can only
        // be applied after the device is built.
        if (!serviceOptions.apply(parser, device.service(), &error))
            return usageError(error);
    }

    // The runner holds the device by reference. The device is declared first, so as a local it is
    // destroyed after the runner.
    k7t::PtyRunner runner(device, delivery);
    // From here on, SIGINT and SIGTERM become a byte on the runner's stop pipe. serve() then
    // returns Stopped and the link is removed, rather than the process dying and leaving the link
    // behind.
    runner.installStopSignals();
    QString error;
    // Because of the short-circuit, publish runs only after open succeeded, and never with
    // --terminal-only. Either failure sets error.
    if (!runner.open(&error) || (!terminalOnly && !runner.publish(parser.value(serialOption), &error))) {
        std::fprintf(stderr, "k7t-devsim: %s\n", qPrintable(error));
        return 1;
    }
    if (terminalOnly)
        std::printf("k7t-devsim: terminal %s\n", qPrintable(runner.terminalPath()));
    else
        std::printf("k7t-devsim: cable %s published as %s -> %s\n", qPrintable(parser.value(serialOption)),
                    qPrintable(runner.linkPath()), qPrintable(runner.terminalPath()));
    // When stdout is a pipe it is fully buffered. Flushing lets a program waiting for the path see
    // it before serve() blocks until the end.
    std::fflush(stdout);

    // serve() removes the link itself before it returns, whatever the result.
    const k7t::PtyRunner::ServeResult result = runner.serve();
    switch (result) {
    case k7t::PtyRunner::ServeResult::Stopped:
        return 0;
    case k7t::PtyRunner::ServeResult::Pulled:
        std::printf("k7t-devsim: cable pulled\n");
        return 0;
    // Failed breaks out to the message below. The code after the switch also ends the program for
    // any value the cases do not return on.
    case k7t::PtyRunner::ServeResult::Failed:
        break;
    }
    std::fprintf(stderr, "k7t-devsim: the pseudo-terminal failed\n");
    return 1;
}
