#pragma once
// One throwaway PostgreSQL cluster for a test program's company store tests, with the company
// store's schema and the installers anna and boris (password "secret" over TCP); each test gets
// a fresh database of its own.
#include "company/company.h"
#include "main/card_record.h"
#include "main/main.h"
#include "main/program_windows.h"
#include "tests/support/pg_cluster.h"

#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

namespace k7t::test {

// A full card with this object name that passes every check of a save.
CardRecord namedCard(int code, const QString& object);

// The control of window w with this objectName (a test failure when there is none).
template <class T>
T* child(QWidget* w, const char* name)
{
    T* p = w->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(p, nullptr) << name;
    return p;
}

// The main window on the current folder with its company store, made and handed over as the
// program entry does (the store not started), with short timings.
class WindowWithStore {
public:
    WindowWithStore();
    TForm1* operator->() const { return form.get(); }
    TForm1* get() const { return form.get(); }

    ProgramWindows windows;
    std::unique_ptr<TForm1>& form = windows.form1;
    std::unique_ptr<company::CompanyStore>& store = windows.companyStore;
};

class CompanyServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // The fresh database of this test, as user over the Unix socket.
    QString uri(const QString& user) const { return cluster->socketUri(user, db); }
    // Runs sql as the superuser on this test's database; its rows, trimmed.
    QString onServer(const QString& sql);

    static PgCluster* cluster;
    QString db;
};

// The same with the main window of a laptop on the current folder (made by makeWindow).
class CompanyWindowTest : public CompanyServerTest {
protected:
    void makeWindow()
    {
        window.reset();
        form = nullptr;
        window = std::make_unique<WindowWithStore>();
        form = window->get();
    }
    std::unique_ptr<WindowWithStore> window;
    TForm1* form = nullptr;
};

} // namespace k7t::test
