// The main window's side of the company store: the store on the window's card table, the status
// line and its conflicts button, the grid's marks, the password box once per run, cards that
// arrive from the server, and the windows "Общая база фирмы" and "Расхождения с общей базой".
#include "main/main.h"

#include "company/company.h"
#include "company/company_form.h"
#include "company/conflict_form.h"
#include "journal/dialogs.h"
#include "main/grid_model.h"
#include "main/messages.h"
#include "ui_main.h"

#include <QMouseEvent>
#include <QSettings>

namespace k7t {
namespace {

// The window's card table as the store sees it. Cards from the server go into the table and the
// file together: when the file cannot be written, the table is left as it was.
class WindowCards : public company::LocalCards {
public:
    explicit WindowCards(TForm1& form)
        : m_form(form)
    {
    }
    const CardRecord& card(int slot) const override { return m_form.cards.slot(slot); }
    bool isEditing(int slot) const override { return m_form.editMode && slot == m_form.currentSlot; }
    bool storeCards(const QVector<QPair<int, CardRecord>>& cards, QString* reason) override
    {
        QVector<QPair<int, CardRecord>> before;
        before.reserve(cards.size());
        for (const auto& c : cards) {
            if (c.first < 0 || c.first >= kCardSlots)
                continue;
            before.append({c.first, m_form.cards.slot(c.first)});
            m_form.cards.slot(c.first) = c.second;
        }
        if (m_form.cards.saveQuietly(reason))
            return true;
        for (const auto& c : before)
            m_form.cards.slot(c.first) = c.second;
        return false;
    }

private:
    TForm1& m_form;
};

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

} // namespace

company::CompanyStore& TForm1::companyStore()
{
    if (!m_company) {
        m_companyCards = std::make_unique<WindowCards>(*this);
        m_company = std::make_unique<company::CompanyStore>(m_companyCards.get());
        connectCompanyStore();
    }
    return *m_company;
}

void TForm1::connectCompanyHandlers()
{
    connect(ui->companyBtn, &QPushButton::clicked, this, &TForm1::companyBtnClick);
    connect(ui->conflictsBtn, &QPushButton::clicked, this, &TForm1::conflictsBtnClick);
    ui->statusBar->addWidget(ui->companyLabel, 1);
    ui->statusBar->addPermanentWidget(ui->conflictsBtn);
    ui->companyLabel->installEventFilter(new ClickFilter(ui->companyLabel, [this] {
        if (m_company && m_company->state().conflicts > 0)
            conflictsBtnClick();
    }));
    updateCompanyStatus();
}

void TForm1::connectCompanyStore()
{
    company::CompanyStore* store = m_company.get();
    connect(store, &company::CompanyStore::stateChanged, this, &TForm1::updateCompanyStatus);
    connect(store, &company::CompanyStore::conflictsChanged, this, &TForm1::updateCompanyStatus);
    connect(store, &company::CompanyStore::slotsChanged, gridModel, &CardGridModel::refreshMarks);
    connect(store, &company::CompanyStore::cardsArrived, this, &TForm1::companyCardsArrived);
    connect(store, &company::CompanyStore::passwordNeeded, this, &TForm1::companyPasswordNeeded);
    gridModel->rowMark = [store](int slot) {
        switch (store->mark(slot)) {
        case company::SlotMark::NotOnServer:
            return CardGridModel::RowMark{QStringLiteral("↑"), company::slotMarkText(company::SlotMark::NotOnServer)};
        case company::SlotMark::Conflict:
            return CardGridModel::RowMark{QStringLiteral("⚠"), company::slotMarkText(company::SlotMark::Conflict)};
        case company::SlotMark::None:
            break;
        }
        return CardGridModel::RowMark();
    };
}

void TForm1::startCompanyStore(const QString& uri)
{
    if (uri.trimmed().isEmpty() && !m_company) {
        updateCompanyStatus();
        return;
    }
    companyStore().start(uri, companyOptions);
    updateCompanyStatus();
}

void TForm1::updateCompanyStatus()
{
    const company::CompanyState state = m_company ? m_company->state() : company::CompanyState();
    const QString text = company::statusText(state);
    ui->companyLabel->setText(text);
    ui->companyLabel->setAccessibleName(text);
    ui->companyLabel->setToolTip(state.conflicts > 0 ? QStringLiteral("Нажмите, чтобы разобрать расхождения")
                                                     : QString());
    ui->companyLabel->setCursor(state.conflicts > 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    ui->conflictsBtn->setVisible(state.conflicts > 0);
}

void TForm1::companyPasswordNeeded()
{
    if (!m_company)
        return;
    const QString uri = m_company->uri();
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
    m_company->setPassword(password);
}

void TForm1::companyCardsArrived(const QVector<int>& slots)
{
    for (int slot : slots) {
        if (slot < 0 || slot >= kCardSlots)
            continue;
        RefreshCardRow(slot);
        // The card shown (never one being edited: the store waits for those) shows what arrived.
        if (slot == currentSlot && !editMode)
            showCard(cards.slot(slot));
    }
}

void TForm1::companyCardChanged(int slot)
{
    if (m_company && m_company->started())
        m_company->cardChanged(slot);
}

void TForm1::companyExchangeRecorded()
{
    if (m_company && m_company->started())
        m_company->exchangeRecorded();
}

QString TForm1::companyCodeTaken(int code) const
{
    if (!m_company || !m_company->started())
        return {};
    const company::CodeCheck check = m_company->checkCode(code, currentSlot);
    return check.taken ? check.text : QString();
}

void TForm1::companyBtnClick()
{
    company::TCompanyForm form(this, &companyStore(), companyOptions);
    journal::runDialog(form);
    updateCompanyStatus();
}

void TForm1::conflictsBtnClick()
{
    if (!m_company)
        return;
    company::TConflictForm form(this, m_company.get());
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
