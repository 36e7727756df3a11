/*
 * Declares the service-mode command-line options and moves their parsed values into a ServiceMode.
 * The constructor builds each QCommandLineOption with its name, help and any default. addTo
 * registers them on a parser, and apply, called after parsing, checks each value in turn and calls
 * the matching ServiceMode setter. apply stops at the first bad value, so the settings before it
 * have already been applied.
 */
#include "devsim/service_options.h"

#include "devsim/service_mode.h"

#include <QFile>
#include <QStringList>

namespace k7t {

namespace {

// fail returns false so callers can write return fail(...); a null error is allowed.
bool fail(QString* error, const QString& reason)
{
    if (error)
        *error = reason;
    return false;
}

// A 32-bit number, decimal or hexadecimal with 0x.
bool parseCode(const QString& text, uint32_t* value)
{
    bool ok = false;
    // Base 0 lets the text's prefix choose the base, so "0x10" reads as 16. The 32-bit bound is
    // needed because toULongLong accepts 64-bit values.
    const qulonglong v = text.trimmed().toULongLong(&ok, 0);
    if (!ok || v > 0xFFFFFFFFull)
        return false;
    *value = uint32_t(v);
    return true;
}

} // namespace

// Options with a default always give a value. radio-table, key-code and gsm-lines have none, so
// apply checks them with isSet. flood takes no value and is a switch.
ServiceOptions::ServiceOptions()
    : m_deviceCode(QStringLiteral("device-code"),
                   QStringLiteral("Service mode: the device's own code, compared with the card's in the radio "
                                  "commands (default 1; decimal or 0x hexadecimal)."),
                   QStringLiteral("CODE"), QStringLiteral("1")),
      m_status(QStringLiteral("status"),
               QStringLiteral("Service mode: status values: state bits (bit 0 external power, bit 1 battery), "
                              "loop 1 in ohms (60000: over 60 kOhm), battery and external supply "
                              "(default 3,4700,1250,1320)."),
               QStringLiteral("STATE,LOOP,BATTERY,EXTERNAL"), QStringLiteral("3,4700,1250,1320")),
      m_table(QStringLiteral("radio-table"),
              QStringLiteral("Service mode: file with the 120-byte radio table to start with (default all free)."),
              QStringLiteral("FILE")),
      m_linkResult(QStringLiteral("link-result"),
                   QStringLiteral("Service mode: a linking finds the radio device CODE after MS milliseconds; "
                                  "CODE 0: none comes until broken off (default 0xA1B2C3@3000)."),
                   QStringLiteral("CODE@MS"), QStringLiteral("0xA1B2C3@3000")),
      m_keyCode(QStringLiteral("key-code"),
                QStringLiteral("Service mode: a key code read by the device, waiting to be fetched; repeatable."),
                QStringLiteral("CODE")),
      m_gsmLines(QStringLiteral("gsm-lines"),
                 QStringLiteral("Service mode: GSM log on from the start, one line every MS milliseconds while "
                                "the host talks to the device."),
                 QStringLiteral("MS")),
      m_wakeAnswer(QStringLiteral("wake-answer"),
                   QStringLiteral("Service mode: the answer to the wake-up word (default READY)."),
                   QStringLiteral("TEXT"), QStringLiteral("READY")),
      m_flood(QStringLiteral("flood"),
              QStringLiteral("Service mode: a device gone wrong that, once woken, sends empty packets "
                             "back to back at the line rate without end."))
{
}

void ServiceOptions::addTo(QCommandLineParser& parser) const
{
    // This must run before the parser processes the command line, and apply after it.
    parser.addOptions({m_deviceCode, m_status, m_table, m_linkResult, m_keyCode, m_gsmLines, m_wakeAnswer, m_flood});
}

bool ServiceOptions::apply(const QCommandLineParser& parser, ServiceMode& service, QString* error) const
{
    uint32_t code = 0;
    if (!parseCode(parser.value(m_deviceCode), &code))
        return fail(error, QStringLiteral("--device-code takes a 32-bit number"));
    service.setDeviceCode(code);

    // The status needs exactly four values, as in "3,4700,1250,1320". The state is limited to
    // 0..127 because the device sets bit 7 itself.
    const QStringList values = parser.value(m_status).split(QLatin1Char(','));
    uint32_t numbers[4] = {};
    bool statusOk = values.size() == 4;
    for (int i = 0; statusOk && i < 4; ++i)
        statusOk = parseCode(values[i], &numbers[i]) && numbers[i] <= (i == 0 ? 0x7Fu : 0xFFFFu);
    if (!statusOk)
        return fail(error, QStringLiteral("--status takes STATE (0..127) and three values 0..65535, comma-separated"));
    service.setStatus({uint8_t(numbers[0]), uint16_t(numbers[1]), uint16_t(numbers[2]), uint16_t(numbers[3])});

    if (parser.isSet(m_table)) {
        QFile file(parser.value(m_table));
        if (!file.open(QIODevice::ReadOnly))
            return fail(error, QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        // Reading one byte past the table size makes a longer file yield 121 bytes, which
        // setRadioTable refuses, just as it refuses a shorter file.
        if (!service.setRadioTable(file.read(kServiceTableSize + 1)))
            return fail(error, QStringLiteral("%1 is not a %2-byte radio table").arg(file.fileName()).arg(kServiceTableSize));
    }

    // "0xA1B2C3@3000" gives the code 0xA1B2C3 and a delay of 3000 ms.
    const QStringList link = parser.value(m_linkResult).split(QLatin1Char('@'));
    uint32_t linkCode = 0;
    uint32_t linkDelay = 0;
    if (link.size() != 2 || !parseCode(link[0], &linkCode) || !parseCode(link[1], &linkDelay) || linkDelay > 600000)
        return fail(error, QStringLiteral("--link-result takes CODE@MS (MS up to 600000)"));
    service.setLinkResult(linkCode, linkDelay);

    // Codes are queued in the order given, and the host fetches the first one first.
    for (const QString& text : parser.values(m_keyCode)) {
        if (!parseCode(text, &code))
            return fail(error, QStringLiteral("--key-code takes a 32-bit number"));
        service.readKey(code);
    }
    if (parser.isSet(m_gsmLines)) {
        uint32_t interval = 0;
        if (!parseCode(parser.value(m_gsmLines), &interval) || interval < 10 || interval > 600000)
            return fail(error, QStringLiteral("--gsm-lines takes milliseconds, 10..600000"));
        // The interval is set first, and setGsmLog then resets the time of the next line.
        service.setGsmLineInterval(interval);
        service.setGsmLog(true);
    }
    // The text goes out as Latin-1 bytes and must be 1 to 200 bytes long.
    const QByteArray answer = parser.value(m_wakeAnswer).toLatin1();
    if (answer.isEmpty() || answer.size() > 200)
        return fail(error, QStringLiteral("--wake-answer takes 1 to 200 characters"));
    service.setWakeAnswer(answer);
    // This is always called, so flood is off unless the switch is given.
    service.setFlood(parser.isSet(m_flood));
    return true;
}

} // namespace k7t
