#pragma once
// Input rules of the editor's text boxes.
#include <QValidator>

class QLineEdit;

namespace k7t {

// Drops every typed or pasted character that Windows-1251 cannot hold, so the installer
// cannot enter what would be stored wrongly.
class Cp1251Validator : public QValidator {
    Q_OBJECT
public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override;
};

// Gives the box the Windows-1251 validator (shared by all boxes of the owner).
void acceptOnlyCp1251(QLineEdit* edit);

} // namespace k7t
