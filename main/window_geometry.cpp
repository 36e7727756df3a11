/*
 * Fixes a window at its design size, grown in each dimension to its layout's minimum, then centres
 * it on the primary screen's available area; without a primary screen it is not moved.
 */
#include "main/window_geometry.h"

#include <QGuiApplication>
#include <QLayout>
#include <QRect>
#include <QScreen>
#include <QWidget>

namespace k7t {

void fixSizeAndCentre(QWidget* window, QSize designSize)
{
    QSize size = designSize;
    if (const QLayout* layout = window->layout())
        size = size.expandedTo(layout->minimumSize());
    window->setFixedSize(size);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area(QPoint(), window->size());
        area.moveCenter(screen->availableGeometry().center());
        window->move(area.topLeft());
    }
}

} // namespace k7t
