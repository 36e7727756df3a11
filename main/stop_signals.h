#pragma once
// SIGTERM (the session ends, or kill), SIGINT and SIGHUP end the program without a question.
#include <QObject>
#include <functional>

namespace k7t {

// From now on a stop signal runs atStop once, in owner's thread from its event loop (never
// in the signal handler), and then ends every event loop of that thread. The handling ends
// with owner.
void quitOnStopSignals(QObject* owner, std::function<void()> atStop);

} // namespace k7t
