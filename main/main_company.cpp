// The main window's side of the company store in the windows: the status line and its conflicts
// button, the grid's marks, the password box once per run, and the windows "Общая база фирмы"
// and "Расхождения с общей базой". (The store itself, and the card table as it sees it, come
// from the program entry.)
#include "main/main.h"

#include "company/company.h"
#include "company/company_form.h"
#include "company/conflict_form.h"
#include "journal/dialogs.h"
#include "main/grid_model.h"
#include "ui_main.h"

#include <QMouseEvent>
#include <functional>

namespace k7t {
namespace {

// A click on the status line opens the conflicts window when there are any.
class ClickFilter : public QObject {
public:
    ClickFilter(QObject* parent, std::function<void()> onClick)
        : QObject(parent)
        , m_onClick(std::move(onClick))
    {
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            m_onClick();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onClick;
};

CardGridModel::RowMark rowMarkOf(company::SlotMark mark)
{
    switch (mark) {
    case company::SlotMark::NotOnServer:
        return {QStringLiteral("↑"), company::slotMarkText(mark)};
    case company::SlotMark::Conflict:
        return {QStringLiteral("⚠"), company::slotMarkText(mark)};
    case company::SlotMark::None:
        break;
    }
    return {};
}

} // namespace

void TForm1::connectCompanyHandlers()
{
    connect(ui->companyBtn, &QPushButton::clicked, this, &TForm1::companyBtnClick);
    connect(ui->conflictsBtn, &QPushButton::clicked, this, &TForm1::conflictsBtnClick);
    ui->statusBar->addWidget(ui->companyLabel, 1);
    ui->statusBar->addPermanentWidget(ui->conflictsBtn);
    ui->companyLabel->installEventFilter(new ClickFilter(ui->companyLabel, [this] {
        if (companyStore && companyStore->state().conflicts > 0)
            conflictsBtnClick();
    }));
    updateCompanyStatus();
}

void TForm1::setCompanyStore(company::CompanyStore* store)
{
    if (companyStore)
        disconnect(companyStore, nullptr, this, nullptr);
    companyStore = store;
    gridModel->rowMark = nullptr;
    if (store) {
        connect(store, &company::CompanyStore::stateChanged, this, &TForm1::updateCompanyStatus);
        connect(store, &company::CompanyStore::conflictsChanged, this, &TForm1::updateCompanyStatus);
        connect(store, &company::CompanyStore::slotsChanged, gridModel, &CardGridModel::refreshMarks);
        connect(store, &company::CompanyStore::passwordNeeded, this, &TForm1::companyPasswordNeeded);
        gridModel->rowMark = [store](int slot) { return rowMarkOf(store->mark(slot)); };
    }
    gridModel->refreshMarks([] {
        QVector<int> all(kCardSlots);
        for (int s = 0; s < kCardSlots; ++s)
            all[s] = s;
        return all;
    }());
    updateCompanyStatus();
}

void TForm1::updateCompanyStatus()
{
    const company::CompanyState state = companyStore ? companyStore->state() : company::CompanyState();
    const QString text = company::statusText(state);
    ui->companyLabel->setText(text);
    ui->companyLabel->setAccessibleName(text);
    ui->companyLabel->setToolTip(state.conflicts > 0 ? QStringLiteral("Нажмите, чтобы разобрать расхождения")
                                                     : QString());
    ui->companyLabel->setCursor(state.conflicts > 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    ui->conflictsBtn->setVisible(state.conflicts > 0);
    ui->companyBtn->setEnabled(companyStore != nullptr);
}

void TForm1::companyPasswordNeeded()
{
    if (!companyStore)
        return;
    const QString uri = companyStore->uri();
    // The password given in this run goes again (the store asks after a restart of its engine);
    // the box comes at most once per run by itself, and again from "Общая база...".
    QString password = company::runPassword(uri);
    if (password.isEmpty()) {
        if (m_companyPasswordAsked || m_closing)
            return;
        m_companyPasswordAsked = true;
        if (!company::askCompanyPassword(this, uri, &password))
            return;
    }
    companyStore->setPassword(password);
}

void TForm1::companyBtnClick()
{
    if (!companyStore)
        return;
    company::TCompanyForm form(this, companyStore, companyOptions);
    journal::runDialog(form);
    updateCompanyStatus();
}

void TForm1::conflictsBtnClick()
{
    if (!companyStore)
        return;
    company::TConflictForm form(this, companyStore);
    form.setChangeCode([this](int slot) { changeCompanyCode(slot); });
    journal::runDialog(form);
}

void TForm1::changeCompanyCode(int slot)
{
    if (slot < 0 || slot >= kCardSlots || editMode || programmingOn || readingOn)
        return;
    selectGridRow(slot + 1);
    SetsGridClick();
    // The editor starts from the card as it is now, also when its row was selected already.
    showCard(cards.slot(slot));
    editMode = true;
    SetEditMode(true);
    ui->CodeUoo->setFocus();
    ui->CodeUoo->selectAll();
}

} // namespace k7t
