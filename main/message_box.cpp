/*
 * Draws showMessage's messages as Qt message boxes. installMessageBoxPresenter registers a
 * presenter that calls presentInGuiThread directly on the application's thread. From any other
 * thread it queues the call there and blocks until the box has been answered.
 */
#include "main/message_box.h"

#include "main/messages.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace k7t {
namespace {

int presentInGuiThread(const ShownMessage& msg)
{
    QMessageBox box(QMessageBox::NoIcon, msg.caption, msg.text,
                    msg.buttons == MsgButtons::YesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setWindowModality(Qt::ApplicationModal);
    // systemModal only keeps the box on top; the box is application-modal either way.
    if (msg.systemModal)
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.setAccessibleName(msg.caption);
    // The answers are Russian like every other text, even where Qt's own translation is
    // not installed.
    if (QAbstractButton* yes = box.button(QMessageBox::Yes))
        yes->setText(QStringLiteral("Да"));
    if (QAbstractButton* no = box.button(QMessageBox::No))
        no->setText(QStringLiteral("Нет"));
    const int answer = box.exec();
    // An OK box answers MsgOk whatever exec returned. In a Yes/No box any result other than Yes
    // counts as MsgNo.
    if (msg.buttons == MsgButtons::Ok)
        return MsgOk;
    return answer == QMessageBox::Yes ? MsgYes : MsgNo;
}

} // namespace

void installMessageBoxPresenter()
{
    setMessagePresenter([](const ShownMessage& msg) {
        QCoreApplication* app = QCoreApplication::instance();
        // With no application object the box is drawn in the calling thread.
        if (!app || QThread::currentThread() == app->thread())
            return presentInGuiThread(msg);
        int answer = MsgOk;
        // The lambda captures answer and msg by reference, which holds because the blocking
        // connection waits until it has run.
        QMetaObject::invokeMethod(app, [&] { answer = presentInGuiThread(msg); }, Qt::BlockingQueuedConnection);
        return answer;
    });
}

} // namespace k7t
