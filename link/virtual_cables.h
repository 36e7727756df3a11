#pragma once
// Virtual cables: every symbolic link in the cable folder is a cable whose serial number
// is the link's name and whose tty is the link's target. The device simulator publishes
// itself there.
#include <QString>

namespace k7t {

// $XDG_RUNTIME_DIR/k7t-cables, or /tmp/k7t-cables-<uid> when that variable is unset or empty.
QString virtualCableFolder();

} // namespace k7t
