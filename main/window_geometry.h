#pragma once
#include <QSize>

class QWidget;

namespace k7t {

// Fixes a window at its design size, or larger where the installer's fonts need more room
// for its controls, and centres it on the screen.
void fixSizeAndCentre(QWidget* window, QSize designSize);

} // namespace k7t
