// The main window with the company store, against a real PostgreSQL: a code held on the server
// is refused on save with the server's words, saves and deletes reach the server, and a card
// from the server waits while the installer edits the slot it would take.
#include "company/company.h"
#include "main/program_windows.h"
#include "main/main.h"
#include "main/messages.h"
#include "main/text1251.h"
#include "tests/support/company_laptops.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/test_support.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <gtest/gtest.h>

using namespace k7t;
using namespace k7t::test;

TEST(CompanyWindow, TheMainWindowAsksTheServerAboutCodesAndSendsItsCards)
{
    PgCluster cluster(true);
    ASSERT_TRUE(cluster.ok()) << cluster.error().toStdString();
    ASSERT_TRUE(cluster.addInstaller(QStringLiteral("anna")));
    ASSERT_TRUE(cluster.addInstaller(QStringLiteral("boris")));

    // A colleague's laptop holds code 700.
    Laptop colleague(cluster.socketUri(QStringLiteral("anna")));
    colleague.save(0, fullCard(700));
    ASSERT_TRUE(settle({&colleague}));

    // This laptop: the program's main window with its company store, as the program wires them.
    InTempDir dir;
    MessageScript messages;
    ProgramWindows windows;
    TForm1& form = *windows.form1;
    company::CompanyStore& store = *windows.companyStore;
    // The installer starts a new card in the first empty slot before the store has connected.
    form.selectGridRow(1);
    form.SetsGridClick();
    form.findChild<QAbstractButton*>(QStringLiteral("BitBtn1"))->click();
    ASSERT_TRUE(form.editMode);
    store.start(cluster.socketUri(QStringLiteral("boris")), fastOptions());
    ASSERT_TRUE(waitUntil([&] { return store.checkCode(700, 0).taken; }));
    // The colleague's card waits: its slot would be the one being edited.
    EXPECT_TRUE(isEmptySlot(form.cards.slot(0)));

    CardRecord mine = fullCard(700);
    setText(mine.smsNumber1, QStringLiteral("89001234567"));
    form.showCard(mine);
    form.findChild<QAbstractButton*>(QStringLiteral("BitBtn2"))->click();
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_TRUE(messages.shown().first().text.startsWith(
        QStringLiteral("Такой код УО уже есть в общей базе: карточка К000000700 «")))
        << messages.shown().first().text.toStdString();
    EXPECT_EQ(messages.shown().first().caption, QStringLiteral("Внимание!"));
    EXPECT_TRUE(form.editMode);

    // Another code: saved, and on the server as this installer's.
    form.findChild<QLineEdit*>(QStringLiteral("CodeUoo"))->setText(QStringLiteral("701"));
    form.findChild<QAbstractButton*>(QStringLiteral("BitBtn2"))->click();
    EXPECT_EQ(messages.shown().size(), 1);
    ASSERT_FALSE(form.editMode);
    ASSERT_TRUE(waitUntil([&] {
        return cluster.value(QStringLiteral("SELECT changed_by FROM k7t.cards WHERE device_code = 701")) ==
               QStringLiteral("boris");
    }));
    // The edit is over: the colleague's card comes into a free slot, and into the file.
    ASSERT_TRUE(waitUntil([&] {
        for (int s = 0; s < kCardSlots; ++s)
            if (!isEmptySlot(form.cards.slot(s)) && form.cards.slot(s).deviceCode == 700)
                return true;
        return false;
    }));
    EXPECT_TRUE(form.cards.tableOnDisk());
    EXPECT_EQ(form.cards.slot(0).deviceCode, 701);

    // Deleted in the window: deleted on the server, its last record kept.
    form.selectGridRow(1);
    form.SetsGridClick();
    form.findChild<QAbstractButton*>(QStringLiteral("BitBtn1"))->click();
    messages.answer(MsgYes);
    form.findChild<QAbstractButton*>(QStringLiteral("BitBtn3"))->click();
    ASSERT_TRUE(isEmptySlot(form.cards.slot(0)));
    EXPECT_TRUE(waitUntil([&] {
        return cluster.value(QStringLiteral("SELECT deleted, device_code FROM k7t.cards WHERE changed_by = 'boris'")) ==
               QStringLiteral("t|701");
    }));
    EXPECT_TRUE(waitUntil([&] { return store.idle(); }));
    EXPECT_TRUE(company::statusText(store.state()).startsWith(QStringLiteral("Общая база: синхронизировано в ")));
}
