#pragma once
// The window "Общая база фирмы": the address of the company's server, a test of the connection,
// and connecting or disconnecting this laptop. The password, where libpq has none of its own
// (~/.pgpass, a service file), is asked once per run and kept in memory only: never in the
// settings, never in a log.
#include "company/company.h"

#include <QDialog>
#include <functional>

namespace Ui {
class TCompanyForm;
}

namespace k7t::company {

// Asks the installer for the password of the connection uri; false when none was given. The
// password of this run is kept (runPassword) once given.
bool askCompanyPassword(QWidget* parent, const QString& uri, QString* password);
// Test hook: while set, it answers in place of the installer (nullptr restores the real box).
void setPasswordHook(std::function<bool(const QString& uri, QString* password)> hook);
// The password given in this run for uri (empty: none), and forgetting it.
QString runPassword(const QString& uri);
void forgetRunPassword();

class TCompanyForm : public QDialog {
    Q_OBJECT
public:
    // options: the timings the store starts with on "Подключить".
    TCompanyForm(QWidget* parent, CompanyStore* store, const EngineOptions& options = EngineOptions());
    ~TCompanyForm() override;

    // True while an answer of the server is awaited.
    bool busy() const { return m_step != Idle; }

public Q_SLOTS:
    void companyTestBtnClick();
    void companyConnectBtnClick();

private:
    enum Step { Idle, Testing, ConnectTesting, Counting };
    // Takes the address from its box and begins step with it (a new attempt: the password may
    // be asked again).
    void attempt(Step step);
    void begin(Step step);
    void tested(quint64 ticket, const k7t::company::ConnectionTest& result);
    void countsReady(quint64 ticket, const k7t::company::FirstCounts& counts);
    void connectNow();
    void updateState();

    Ui::TCompanyForm* ui;
    CompanyStore* m_store;
    EngineOptions m_options;
    Step m_step = Idle;
    quint64 m_ticket = 0;
    QString m_uri;
    bool m_asked = false; // the password was asked in this attempt
};

} // namespace k7t::company
