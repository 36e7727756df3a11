#pragma once
// Checks of windows as installers and assistive technology meet them (real widgets).
#include <QString>

class QWidget;

namespace k7t::test {

// What assistive technology hears of a control: its accessible name and description.
QString accessibleName(QWidget* control);
QString accessibleDescription(QWidget* control);

// Checks every control of window as a screen reader meets it now: a button is named by its
// current caption and described by its hint, a label by the text it shows, and every input
// control, list and page control has a name.
void expectAccessibleNames(QWidget* window);

// Checks that every caption and list entry of the controls visible in window shows whole.
void expectTextsFit(QWidget* window);

} // namespace k7t::test
