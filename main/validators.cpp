/*
 * Keeps the editor's text boxes to card text: a character passes when it is not a control
 * character and Windows-1251 can encode it. The validator removes the rest instead of refusing the
 * edit, and all line edits of one window share one validator, a direct child of that window.
 */
#include "main/validators.h"

#include "main/text1251.h"

#include <QLineEdit>
#include <algorithm>

namespace k7t {

bool isCardTextChar(QChar c)
{
    return c.unicode() >= 0x20 && c.unicode() != 0x7F && cp1251CanEncode(c);
}

QValidator::State Cp1251Validator::validate(QString& input, int& pos) const
{
    if (std::all_of(input.cbegin(), input.cend(), isCardTextChar))
        return Acceptable;
    // Typed or pasted characters the code page cannot hold are dropped; the rest stays.
    QString kept;
    kept.reserve(input.size());
    // Each dropped character before the cursor moves it one place left: "ab", TAB, "c" with pos 4
    // becomes "abc" with pos 3.
    int newPos = pos;
    for (int i = 0; i < input.size(); ++i) {
        if (isCardTextChar(input.at(i)))
            kept += input.at(i);
        else if (i < pos)
            --newPos;
    }
    input = kept;
    pos = newPos;
    return Acceptable;
}

void acceptOnlyCp1251(QLineEdit* edit)
{
    QWidget* owner = edit->window();
    auto* shared = owner->findChild<Cp1251Validator*>(QString(), Qt::FindDirectChildrenOnly);
    if (!shared)
        shared = new Cp1251Validator(owner);
    edit->setValidator(shared);
}

void showFromStart(QLineEdit* edit, const QString& text)
{
    edit->setText(text);
    edit->setCursorPosition(0);
}

} // namespace k7t
