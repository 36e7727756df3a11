#pragma once
// The window "Сравнение с карточкой": every setting in which a device's block differs from
// a card, by the editor's names and in the editor's forms; secrets masked unless asked for.
#include "journal/compare.h"

#include <QDialog>
#include <vector>

class QTableWidget;

namespace Ui {
class TCompareForm;
}

namespace k7t::journal {

class TCompareForm : public QDialog {
    Q_OBJECT
public:
    explicit TCompareForm(QWidget* parent = nullptr);
    ~TCompareForm() override;

    // Fills the window from card and the 300-byte block; secrets start masked.
    void showComparison(const CardRecord& card, const uint8_t* block);

public Q_SLOTS:
    void showSecretsCheckClick();

private:
    Ui::TCompareForm* ui;
    std::vector<Difference> m_differences;
};

// Fills a table of three columns (the setting, the one value, the other) with differences,
// secrets masked unless showSecrets.
void showDifferences(QTableWidget* table, const std::vector<Difference>& differences, bool showSecrets);

// Finds the card block belongs to (the installer chooses when several cards share its number)
// and shows the comparison modally; when no card has the number, the installer is told so.
void compareBlockWithCard(QWidget* parent, const uint8_t* block, const CardSet& cards);

} // namespace k7t::journal
