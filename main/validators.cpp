#include "main/validators.h"

#include "main/text1251.h"

#include <QLineEdit>

namespace k7t {

QValidator::State Cp1251Validator::validate(QString& input, int& pos) const
{
    if (cp1251CanEncode(input))
        return Acceptable;
    // Typed or pasted characters the code page cannot hold are dropped; the rest stays.
    QString kept;
    kept.reserve(input.size());
    int newPos = pos;
    for (int i = 0; i < input.size(); ++i) {
        if (cp1251CanEncode(input.at(i)))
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

} // namespace k7t
