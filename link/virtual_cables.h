#pragma once
// Virtual cables: every symbolic link in the cable folder is a cable whose serial number
// is the link's name and whose tty is the link's target. The device simulator publishes
// itself there, and holds the cable's lock file "<serial>.lock" beside the link for as long
// as it serves the cable: a link whose lock nobody holds was left by a publisher that is
// gone, and its tty may by now belong to another program.
#include <QByteArray>
#include <QString>

namespace k7t {

// $XDG_RUNTIME_DIR/k7t-cables, or /tmp/k7t-cables-<uid> when that variable is unset or empty.
QString virtualCableFolder();

QString virtualCableLockPath(const QString& folder, const QString& serial);
// The cable's latency timer, "<serial>.latency_timer" beside the link: its publisher may
// make it (a stock cable's 16 ms) and reads it; the program lowers it while it holds the
// cable, as it would a real cable's latency_timer attribute.
QString virtualCableLatencyPath(const QString& folder, const QString& serial);
// Takes the cable's lock for the caller: returns the descriptor that holds it, or -1 with the
// reason when another publisher holds it or it cannot be made.
int lockVirtualCable(const QString& folder, const QString& serial, QString* error);
// Gives the lock up: the lock file goes, then the descriptor.
void unlockVirtualCable(const QString& folder, const QString& serial, int fd);
// True while a publisher holds the cable's lock.
bool virtualCableServed(const QString& folder, const QString& serial);

} // namespace k7t
