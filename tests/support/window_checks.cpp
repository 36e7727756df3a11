/*
 * Walks every descendant widget of a window and applies gtest expectations to each one that counts
 * as a form control. Names are read through QAccessible, and texts are measured with the widget's
 * own style and font metrics. isFormControl decides which widgets count, so both checks skip the
 * children Qt makes inside tab bars, combo boxes and scroll areas. Each failure names the widget
 * by its objectName, and the check goes on to the next widget.
 */
#include "tests/support/window_checks.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabWidget>
#include <QTableView>
#include <gtest/gtest.h>

namespace k7t::test {

namespace {

// Parts that Qt makes inside composite controls are not controls of the form.
bool isFormControl(const QWidget* w)
{
    // A widget counts only with a parent and an objectName that is non-empty and does not start
    // with qt_. For example, the line edit inside a QComboBox is skipped because its parent is the
    // combo box.
    const QObject* parent = w->parent();
    return !w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")) && parent &&
           !parent->inherits("QTabBar") && !parent->inherits("QComboBox") && !parent->inherits("QAbstractScrollArea");
}

QString withoutMnemonic(QString text)
{
    // Every ampersand is removed, so &&Save becomes Save, not &Save.
    return text.remove(QLatin1Char('&'));
}

} // namespace

QString accessibleName(QWidget* control)
{
    // The result is an empty name when Qt offers no accessible interface for the widget.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(control);
    return iface ? iface->text(QAccessible::Name) : QString();
}

QString accessibleDescription(QWidget* control)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(control);
    return iface ? iface->text(QAccessible::Description) : QString();
}

void expectAccessibleNames(QWidget* window)
{
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!isFormControl(w))
            continue;
        const std::string name = w->objectName().toStdString();
        if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            EXPECT_EQ(accessibleName(w), withoutMnemonic(button->text())) << name;
            if (!w->toolTip().isEmpty())
                EXPECT_EQ(accessibleDescription(w), w->toolTip()) << name;
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            // Labels whose text contains '<' are skipped, since that text is taken as markup and
            // differs from what the label shows.
            if (!label->text().isEmpty() && !label->text().contains(QLatin1Char('<')))
                EXPECT_EQ(accessibleName(w), withoutMnemonic(label->text())) << name;
        } else if (qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QTableView*>(w) ||
                   qobject_cast<QTabWidget*>(w) || qobject_cast<QProgressBar*>(w)) {
            // These controls have no caption to compare against, so only a non-empty name is
            // required.
            EXPECT_FALSE(accessibleName(w).isEmpty()) << name;
        }
    }
}

void expectTextsFit(QWidget* window)
{
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // isVisibleTo(window) accepts a control that would show once window does, so the check
        // also works before the window is shown.
        if (!isFormControl(w) || !w->isVisibleTo(window))
            continue;
        const std::string name = w->objectName().toStdString();
        if (auto* combo = qobject_cast<QComboBox*>(w)) {
            QStyleOptionComboBox option;
            option.initFrom(combo);
            option.editable = combo->isEditable();
            // room is the width the style gives the edit field, without the drop-down arrow. Each
            // entry must fit that width in the combo's font, so a 140-pixel entry in a 120-pixel
            // field fails.
            const int room = combo->style()
                                 ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo)
                                 .width();
            for (int i = 0; i < combo->count(); ++i)
                EXPECT_LE(combo->fontMetrics().horizontalAdvance(combo->itemText(i)), room)
                    << name << ": " << combo->itemText(i).toStdString();
        } else if (qobject_cast<QPushButton*>(w) || qobject_cast<QCheckBox*>(w)) {
            // A button or check box narrower than its size hint would clip its caption.
            EXPECT_GE(w->width(), w->sizeHint().width()) << name;
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            // Word-wrapped labels are skipped, because their text can fold onto more lines instead
            // of being clipped.
            if (!label->wordWrap() && !label->text().isEmpty())
                EXPECT_GE(w->width(), w->sizeHint().width()) << name << ": " << label->text().toStdString();
        }
    }
}

} // namespace k7t::test

