#pragma once
// Input rules of the editor's text boxes.
#include <QValidator>

class QLineEdit;

namespace k7t {

// A character a card text may hold: one Windows-1251 has, and no control character
// (TAB, ESC, CR, LF, DEL and the like would reach the device as they are).
bool isCardTextChar(QChar c);

// Drops every typed or pasted character that Windows-1251 cannot hold, and every control
// character, so the installer cannot enter what would be stored wrongly.
class Cp1251Validator : public QValidator {
    Q_OBJECT
public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override;
};

// Gives the box the Windows-1251 validator (shared by all boxes of the owner).
void acceptOnlyCp1251(QLineEdit* edit);

// Shows text in the box from its beginning, also when it is longer than the box.
void showFromStart(QLineEdit* edit, const QString& text);

} // namespace k7t
