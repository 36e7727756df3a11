#pragma once
// Shared fixtures of the test programs.
#include "main/card_record.h"

#include <QString>
#include <QTemporaryDir>

class QWidget;

namespace k7t::test {

// Makes a fresh temporary folder the current directory for the life of the object.
class InTempDir {
public:
    InTempDir();
    ~InTempDir();
    QString path() const { return m_dir.path(); }
    QString file(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    QString m_previous;
};

// A card with every text field filled to its limit and every selector set.
CardRecord fullCard(int deviceCode);

// Writes bytes as a whole file.
void writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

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
