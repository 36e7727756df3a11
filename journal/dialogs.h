#pragma once
// The journal windows' questions to the installer and their modal windows, each with a test
// hook (as showMessage has), so tests drive them without a modal loop.
#include <QString>
#include <QStringList>
#include <functional>

class QDialog;
class QWidget;

namespace k7t::journal {

// The entry the installer chooses from items, or -1 when none is chosen.
int chooseItem(QWidget* parent, const QString& caption, const QString& label, const QStringList& items);
// The file the installer chooses to write, or an empty text when none is chosen.
QString chooseSaveFile(QWidget* parent, const QString& caption, const QString& suggested, const QString& filter);
// Shows dialog modally and returns its result.
int runDialog(QDialog& dialog);

// Test hooks: while set, they answer in place of the installer (nullptr restores the real ones).
void setChooseItemHook(std::function<int(const QString& label, const QStringList& items)> hook);
void setSaveFileHook(std::function<QString(const QString& suggested)> hook);
void setRunDialogHook(std::function<int(QDialog& dialog)> hook);

} // namespace k7t::journal
