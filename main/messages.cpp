/*
 * Routes every message through one process-wide state behind a mutex. While a MessageScript
 * exists, showMessage records the message and answers it from the script; otherwise it hands it to
 * the installed presenter, or prints it to standard error. The lock is held only while the answer,
 * presenter and callback are copied out. They run after it is released, so they may show further
 * messages without deadlocking.
 */
#include "main/messages.h"

#include <QMutex>
#include <QMutexLocker>
#include <cstdio>
#include <deque>

namespace k7t {
namespace {

struct MessageState {
    QMutex lock;
    MessagePresenter presenter;
    bool scripted = false;
    std::deque<int> answers;
    QList<ShownMessage> shown;
    std::function<void(const ShownMessage&)> onShow;
};

MessageState& state()
{
    static MessageState s;
    return s;
}

} // namespace

int showMessage(const QString& text, const QString& caption, MsgButtons buttons, bool systemModal)
{
    const ShownMessage msg{text, caption, buttons, systemModal};
    auto& s = state();
    MessagePresenter presenter;
    std::function<void(const ShownMessage&)> callback;
    bool scripted = false;
    // The default answer, used when the script queue is empty and when there is no presenter:
    // MsgOk for an OK box, MsgNo for Yes/No.
    int answer = buttons == MsgButtons::Ok ? MsgOk : MsgNo;
    {
        QMutexLocker guard(&s.lock);
        scripted = s.scripted;
        if (scripted) {
            s.shown.append(msg);
            // A queued answer is used up by any box, OK boxes included. With MsgYes queued, the
            // first box answers 6 and the next Yes/No box answers 7.
            if (!s.answers.empty()) {
                answer = s.answers.front();
                s.answers.pop_front();
            }
            callback = s.onShow;
        } else {
            presenter = s.presenter;
        }
    }
    if (scripted) {
        if (callback)
            callback(msg);
        return answer;
    }
    if (presenter)
        return presenter(msg);
    // Printed as "caption: text" in the local 8-bit encoding.
    std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    return answer;
}

void setMessagePresenter(MessagePresenter presenter)
{
    QMutexLocker guard(&state().lock);
    state().presenter = std::move(presenter);
}

MessageScript::MessageScript()
{
    auto& s = state();
    QMutexLocker guard(&s.lock);
    // Scripting is one flag, not a count: destroying any MessageScript ends scripting and wipes
    // the queue for all of them.
    s.scripted = true;
    s.answers.clear();
    s.shown.clear();
    s.onShow = nullptr;
}

MessageScript::~MessageScript()
{
    auto& s = state();
    QMutexLocker guard(&s.lock);
    s.scripted = false;
    s.answers.clear();
    s.shown.clear();
    s.onShow = nullptr;
}

void MessageScript::answer(int next)
{
    QMutexLocker guard(&state().lock);
    state().answers.push_back(next);
}

QList<ShownMessage> MessageScript::shown() const
{
    QMutexLocker guard(&state().lock);
    return state().shown;
}

QStringList MessageScript::texts() const
{
    QStringList out;
    // shown() returns a copy taken under the lock, so this loop runs without it.
    for (const auto& m : shown())
        out << m.text;
    return out;
}

void MessageScript::clear()
{
    QMutexLocker guard(&state().lock);
    // Only the records are cleared; queued answers and the callback stay.
    state().shown.clear();
}

void MessageScript::onShow(std::function<void(const ShownMessage&)> callback)
{
    QMutexLocker guard(&state().lock);
    state().onShow = std::move(callback);
}

} // namespace k7t
