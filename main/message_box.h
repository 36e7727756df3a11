#pragma once
// Draws the program's messages as modal message boxes without icon.
namespace k7t {
// Installs the message-box presenter for showMessage(); call once after QApplication exists.
void installMessageBoxPresenter();
} // namespace k7t
