#include "main/ole_date.h"

#include <cmath>

namespace k7t {
namespace {
const QDate kEpoch(1899, 12, 30);
constexpr double kMsPerDay = 86400000.0;
} // namespace

double toOleDate(const QDateTime& local)
{
    if (!local.isValid())
        return 0.0;
    const QDateTime wall = local.toLocalTime();
    const qint64 days = kEpoch.daysTo(wall.date());
    const double fraction = wall.time().msecsSinceStartOfDay() / kMsPerDay;
    // Before the epoch the integer part counts days back while the fraction still runs forward.
    return days >= 0 ? double(days) + fraction : double(days) - fraction;
}

QDateTime fromOleDate(double ole)
{
    if (!std::isfinite(ole) || std::fabs(ole) > 3.0e6)
        return {};
    double days = std::trunc(ole);
    double fraction = std::fabs(ole - days);
    qint64 ms = qint64(std::llround(fraction * kMsPerDay));
    if (ms >= qint64(kMsPerDay)) { // rounding reached the next midnight
        ms -= qint64(kMsPerDay);
        days += ole >= 0 ? 1 : -1;
    }
    const QDate date = kEpoch.addDays(qint64(days));
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(int(ms)), Qt::LocalTime);
}

double oleNow()
{
    return toOleDate(QDateTime::currentDateTime());
}

} // namespace k7t
