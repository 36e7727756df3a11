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
    std::memcpy(cardBytes(t), cardBytes(card), offsetof(CardRecord, imageCrc));
    std::memset(t.imageRandom, 0, sizeof t.imageRandom);
    t.deviceCode = 0;
    std::memset(t.pin1, 0, sizeof t.pin1);
    std::memset(t.pin2, 0, sizeof t.pin2);
    std::memset(t.smsNumber1, 0, sizeof t.smsNumber1);
    std::memset(t.smsNumber2, 0, sizeof t.smsNumber2);
    std::memset(t.smsObjectName, 0, sizeof t.smsObjectName);
    t.smsFlags = 0;
    t.loop1Type &= 0x0F;
    return t;
}

QString oleDateText(double ole)
{
    const QDateTime dt = fromOleDate(ole);
    if (!dt.isValid())
        return {};
    // Every text of the program is Russian, so dates are too, whatever the system's locale.
    QString text = dt.date().toString(QStringLiteral("dd.MM.yyyy"));
    if (dt.time() != QTime(0, 0))
        text += dt.time().toString(QStringLiteral(" HH:mm:ss"));
    return text;
}

} // namespace k7t
