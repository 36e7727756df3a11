#pragma once
// The log boxes of the service windows: one line per event, "hh:mm:ss > text", appended
// at the end. A box keeps its newest lines only, so a long session stays light, and an
// append never lays out the text that is already there.
#include <QString>
#include <QTime>

class QPlainTextEdit;

namespace k7t {

// Lines a service log box keeps; older lines drop off the top.
constexpr int kServiceLogLines = 50000;

// Read-only, no wrapping, the line limit.
void setUpServiceLog(QPlainTextEdit* box);
// The line as logged: the time of day, " > " and the text, with any control character
// inside the text shown as a space, so one event is always one line.
QString serviceLogLine(const QTime& timeOfDay, const QString& text);
void appendServiceLog(QPlainTextEdit* box, const QTime& timeOfDay, const QString& text);

} // namespace k7t
