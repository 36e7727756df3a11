/*
 * Drives the company store window and keeps this run's password. A press of Test or Connect reads
 * the address, and begin sends a ticketed request to the store. tested and countsReady act only on
 * the answer with the current ticket, and only while the matching step is pending. A missing or
 * wrong password leads to one prompt per attempt and a retry of the same step. A passing Connect
 * test moves on to counting cards, an optional confirmation and connectNow, which saves the
 * address and starts the engine.
 */
#include "company/company_form.h"

#include "company/server_journal_model.h"
#include "main/messages.h"
#include "ui_company_form.h"

#include <QInputDialog>
#include <QLineEdit>

namespace k7t::company {
namespace {

// While set, the hook answers askCompanyPassword in place of the input box; it is a function-local
// static, so it exists before its first use.
std::function<bool(const QString&, QString*)>& passwordHook()
{
    static std::function<bool(const QString&, QString*)> hook;
    return hook;
}

// The password given in this run and the address it was given for: it goes to that server only.
struct RunPassword {
    QString uri;
    QString password;
};
RunPassword& thePassword()
{
    static RunPassword given;
    return given;
}

const QString kCaption = QStringLiteral("Общая база фирмы");

} // namespace

void setPasswordHook(std::function<bool(const QString& uri, QString* password)> hook)
{
    passwordHook() = std::move(hook);
}

QString runPassword(const QString& uri)
{
    // A password given for another address yields an empty string, so it is never handed to a
    // different server.
    return thePassword().uri == uri ? thePassword().password : QString();
}

void forgetRunPassword()
{
    // The kept characters are overwritten with zeros before the struct is reset to empty strings.
    thePassword().password.fill(QChar(0));
    thePassword() = RunPassword();
}

bool askCompanyPassword(QWidget* parent, const QString& uri, QString* password)
{
    QString given;
    bool ok = false;
    if (passwordHook()) {
        ok = passwordHook()(uri, &given);
    } else {
        QInputDialog box(parent);
        box.setWindowTitle(kCaption);
        box.setLabelText(QStringLiteral("Пароль для подключения к общей базе\n%1").arg(uri));
        box.setTextEchoMode(QLineEdit::Password);
        box.setInputMode(QInputDialog::TextInput);
        ok = box.exec() == QDialog::Accepted;
        given = box.textValue();
    }
    // Cancel and an empty answer both count as no password, and the password kept earlier stays as
    // it was.
    if (!ok || given.isEmpty())
        return false;
    // Only one address's password is held at a time: the old one is wiped before the new pair is
    // stored.
    forgetRunPassword();
    thePassword() = {uri, given};
    *password = given;
    return true;
}

TCompanyForm::TCompanyForm(QWidget* parent, CompanyStore* store, const EngineOptions& options)
    : QDialog(parent)
    , ui(new Ui::TCompanyForm)
    , m_store(store)
    , m_options(options)
{
    ui->setupUi(this);
    ui->companyUriEdit->setText(m_store->started() ? m_store->uri() : CompanyStore::savedUri());
    connect(ui->companyTestBtn, &QPushButton::clicked, this, &TCompanyForm::companyTestBtnClick);
    connect(ui->companyConnectBtn, &QPushButton::clicked, this, &TCompanyForm::companyConnectBtnClick);
    connect(ui->closeBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_store, &CompanyStore::connectionTested, this, &TCompanyForm::tested);
    connect(m_store, &CompanyStore::firstCountsReady, this, &TCompanyForm::countsReady);
    connect(m_store, &CompanyStore::stateChanged, this, &TCompanyForm::updateState);
    updateState();
}

TCompanyForm::~TCompanyForm()
{
    delete ui;
}

void TCompanyForm::updateState()
{
    const bool on = m_store->started();
    ui->companyConnectBtn->setText(on ? QStringLiteral("Отключить") : QStringLiteral("Подключить"));
    // Both buttons stay disabled while a test or count is awaited, so at most one request is
    // pending.
    ui->companyConnectBtn->setEnabled(m_step == Idle);
    ui->companyTestBtn->setEnabled(m_step == Idle);
    // The address of a connected store changes only after disconnecting.
    ui->companyUriEdit->setReadOnly(on || m_step != Idle);
    ui->stateLabel->setText(statusText(m_store->state()));
    ui->stateLabel->setAccessibleName(ui->stateLabel->text());
}

void TCompanyForm::begin(Step step)
{
    m_step = step;
    // The ticket is remembered so that tested and countsReady ignore answers to any earlier
    // request.
    m_ticket = newTicket();
    if (step == Counting) {
        ui->resultLabel->setText(QStringLiteral("Подсчёт карточек..."));
        m_store->requestFirstCounts(m_ticket, m_uri, runPassword(m_uri));
    } else {
        ui->resultLabel->setText(QStringLiteral("Соединение..."));
        m_store->testConnection(m_ticket, m_uri, runPassword(m_uri));
    }
    ui->resultLabel->setAccessibleName(ui->resultLabel->text());
    updateState();
}

void TCompanyForm::companyTestBtnClick()
{
    if (m_step == Idle)
        attempt(Testing);
}

void TCompanyForm::attempt(Step step)
{
    m_uri = ui->companyUriEdit->text().trimmed();
    if (m_uri.isEmpty()) {
        ui->resultLabel->setText(QStringLiteral("Укажите адрес общей базы"));
        return;
    }
    m_asked = false;
    begin(step);
}

void TCompanyForm::companyConnectBtnClick()
{
    if (m_step != Idle)
        return;
    if (m_store->started()) {
        // Disconnecting also clears the saved address, so savedUri reports none afterwards.
        m_store->stop();
        CompanyStore::saveUri(QString());
        ui->resultLabel->clear();
        updateState();
        return;
    }
    attempt(ConnectTesting);
}

void TCompanyForm::tested(quint64 ticket, const ConnectionTest& result)
{
    if (ticket != m_ticket || (m_step != Testing && m_step != ConnectTesting))
        return;
    // The step is kept before going Idle so that a retry after the password prompt repeats the
    // same test or connect.
    const Step step = m_step;
    m_step = Idle;
    // libpq has no password of its own for this connection (or the one given was wrong): ask,
    // once per attempt, and try again.
    if ((result.failure == ConnectionTest::NoPassword || result.failure == ConnectionTest::WrongPassword) && !m_asked) {
        m_asked = true;
        QString password;
        // A wrong password with no run password means libpq supplied it from its own sources, so
        // no prompt is shown and the failure text is displayed.
        if (result.failure == ConnectionTest::WrongPassword && runPassword(m_uri).isEmpty()) {
            // The password came from libpq's own means: nothing to ask for.
        } else if (askCompanyPassword(this, m_uri, &password)) {
            // The retry runs with m_asked set, so a second password failure falls through and its
            // text is shown.
            begin(step);
            return;
        }
    }
    ui->resultLabel->setText(result.text);
    ui->resultLabel->setAccessibleName(result.text);
    updateState();
    // Only the Connect path goes on: a passing test started by Connect leads to counting the
    // cards.
    if (step == ConnectTesting && result.failure == ConnectionTest::None)
        begin(Counting);
}

void TCompanyForm::countsReady(quint64 ticket, const FirstCounts& counts)
{
    if (ticket != m_ticket || m_step != Counting)
        return;
    m_step = Idle;
    updateState();
    if (!counts.ok) {
        ui->resultLabel->setText(counts.reason);
        return;
    }
    // Confirmation is asked only on a first connection with local cards. For example, localCards 3
    // and serverCards 10 fill the question's two numbers, while 0 local cards connects at once.
    if (counts.firstConnection && counts.localCards > 0) {
        const QString text = QStringLiteral("Карточек на этом компьютере, которых нет в общей базе: %1. Они будут "
                                            "отправлены в общую базу.\nКарточек в общей базе: %2.\n\nКарточки с "
                                            "кодом УО, который в общей базе уже есть у другой карточки, будут "
                                            "показаны как расхождения; ничего не будет перезаписано.\n\n"
                                            "Подключить этот компьютер к общей базе?")
                                 .arg(counts.localCards)
                                 .arg(counts.serverCards);
        if (showMessage(text, kCaption, MsgButtons::YesNo) != MsgYes) {
            ui->resultLabel->setText(QStringLiteral("Не подключено"));
            return;
        }
    }
    connectNow();
}

void TCompanyForm::connectNow()
{
    QString reason;
    // saveUri refuses an address that carries a password; then nothing starts and its reason is
    // shown.
    if (!CompanyStore::saveUri(m_uri, &reason)) {
        ui->resultLabel->setText(reason);
        return;
    }
    m_store->start(m_uri, m_options);
    // The run password is passed to the engine after start, so the engine uses the password given
    // during the test.
    if (!runPassword(m_uri).isEmpty())
        m_store->setPassword(runPassword(m_uri));
    updateState();
    // The sync's progress shows in the main window's status line.
    accept();
}

} // namespace k7t::company
