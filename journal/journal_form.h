#pragma once
// The window "Журнал обменов": the journal's rows, newest first, with a search, a filter for
// the selected card, a row's block in the read-data window, its comparison with a card and an
// export of the rows shown to CSV.
#include "journal/compare.h"

#include <QDialog>

namespace Ui {
class TJournalForm;
}

namespace k7t {
class TForm2;
}

namespace k7t::journal {

class JournalModel;

class TJournalForm : public QDialog {
    Q_OBJECT
public:
    // Opens the journal at journalPath (read-only); a journal that cannot be read is told and
    // the grid stays empty. form2 shows a row's block (the window makes its own without one).
    TJournalForm(QWidget* parent, CardSet cards, TForm2* form2, const QString& journalPath);
    ~TJournalForm() override;

    JournalModel* model() const { return m_model; }
    // The row selected in the grid, -1 for none.
    int currentRow() const;
    void selectRow(int row);

public Q_SLOTS:
    void searchEditChange();
    void cardOnlyCheckClick();
    void openBtnClick();
    void compareBtnClick();
    void csvBtnClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateButtons();
    void updateCount();

    Ui::TJournalForm* ui;
    JournalModel* m_model;
    CardSet m_cards;
    TForm2* m_form2;
};

} // namespace k7t::journal
