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

namespace k7t::company {
class CompanyStore;
class ServerJournalModel;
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
    // The company store whose journal "Вся фирма" shows (the box shows while it is started).
    void setCompanyStore(company::CompanyStore* store);
    // The company's journal while "Вся фирма" is on, else nullptr.
    company::ServerJournalModel* companyModel() const;
    // The row selected in the grid, -1 for none.
    int currentRow() const;
    void selectRow(int row);

public Q_SLOTS:
    void searchEditChange();
    void cardOnlyCheckClick();
    void openBtnClick();
    void compareBtnClick();
    void csvBtnClick();
    void companyCheckClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateButtons();
    void updateCount();
    // The rows shown, from this computer's journal or the company's.
    QString cellText(int row, int column) const;
    QByteArray rowBlock(int row) const;
    bool rowHasBlock(int row) const;
    int shownRows() const;
    void setColumnWidths();

    Ui::TJournalForm* ui;
    JournalModel* m_model;
    CardSet m_cards;
    TForm2* m_form2;
    company::CompanyStore* m_company = nullptr;
    company::ServerJournalModel* m_server = nullptr;
};

} // namespace k7t::journal
