/*
 * Converts through QDateTime in the machine's local time zone; both directions work in unsigned
 * 32-bit seconds.
 */
#include "time_parts.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

void toTimeParts(std::int64_t seconds, TimeParts* parts) {
  if (!parts) return;
  // The cast wraps: -1 becomes 4294967295, a moment in 2106 and not one in 1969.
  const auto instant = static_cast<qint64>(static_cast<std::uint32_t>(seconds));
  const QDateTime local = QDateTime::fromSecsSinceEpoch(instant, Qt::LocalTime);
  const QDate date = local.date();
  const QTime time = local.time();
  parts->year = date.year();
  parts->month = date.month();
  parts->day = date.day();
  parts->hour = time.hour();
  parts->minute = time.minute();
  parts->second = time.second();
}

std::uint64_t fromTimeParts(const TimeParts* parts) {
  if (!parts) return kInvalidTime;
  const QDate date(parts->year, parts->month, parts->day);
  const QTime time(parts->hour, parts->minute, parts->second, 0);
  // Turns away parts such as 30 February or hour 24 before a QDateTime is built from them.
  if (!date.isValid() || !time.isValid()) return kInvalidTime;
  const QDateTime local(date, time, Qt::LocalTime);
  if (!local.isValid()) return kInvalidTime;
  return static_cast<std::uint32_t>(local.toSecsSinceEpoch());
}
