#pragma once
// Rules of the card editor that need no widget: the card template, the buzzer profile
// descriptions, the default update settings and the date-time text of the card list.
#include "main/card_record.h"

#include <QDateTime>
#include <QString>
#include <cstdint>

namespace k7t {

// Host of the update service that "Настройки по-умолчанию" puts into the editor.
extern const char kDefaultUpdateServer[];
extern const char kDefaultUpdatePort[];   // "25001"
extern const char kDefaultParamsPort[];   // "25002"

// Description of each buzzer profile, by the profile's entry in the selector.
constexpr int kBuzzerProfileCount = 3;
QString buzzerProfileText(int profile); // empty for a profile without an entry

// The template a new card starts from: the device-independent settings of card.
CardRecord makeCardTemplate(const CardRecord& card);

// An OLE date as the card list shows it, in Russian form "01.12.2026 10:20:30" (the time
// left out at exactly midnight); empty when the value is no date.
QString oleDateText(double ole);
// A local date and time in the same Russian form; empty when dt is invalid.
QString russianDateTimeText(const QDateTime& dt);

} // namespace k7t
