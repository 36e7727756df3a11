/*
 * Routes the journal windows' questions and modal runs through replaceable hooks, falling back to
 * Qt's standard dialogs when no hook is set.
 */
#include "journal/dialogs.h"

#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>

namespace k7t::journal {
namespace {
std::function<int(const QString&, const QStringList&)> g_chooseItem;
std::function<QString(const QString&)> g_saveFile;
std::function<int(QDialog&)> g_runDialog;
} // namespace

int chooseItem(QWidget* parent, const QString& caption, const QString& label, const QStringList& items)
{
    // A hook gets only what is needed to answer; parent and caption are not passed to it.
    if (g_chooseItem)
        return g_chooseItem(label, items);
    bool ok = false;
    const QString chosen = QInputDialog::getItem(parent, caption, label, items, 0, false, &ok);
    // The chosen text is mapped back to its index; a cancelled dialog gives -1.
    return ok ? int(items.indexOf(chosen)) : -1;
}

QString chooseSaveFile(QWidget* parent, const QString& caption, const QString& suggested, const QString& filter)
{
    if (g_saveFile)
        return g_saveFile(suggested);
    return QFileDialog::getSaveFileName(parent, caption, suggested, filter);
}

int runDialog(QDialog& dialog)
{
    if (g_runDialog)
        return g_runDialog(dialog);
    return dialog.exec();
}

void setChooseItemHook(std::function<int(const QString&, const QStringList&)> hook)
{
    // Moved in; an empty function brings back the real dialog.
    g_chooseItem = std::move(hook);
}

void setSaveFileHook(std::function<QString(const QString&)> hook)
{
    g_saveFile = std::move(hook);
}

void setRunDialogHook(std::function<int(QDialog&)> hook)
{
    g_runDialog = std::move(hook);
}

} // namespace k7t::journal
