#pragma once
// SIGTERM (the session ends, or kill), SIGINT and SIGHUP end the program without a question.
#include <QObject>

namespace k7t {

// From now on a stop signal ends every event loop of owner's thread, a modal window's among
// them, so that the program can do its closing work once the outermost loop has returned
// (a report waiting under a modal window would otherwise never let a worker end). The
// handling ends with owner.
void quitOnStopSignals(QObject* owner);
// A stop signal has ended the event loops.
bool stopSignalArrived();

} // namespace k7t
