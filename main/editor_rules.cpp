/*
 * Keeps the card editor's rules that need no widget: buzzer profile texts, default update
 * settings, a new card's template built from an existing card, and Russian date-time text.
 */
#include "main/editor_rules.h"

#include "main/ole_date.h"


namespace k7t {

const char kDefaultUpdateServer[] = "update.example.net";
const char kDefaultUpdatePort[] = "25001";
const char kDefaultParamsPort[] = "25002";

QString buzzerProfileText(int profile)
{
    switch (profile) {
    case 0:
        return QStringLiteral("Зуммер всегда выключен");
    case 1:
        return QStringLiteral("Включен, пока идет отсчет задержки на вход или выход. "
                              "Выключается по истечении времени работы таймера, или снятии с охраны");
    case 2:
        return QStringLiteral("Кратковременно включается раз в секунду, пока идет отсчет задержки на вход или выход. "
                              "Выключается по истечении времени работы таймера, или снятии с охраны");
    default:
        return {};
    }
}

CardRecord makeCardTemplate(const CardRecord& card)
{
    CardRecord t{};
    // Copies every byte before imageCrc, so that field and all after it stay zero, then clears the
    // device-specific fields.
    std::memcpy(cardBytes(t), cardBytes(card), offsetof(CardRecord, imageCrc));
    std::memset(t.imageRandom, 0, sizeof t.imageRandom);
    t.deviceCode = 0;
    std::memset(t.pin1, 0, sizeof t.pin1);
    std::memset(t.pin2, 0, sizeof t.pin2);
    std::memset(t.smsNumber1, 0, sizeof t.smsNumber1);
    std::memset(t.smsNumber2, 0, sizeof t.smsNumber2);
    std::memset(t.smsObjectName, 0, sizeof t.smsObjectName);
    t.smsFlags = 0;
    // Only the low four bits survive: 0x35 becomes 0x05.
    t.loop1Type &= 0x0F;
    return t;
}

QString oleDateText(double ole)
{
    return russianDateTimeText(fromOleDate(ole));
}

QString russianDateTimeText(const QDateTime& dt)
{
    if (!dt.isValid())
        return {};
    // Every text of the program is Russian, so dates are too, whatever the system's locale.
    // Built by hand: journals format a hundred thousand of them at a time.
    const QDate d = dt.date();
    const QTime t = dt.time();
    // Outside years 1 to 9999 the four-digit year built below does not fit, so QDate formats it.
    if (d.year() < 1 || d.year() > 9999) {
        QString text = d.toString(QStringLiteral("dd.MM.yyyy"));
        if (t != QTime(0, 0))
            text += t.toString(QStringLiteral(" HH:mm:ss"));
        return text;
    }
    // Laid out as "dd.MM.yyyy HH:mm:ss", 19 characters, the date alone being the first 10. For 1
    // Dec 2026 10:20:30 the year goes in as two(6, 20) and two(8, 26), giving "2026".
    QChar buf[19];
    auto two = [&](int at, int v) {
        buf[at] = QChar(u'0' + v / 10);
        buf[at + 1] = QChar(u'0' + v % 10);
    };
    two(0, d.day());
    buf[2] = u'.';
    two(3, d.month());
    buf[5] = u'.';
    two(6, d.year() / 100);
    two(8, d.year() % 100);
    // Only a time equal to midnight, milliseconds included, leaves the time out.
    if (t == QTime(0, 0))
        return QString(buf, 10);
    buf[10] = u' ';
    two(11, t.hour());
    buf[13] = u':';
    two(14, t.minute());
    buf[16] = u':';
    two(17, t.second());
    return QString(buf, 19);
}

} // namespace k7t
