// The company store in the main window, against a real PostgreSQL server: the connection
// dialog, the status line and the grid's marks through a server stop and start, and conflicts
// settled in their window (both ways, and a code held by another card leading to the editor).
// The main window is one laptop (the current folder); the other laptop is a store without windows.
#include "company/company.h"
#include "company/company_form.h"
#include "company/conflict_form.h"
#include "journal/dialogs.h"
#include "main/grid_model.h"
#include "main/main.h"
#include "main/messages.h"
#include "main/text1251.h"
#include "tests/support/company_laptops.h"
#include "tests/support/company_server.h"
#include "tests/support/test_support.h"
#include "tests/support/window_checks.h"

#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QSettings>
#include <QTableView>
#include <QTableWidget>
#include <gtest/gtest.h>
#include <memory>

using namespace k7t;
using namespace k7t::test;

namespace {



// Returns the text of the QLabel child with the given object name.
QString label(QWidget* w, const char* name)
{
    return child<QLabel>(w, name)->text();
}

// Builds on CompanyWindowTest, which supplies the window, the form, the cluster, the database and
// uri(). The cached password is forgotten before each test, so prompts are counted from zero. The
// hook answers every prompt with passwordAnswer, and an empty answer counts as a cancelled prompt.
class CompanyWindows : public CompanyWindowTest {
protected:
    void SetUp() override
    {
        CompanyWindowTest::SetUp();
        company::forgetRunPassword();
        company::setPasswordHook([this](const QString&, QString* password) {
            ++passwordsAsked;
            *password = passwordAnswer;
            return !passwordAnswer.isEmpty();
        });
    }
    // Hooks capturing this fixture are removed first so no later test calls them. form is cleared
    // along with the window so it does not point into a destroyed window.
    void TearDown() override
    {
        company::setPasswordHook(nullptr);
        journal::setRunDialogHook(nullptr);
        window.reset();
        form = nullptr;
    }

    // The main window on this folder's card table, connected as anna.
    void startWindow(const std::map<int, CardRecord>& slots = {})
    {
        // The cards are written to the folder's card table before the window exists, so the window
        // loads them. Each card is put through its own FileCards object.
        for (const auto& [slot, c] : slots) {
            company::FileCards file(dir.path());
            file.put(slot, c);
        }
        makeWindow();
        store().start(uri(QStringLiteral("anna")), fastOptions());
    }
    company::CompanyStore& store() const { return *window->store; }
    QString status() const { return label(form, "companyLabel"); }
    // Synced means the store is idle and the status line shows the synchronized text. Idle alone
    // would also be true while offline.
    bool synced() const
    {
        return store().idle() && status().startsWith(QStringLiteral("Общая база: синхронизировано в"));
    }
    // Column 0 is the 1-based slot number, with a mark in front when needed: "⚠ 5" for a conflict
    // in slot 4, "↑ 1" for an unsent change in slot 0.
    QString rowHeader(int slot) const
    {
        return form->gridModel->index(slot, 0).data().toString();
    }
    QString rowDescription(int slot) const
    {
        return form->gridModel->index(slot, 3).data(Qt::AccessibleDescriptionRole).toString();
    }
    // Edits the card shown in the editor as the installer does and saves it.
    void editAndSave(int slot, const std::function<void()>& edit)
    {
        form->selectGridRow(slot + 1);
        child<QPushButton>(form, "BitBtn1")->click();
        edit();
        child<QPushButton>(form, "BitBtn2")->click();
    }
    // Sets the text directly, without key events.
    void type(const char* name, const QString& text) { child<QLineEdit>(form, name)->setText(text); }

