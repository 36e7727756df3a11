/*
 * Helpers for the service windows' log boxes and reply timing. setUpServiceLog makes a read-only
 * log box capped in lines. serviceLogLine and appendServiceLog add time-stamped one-line entries.
 * isClosingHide tells a close from a minimise, and LastReplyWait tracks whether an awaited reply
 * arrived or its time ran out.
 */
#include "main/service_log.h"

#include <QHideEvent>
#include <QPlainTextEdit>

namespace k7t {

void setUpServiceLog(QPlainTextEdit* box, bool wrap)
{
    box->setReadOnly(true);
    box->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    box->setUndoRedoEnabled(false);
    // Past kServiceLogLines lines, the oldest are dropped.
    box->setMaximumBlockCount(kServiceLogLines);
}

QString serviceLogLine(const QTime& timeOfDay, const QString& text)
{
    QString line = timeOfDay.toString(QStringLiteral("hh:mm:ss")) + QStringLiteral(" > ") + text;
    // Control characters and line or paragraph separators become spaces, so one entry stays one
    // line: "a\nb" at 09:05:03 gives "09:05:03 > a b".
    for (QChar& c : line) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return line;
}

void appendServiceLog(QPlainTextEdit* box, const QTime& timeOfDay, const QString& text)
{
    box->appendPlainText(serviceLogLine(timeOfDay, text));
}

bool isClosingHide(const QWidget* window, const QHideEvent* event)
{
    // A hide the program made itself, while the window is not minimised, counts as closing.
    return !event->spontaneous() && !(window->windowState() & Qt::WindowMinimized);
}

void LastReplyWait::begin(int reply, uint32_t nowMs)
{
    m_reply = reply;
    m_heard = false;
    m_sinceMs = nowMs;
}

void LastReplyWait::heard(int reply)
{
    // Replies with any other number are ignored.
    if (active() && reply == m_reply)
        m_heard = true;
}

bool LastReplyWait::over(uint32_t nowMs)
{
    // The unsigned subtraction stays right across a wrap of the millisecond counter. The wait ends
    // once the reply was heard or kLongestMs has passed; m_reply is then set to -1 and true is
    // returned.
    if (!active() || !(m_heard || nowMs - m_sinceMs >= kLongestMs))
        return false;
    m_reply = -1;
    return true;
}

} // namespace k7t
