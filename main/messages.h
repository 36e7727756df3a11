#pragma once
// Every message the program shows to the installer goes through showMessage:
// a modal box without icon, with a caption and OK or Yes/No buttons.
// The window library installs the presenter that draws the box; tests script the
// answers and read back what was shown, so no modal loop runs in a test.
#include <QList>
#include <QString>
#include <functional>

namespace k7t {

enum class MsgButtons { Ok, YesNo };

// Answers, valued as the platform's message-box results.
enum MsgAnswer : int { MsgOk = 1, MsgYes = 6, MsgNo = 7 };

struct ShownMessage {
    QString text;
    QString caption;
    MsgButtons buttons = MsgButtons::Ok;
    bool systemModal = false;
};

// Shows the message and returns the answer (MsgOk for an OK box).
int showMessage(const QString& text, const QString& caption, MsgButtons buttons = MsgButtons::Ok,
                bool systemModal = false);

using MessagePresenter = std::function<int(const ShownMessage&)>;
// Installed once by the window library; without one, messages go to standard error.
void setMessagePresenter(MessagePresenter presenter);

// Test hook: while active, no box is drawn; each message is recorded and answered
// with the next scripted answer (MsgOk for OK boxes, MsgNo for Yes/No boxes when the script is empty).
class MessageScript {
public:
    MessageScript();
    ~MessageScript();
    MessageScript(const MessageScript&) = delete;
    MessageScript& operator=(const MessageScript&) = delete;

    void answer(int next);            // queue one answer
    QList<ShownMessage> shown() const; // everything shown since the script began
    QStringList texts() const;
    void clear();
    // Called for every message, in the showing thread, before it is answered (optional).
    void onShow(std::function<void(const ShownMessage&)> callback);
};

} // namespace k7t