    // The current folder for the test, which is the main window's laptop folder.
    InTempDir dir;
    // Answers message boxes from a queue and records every box shown, so the tests can check what
    // was asked and that nothing else popped up.
    MessageScript messages;
    QString passwordAnswer;
    int passwordsAsked = 0;
};

// ---------------------------------------------------------------------------- the dialog

TEST_F(CompanyWindows, TheConnectionTestSaysWhatItFound)
{
    makeWindow();
    // A database of this test without the schema.
    const QString plain = db + QStringLiteral("_plain");
    // A database with no company schema, created only to hit that error case.
    ASSERT_TRUE(cluster->psql(QStringLiteral("CREATE DATABASE ") + plain)) << cluster->error().toStdString();
    struct Case {
        const char* what;
        QString uri;
        QString password; // what the password box is answered with
        QString expected; // the start of the result line
        // How many times the password hook must be called: none over the socket, once over TCP.
        int asked;
    };
    const Case cases[] = {
        {"over the socket, no password needed", uri(QStringLiteral("anna")), QString(),
         QStringLiteral("Соединение установлено: PostgreSQL 15"), 0},
        {"over TCP with the right password", cluster->tcpUri(QStringLiteral("anna"), db), QStringLiteral("secret"),
         QStringLiteral("Соединение установлено: PostgreSQL 15"), 1},
        {"a wrong password", cluster->tcpUri(QStringLiteral("boris"), db), QStringLiteral("wrong"),
         QStringLiteral("Неверный пароль пользователя boris"), 1},
        {"no password given", cluster->tcpUri(QStringLiteral("boris"), db), QString(),
         QStringLiteral("Нужен пароль пользователя boris"), 1},
        {"a database without the schema", cluster->socketUri(QStringLiteral("anna"), plain), QString(),
         QStringLiteral("В базе %1 нет общей базы фирмы").arg(plain), 0},
        {"no such database", cluster->socketUri(QStringLiteral("anna"), QStringLiteral("nothing")), QString(),
         QStringLiteral("На сервере нет базы nothing"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The password from the previous case is dropped so it cannot be reused, which keeps the
        // prompt count exact.
        company::forgetRunPassword();
        passwordsAsked = 0;
        passwordAnswer = c.password;
        company::TCompanyForm dialog(form, window->store.get(), fastOptions());
        child<QLineEdit>(&dialog, "companyUriEdit")->setText(c.uri);
        child<QPushButton>(&dialog, "companyTestBtn")->click();
        // The button is disabled while a test is running, right after the click.
        EXPECT_FALSE(child<QPushButton>(&dialog, "companyTestBtn")->isEnabled()); // one test at a time
        ASSERT_TRUE(waitUntil([&] { return !dialog.busy(); }, 20000));
        const QString result = label(&dialog, "resultLabel");
        EXPECT_TRUE(result.startsWith(c.expected)) << result.toStdString();
        EXPECT_EQ(passwordsAsked, c.asked);
        EXPECT_EQ(accessibleName(child<QLabel>(&dialog, "resultLabel")), result);
        // A successful test also has to name the database and the user it reached.
        if (c.expected.startsWith(QStringLiteral("Соединение"))) {
            EXPECT_TRUE(result.endsWith(QStringLiteral(", база %1, пользователь anna").arg(db))) << result.toStdString();
        }
        // A test connects nothing.
        EXPECT_FALSE(store().started());
        EXPECT_EQ(child<QPushButton>(&dialog, "companyConnectBtn")->text(), QStringLiteral("Подключить"));
    }

    // A stopped server is not reachable; the dialog says so and stays usable.
    ASSERT_TRUE(cluster->stop());
    {
        company::TCompanyForm dialog(form, window->store.get(), fastOptions());
        child<QLineEdit>(&dialog, "companyUriEdit")->setText(uri(QStringLiteral("anna")));
        child<QPushButton>(&dialog, "companyTestBtn")->click();
        const bool answered = waitUntil([&] { return !dialog.busy(); }, 20000);
        // The server is restarted before checking the result, so a timeout cannot leave it down
        // for the tests that follow.
        ASSERT_TRUE(cluster->start());
        ASSERT_TRUE(answered);
        EXPECT_TRUE(label(&dialog, "resultLabel").startsWith(QStringLiteral("Сервер общей базы недоступен")))
            << label(&dialog, "resultLabel").toStdString();
        EXPECT_TRUE(child<QPushButton>(&dialog, "companyTestBtn")->isEnabled());
    }
    // The password given lives in memory only: no setting holds it.
    for (QSettings* settings : {new QSettings, new QSettings(QStringLiteral("k7t-utility"), QStringLiteral("k7t-utility"))}) {
        // Both the default settings and the application's own are searched, and no stored value
        // may contain the typed password.
        for (const QString& key : settings->allKeys())
            EXPECT_FALSE(settings->value(key).toString().contains(QStringLiteral("secret"))) << key.toStdString();
        delete settings;
    }
}

TEST_F(CompanyWindows, ConnectingALaptopWithCardsSaysWhatWillBeSentAndThenSyncs)
{
    makeWindow();
    // The other laptop's card with code 501 reaches the server first, so this laptop's card with
    // the same code cannot be uploaded.
    Laptop b(uri(QStringLiteral("boris")));
    b.save(0, namedCard(501, QStringLiteral("Склад Бориса")));
    ASSERT_TRUE(settle({&b}));
    // This laptop has two cards, one with a code the server gives another card.
    {
        // The window is closed so that two cards can be written to this folder's table; the new
        // window loads them.
        window.reset();
        form = nullptr;
        company::FileCards file(dir.path());
        file.put(3, namedCard(100, QStringLiteral("Офис")));
        file.put(4, namedCard(501, QStringLiteral("Двойник")));
        makeWindow();
    }
    // Queued in the order the boxes appear: "No" answers the first Connect click and "Yes" the
    // second. That is why exactly two boxes are shown.
    messages.answer(MsgNo);
    messages.answer(MsgYes);
    EXPECT_EQ(status(), QStringLiteral("Общая база не подключена"));
    EXPECT_EQ(child<QPushButton>(form, "companyBtn")->text(), QStringLiteral("Общая база..."));
    int runs = 0;
    // Stands in for showing the dialog. The loop clicks Connect at most twice, stopping as soon as
    // the dialog is accepted.
    journal::setRunDialogHook([&](QDialog& d) {
        auto& dialog = static_cast<company::TCompanyForm&>(d);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Общая база фирмы"));
        expectAccessibleNames(&dialog);
        child<QLineEdit>(&dialog, "companyUriEdit")->setText(uri(QStringLiteral("anna")));
        // "Нет" first: nothing is connected; then "Да".
        for (int attempt = 0; attempt < 2 && dialog.result() != QDialog::Accepted; ++attempt) {
            child<QPushButton>(&dialog, "companyConnectBtn")->click();
            EXPECT_TRUE(waitUntil([&] { return !dialog.busy(); }, 20000));
        }
        ++runs;
        return dialog.result();
    });
    child<QPushButton>(form, "companyBtn")->click();
    ASSERT_EQ(runs, 1);
    ASSERT_EQ(messages.shown().size(), 2);
    const ShownMessage asked = messages.shown().first();
    EXPECT_EQ(asked.caption, QStringLiteral("Общая база фирмы"));
    EXPECT_EQ(asked.buttons, MsgButtons::YesNo);
    // Counts as traced: two local cards, neither of them on the server yet, and the single card
    // already there.
    EXPECT_TRUE(asked.text.startsWith(QStringLiteral("Карточек на этом компьютере, которых нет в общей базе: 2. "
                                                     "Они будут отправлены в общую базу.\nКарточек в общей базе: 1.")))
        << asked.text.toStdString();
    ASSERT_TRUE(store().started());
    // The address is saved, and the disconnect below clears it.
    EXPECT_EQ(company::CompanyStore::savedUri(), uri(QStringLiteral("anna")));

    // The cards go; the one whose code is taken is a conflict, overwritten nowhere.
    ASSERT_TRUE(waitUntil([&] { return store().idle() && store().state().conflicts == 1; }));
    EXPECT_EQ(status(), QStringLiteral("Общая база: расхождений: 1 — нажмите, чтобы разобрать"));
    EXPECT_EQ(accessibleName(child<QLabel>(form, "companyLabel")), status());
    EXPECT_TRUE(child<QPushButton>(form, "conflictsBtn")->isVisibleTo(form));
    // Only slot 4, holding the taken code, carries the conflict mark. Slot 3 shows its plain
    // number.
    EXPECT_EQ(rowHeader(4), QStringLiteral("⚠ 5"));
    EXPECT_EQ(rowDescription(4), QStringLiteral("Расхождение с общей базой"));
    EXPECT_EQ(rowHeader(3), QStringLiteral("4"));
    EXPECT_EQ(getText(form->cards.slot(4).objectName), QStringLiteral("Двойник"));
    // Only the local card with a free code was uploaded, so the server holds two names and the
    // twin is not among them.
    EXPECT_EQ(onServer(QStringLiteral("SELECT string_agg(object_name, ',' ORDER BY device_code) FROM k7t.cards")),
              QStringLiteral("Офис,Склад Бориса"));

    // The caption follows the state; disconnecting forgets the address.
    journal::setRunDialogHook([&](QDialog& d) {
        // The store is running now, so the same button offers to disconnect. Its caption changes
        // back as soon as it is clicked.
        QPushButton* connectBtn = child<QPushButton>(&d, "companyConnectBtn");
        EXPECT_EQ(connectBtn->text(), QStringLiteral("Отключить"));
        EXPECT_EQ(accessibleName(connectBtn), QStringLiteral("Отключить"));
        connectBtn->click();
        EXPECT_EQ(connectBtn->text(), QStringLiteral("Подключить"));
        return int(QDialog::Accepted);
    });
    child<QPushButton>(form, "companyBtn")->click();
    EXPECT_FALSE(store().started());
    EXPECT_EQ(company::CompanyStore::savedUri(), QString());
    EXPECT_EQ(status(), QStringLiteral("Общая база не подключена"));
}

// ---------------------------------------------------------------------------- the status line

TEST_F(CompanyWindows, TheStatusLineFollowsTheServerThroughAStopAndAStart)
{
    startWindow({{0, namedCard(11, QStringLiteral("Киоск"))}});
    ASSERT_TRUE(waitUntil([&] { return synced(); })) << status().toStdString();
    EXPECT_EQ(rowHeader(0), QStringLiteral("1"));
    // Lets the test show later that the outage itself adds no message boxes.
    const int shownBefore = int(messages.shown().size());

    ASSERT_TRUE(cluster->stop());
    // Forces an attempt, so the stop is noticed without waiting for the next scheduled sync.
    store().syncNow();
    ASSERT_TRUE(waitUntil([&] { return status().startsWith(QStringLiteral("Общая база: нет связи с")); }))
        << status().toStdString();
    // A card saved meanwhile waits, marked in its row header, and is counted.
    editAndSave(0, [&] { type("Edit1", QStringLiteral("Киоск у вокзала")); });
    ASSERT_TRUE(waitUntil([&] { return status().endsWith(QStringLiteral("не отправлено изменений: 1")); }))
        << status().toStdString();
    // The time of the outage is shown as HH:MM.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Общая база: нет связи с \\d\\d:\\d\\d, не отправлено изменений: 1$"))
                    .match(status())
                    .hasMatch());
    EXPECT_EQ(rowHeader(0), QStringLiteral("↑ 1"));
    EXPECT_EQ(rowDescription(0), QStringLiteral("Не отправлена в общую базу"));
    EXPECT_TRUE(form->gridModel->index(0, 3).data(Qt::ToolTipRole).toString().endsWith(
        QStringLiteral("\nНе отправлена в общую базу")));
    // Retries go on in the background without a word.
    for (int i = 0; i < 3; ++i)
        store().syncNow();
    // The predicate is never true, so this is only a 500 ms pause with the event loop running. The
    // false result is ignored.
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(int(messages.shown().size()), shownBefore);

    // The server's return clears the line and the mark.
    ASSERT_TRUE(cluster->start());
    // The wait is longer here, since the store has to notice the server is back and then push the
    // waiting change.
    ASSERT_TRUE(waitUntil([&] { return synced() && rowHeader(0) == QStringLiteral("1"); }, 30000))
        << status().toStdString();
    EXPECT_EQ(accessibleName(child<QLabel>(form, "companyLabel")), status());
    EXPECT_EQ(rowDescription(0), QString());
    EXPECT_EQ(int(messages.shown().size()), shownBefore);
}

// ---------------------------------------------------------------------------- conflicts

// Makes slot 0 a conflict: boris changes the card while this laptop, disconnected, changes it too.
void makeChangedConflict(WindowWithStore& w, Laptop& b, const QString& mine, const QString& theirs,
                         const QString& theirsPin)
{
    // Stops the store first, so this laptop neither pulls the other laptop's change nor pushes its
    // own. The other laptop then changes the name and PIN1 of the card with code 11 and pushes.
    // This laptop changes the name through the editor, so both have changed the same card when the
    // store restarts.
    const int onB = b.slotOfCode(11);
    ASSERT_GE(onB, 0);
    TForm1& form = *w.form;
    w.store->stop();
    CardRecord changed = b.cards().card(onB);
    setText(changed.objectName, theirs);
    setText(changed.pin1, theirsPin);
    b.save(onB, changed);
    ASSERT_TRUE(settle({&b}));
    // Row 1 is slot 0, the card with code 11.
    form.selectGridRow(1);
    form.findChild<QPushButton*>(QStringLiteral("BitBtn1"))->click();
    form.findChild<QLineEdit*>(QStringLiteral("Edit1"))->setText(mine);
    form.findChild<QPushButton*>(QStringLiteral("BitBtn2"))->click();
}

TEST_F(CompanyWindows, AConflictIsSettledEitherWayWithTheDifferencesInFront)
{
    startWindow({{0, namedCard(11, QStringLiteral("Киоск"))}});
    ASSERT_TRUE(waitUntil([&] { return synced(); })) << status().toStdString();
    Laptop b(uri(QStringLiteral("boris")));
    // The second laptop has to hold card 11 before makeChangedConflict looks it up.
    ASSERT_TRUE(settle({&b}));

    struct Round {
        const char* how;
        const char* button;
        QString kept; // the object name both sides hold afterwards
    };
    // Round one takes the server's version and round two keeps the local one. Each round starts
    // from what the round before left.
    const Round rounds[] = {
        {"take the server's", "takeTheirsBtn", QStringLiteral("Киоск Бориса 1")},
        {"keep mine", "keepMineBtn", QStringLiteral("Киоск Анны 2")},
    };
    int round = 0;
    for (const Round& r : rounds) {
        SCOPED_TRACE(r.how);
        ++round;
        const QString mine = QStringLiteral("Киоск Анны %1").arg(round);
        const QString theirs = QStringLiteral("Киоск Бориса %1").arg(round);
        // The PIN is padded to two digits, so round 1 gives "9801" and round 2 gives "9802".
        makeChangedConflict(*window, b, mine, theirs, QStringLiteral("98%1").arg(round, 2, 10, QLatin1Char('0')));
        // makeChangedConflict left the store stopped, and restarting it is what finds the
        // conflict.
        store().start(uri(QStringLiteral("anna")), fastOptions());
        ASSERT_TRUE(waitUntil([&] { return store().state().conflicts == 1 && store().idle(); }))
            << status().toStdString();
        EXPECT_EQ(rowHeader(0), QStringLiteral("⚠ 1"));

        bool shown = false;
        journal::setRunDialogHook([&](QDialog& d) {
            auto& w = static_cast<company::TConflictForm&>(d);
            EXPECT_EQ(w.windowTitle(), QStringLiteral("Расхождения с общей базой"));
            expectAccessibleNames(&w);
            auto* list = child<QTableWidget>(&w, "conflictList");
            // List columns: 2 holds this card's object name, 3 the user who last changed it on the
            // server, and 4 a non-empty value.
            EXPECT_EQ(list->rowCount(), 1);
            EXPECT_EQ(list->item(0, 2)->text(), mine);
            EXPECT_EQ(list->item(0, 3)->text(), QStringLiteral("boris"));
            EXPECT_FALSE(list->item(0, 4)->text().isEmpty());
            auto* diff = child<QTableWidget>(&w, "diffTable");
            EXPECT_EQ(diff->horizontalHeaderItem(1)->text(), QStringLiteral("В карточке"));
            EXPECT_EQ(diff->horizontalHeaderItem(2)->text(), QStringLiteral("В общей базе"));
            // Maps each differing field to its local value and its server value.
            QMap<QString, QStringList> rows;
            for (int i = 0; i < diff->rowCount(); ++i)
                rows[diff->item(i, 0)->text()] = {diff->item(i, 1)->text(), diff->item(i, 2)->text()};
            EXPECT_EQ(rows.value(QStringLiteral("Объект")), (QStringList{mine, theirs}));
            // The PIN code differs, and shows masked until asked for.
            EXPECT_EQ(rows.value(QStringLiteral("PIN1")).value(1), QStringLiteral("••••••"));
            child<QCheckBox>(&w, "showSecretsCheck")->click();
            bool revealed = false;
            for (int i = 0; i < diff->rowCount(); ++i)
                revealed |= diff->item(i, 0)->text() == QStringLiteral("PIN1") &&
                            diff->item(i, 2)->text() == QStringLiteral("98%1").arg(round, 2, 10, QLatin1Char('0'));
            EXPECT_TRUE(revealed);
            // Changing the code is offered only when the conflict is a code held by another card,
            // not for a card changed on both sides.
            EXPECT_FALSE(child<QPushButton>(&w, "changeCodeBtn")->isVisibleTo(&w));
            child<QPushButton>(&w, r.button)->click();
            // Settling takes effect asynchronously, so the row leaves the list after a wait.
            EXPECT_TRUE(waitUntil([&] { return list->rowCount() == 0; }));
            EXPECT_EQ(label(&w, "summaryLabel"), QStringLiteral("Расхождений с общей базой нет"));
            shown = true;
            return int(QDialog::Accepted);
        });
        // The status line opens the window with a click.
        QMouseEvent click(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(child<QLabel>(form, "companyLabel"), &click);
        ASSERT_TRUE(shown);

        // Settled means both synced and the row header back to the plain number.
        ASSERT_TRUE(waitUntil([&] { return synced() && rowHeader(0) == QStringLiteral("1"); }));
        ASSERT_TRUE(settle({&b}));
        const int onB = b.slotOfCode(11);
        EXPECT_EQ(getText(form->cards.slot(0).objectName), r.kept);
        EXPECT_EQ(getText(b.cards().card(onB).objectName), r.kept);
        // The editor shows what the slot holds now.
        EXPECT_EQ(child<QLineEdit>(form, "Edit1")->text(), r.kept);
    }
}

TEST_F(CompanyWindows, ACodeHeldByAnotherCardLeadsToTheEditor)
{
    startWindow({{0, namedCard(11, QStringLiteral("Киоск"))}});
    ASSERT_TRUE(waitUntil([&] { return synced(); })) << status().toStdString();
    Laptop b(uri(QStringLiteral("boris")));
    // The card goes to slot 100 on the other laptop with code 300.
    b.save(100, namedCard(300, QStringLiteral("Аптека")));
    ASSERT_TRUE(settle({&b}));
    // The card comes here too; the codes the store has seen include its code.
    store().syncNow();
    // Returns the first non-empty slot whose device code matches, or -1 if none does.
    auto hasCode = [&](int code) {
        for (int slot = 0; slot < kCardSlots; ++slot)
            if (!isEmptySlot(form->cards.slot(slot)) && form->cards.slot(slot).deviceCode == code)
                return slot;
        return -1;
    };
    ASSERT_TRUE(waitUntil([&] { return synced() && hasCode(300) >= 0; }));
    // ... where the local rule would already refuse it: take it out of this laptop's table for
    // a moment, so the server's word is what refuses the save.
    const int pulled = hasCode(300);
    const CardRecord held = form->cards.slot(pulled);
    // Emptied only in memory, so the local duplicate-code rule passes and the refusal must come
    // from the server. The card is put back after the refusal.
    form->cards.slot(pulled) = CardRecord{};

    // Online, the save itself is refused, naming the card that holds the code.
    editAndSave(2, [&] {
        // Slot 2 starts empty, so a whole card is typed: its number, the code 300 already held on
        // the server, PINs, addresses, APNs and ports.
        type("NCardEdit", QStringLiteral("К77"));
        type("CodeUoo", QStringLiteral("300"));
        for (const char* name : {"Pin1Edit", "Pin2Edit"})
            type(name, QStringLiteral("1234"));
        for (const char* name : {"Ip1GsmEdit", "Ip2GsmEdit", "APN1Edit", "APN2Edit"})
            type(name, QStringLiteral("x"));
        for (const char* name : {"Port1GsmEdit", "Port2GsmEdit"})
            type(name, QStringLiteral("5000"));
    });
    ASSERT_FALSE(messages.shown().isEmpty());
    EXPECT_TRUE(messages.shown().last().text.startsWith(
        QStringLiteral("Такой код УО уже есть в общей базе: карточка К000000300 «Аптека», изменена boris")))
        << messages.shown().last().text.toStdString();
    // The refused save leaves the editor open with the typed card.
    EXPECT_TRUE(form->editMode);
    form->cards.slot(pulled) = held;
    // Answers the confirmation that cancelling the edit brings up.
    messages.answer(MsgYes);
    child<QPushButton>(form, "BitBtn1")->click(); // "Отменить редактирование": "Да"
    ASSERT_FALSE(form->editMode);

    // Offline, the local rule lets it through; the server refuses it at push.
    store().stop();
    // The twin is written straight to the table while the store is stopped. Nothing checks its
    // code with the server until the push.
    CardRecord twin = namedCard(300, QStringLiteral("Аптека-двойник"));
    {
        form->cards.slot(2) = twin;
        ASSERT_TRUE(form->cards.saveQuietly(nullptr));
    }
    store().start(uri(QStringLiteral("anna")), fastOptions());
    ASSERT_TRUE(waitUntil([&] { return store().state().conflicts == 1 && store().idle(); }));
    // The refused push marks slot 2, shown as row "⚠ 3".
    EXPECT_EQ(rowHeader(2), QStringLiteral("⚠ 3"));

    bool shown = false;
    journal::setRunDialogHook([&](QDialog& d) {
        auto& w = static_cast<company::TConflictForm&>(d);
        EXPECT_TRUE(label(&w, "detailLabel")
                        .startsWith(QStringLiteral("Такой код УО уже есть в общей базе: карточка К000000300 «Аптека»")))
            << label(&w, "detailLabel").toStdString();
        EXPECT_TRUE(child<QPushButton>(&w, "changeCodeBtn")->isVisibleTo(&w));
        // Keeping this card unchanged would leave two cards with code 300, so only the other ways
        // out are offered.
        EXPECT_FALSE(child<QPushButton>(&w, "keepMineBtn")->isEnabled());
        child<QPushButton>(&w, "changeCodeBtn")->click();
        shown = true;
        // Returns whatever result the change-code click gave the dialog.
        return w.result();
    });
    child<QPushButton>(form, "conflictsBtn")->click();
    ASSERT_TRUE(shown);
    // The card is selected and its editor unlocked; a new code settles it.
    EXPECT_EQ(form->currentSlot, 2);
    EXPECT_TRUE(form->editMode);
    EXPECT_TRUE(child<QPushButton>(form, "BitBtn2")->isEnabled());
    // A free code lets the save through, and the next sync clears the conflict.
    type("CodeUoo", QStringLiteral("301"));
    child<QPushButton>(form, "BitBtn2")->click();
    EXPECT_FALSE(form->editMode) << messages.texts().join(QStringLiteral(" | ")).toStdString();
    ASSERT_TRUE(waitUntil([&] { return synced() && store().state().conflicts == 0; }))
        << status().toStdString();
    EXPECT_EQ(rowHeader(2), QStringLiteral("3"));
    ASSERT_TRUE(settle({&b}));
    // The other laptop receives the card under its new code.
    EXPECT_GE(b.slotOfCode(301), 0);
}

} // namespace
