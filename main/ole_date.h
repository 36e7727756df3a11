#pragma once
// OLE Automation dates: days since 1899-12-30 00:00 local time, the fraction the time of day.
#include <QDateTime>

namespace k7t {

// Local wall-clock time to an OLE date (millisecond precision).
double toOleDate(const QDateTime& local);
// OLE date to local wall-clock time; an invalid QDateTime for values out of range or NaN.
QDateTime fromOleDate(double ole);
// The current local time as an OLE date.
double oleNow();

} // namespace k7t
