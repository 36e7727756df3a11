#pragma once
// The program's icon for its windows.
#include <QIcon>

namespace k7t {

// The icon theme's k7t-utility icon (the installed one, or an icon theme's own), else the copy
// built into the program at 48, 128 and 256 pixels, so a run from the build tree has it too.
QIcon programIcon();

} // namespace k7t
