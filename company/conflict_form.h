#pragma once
// The window "Расхождения с общей базой": every card changed both here and on the server, and
// every card the server refused for its device code. For the one selected, the differences
// field by field ("В карточке" / "В общей базе", PIN codes and passwords masked unless asked
// for) and the installer's choice: keep this laptop's version, take the server's, or, for a
// code held by another card, change the code in the editor. Nothing is settled without a click.
#include "company/company.h"
#include "journal/compare.h"

#include <QDialog>
#include <functional>
#include <vector>

namespace Ui {
class TConflictForm;
}

namespace k7t::company {

class TConflictForm : public QDialog {
    Q_OBJECT
public:
    TConflictForm(QWidget* parent, CompanyStore* store);
    ~TConflictForm() override;

    // "Изменить код УО": the main window selects the card of slot and unlocks its editor.
    void setChangeCode(std::function<void(int slot)> changeCode) { m_changeCode = std::move(changeCode); }

    // The conflict shown, -1 for none; selecting one as the installer would.
    int currentSlot() const;
    void selectSlot(int slot);

public Q_SLOTS:
    void keepMineBtnClick();
    void takeTheirsBtnClick();
    void changeCodeBtnClick();
    void showSecretsCheckClick();

private:
    void refresh();
    void showCurrent();
    const Conflict* current() const;

    Ui::TConflictForm* ui;
    CompanyStore* m_store;
    QVector<Conflict> m_conflicts;
    std::vector<journal::Difference> m_differences;
    std::function<void(int)> m_changeCode;
};

} // namespace k7t::company
