#pragma once
// The log boxes of the service windows: one line per event, "hh:mm:ss > text", appended
// at the end. A box keeps its newest lines only, so a long session stays light, and an
// append never lays out the text that is already there.
#include <QString>
#include <QTime>
#include <cstdint>

class QHideEvent;
class QPlainTextEdit;
class QWidget;

namespace k7t {

// Lines a service log box keeps; older lines drop off the top.
constexpr int kServiceLogLines = 50000;

// Read-only, the line limit; lines wrap at the box's width when wrap is set.
void setUpServiceLog(QPlainTextEdit* box, bool wrap = false);
// The line as logged: the time of day, " > " and the text, with any control character
// inside the text shown as a space, so one event is always one line.
QString serviceLogLine(const QTime& timeOfDay, const QString& text);
void appendServiceLog(QPlainTextEdit* box, const QTime& timeOfDay, const QString& text);

// A hide that closes the window, as against one that comes from minimising it (or from
// the desktop being shown), which changes nothing.
bool isClosingHide(const QWidget* window, const QHideEvent* event);

// A service window that is to hear one last reply before it closes (the break-off of a
// linking, the GSM log switched off) waits for it, 1 s at most.
class LastReplyWait {
public:
    static constexpr uint32_t kLongestMs = 1000;
    void begin(int reply, uint32_t nowMs);
    bool active() const { return m_reply >= 0; }
    // Notes a reply taken from the link.
    void heard(int reply);
    // True once the window may close; the wait then ends.
    bool over(uint32_t nowMs);
    void cancel() { m_reply = -1; }

private:
    int m_reply = -1; // -1: no wait
    bool m_heard = false;
    uint32_t m_sinceMs = 0;
};

} // namespace k7t
