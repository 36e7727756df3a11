// "Вся фирма" in the journal window: the company's journal, filled by two laptops through their
// stores on a real PostgreSQL server, with the computer column, the search and the card filter
// done by the server, page by page, a row opened and compared, the export, and the read-data
// window's origin line from the company's journal.
#include "company/company.h"
#include "company/server_journal_model.h"
#include "journal/compare_form.h"
#include "journal/dialogs.h"
#include "journal/journal_form.h"
#include "journal/journal_store.h"
#include "link/device_image.h"
#include "main/main.h"
#include "main/messages.h"
#include "main/text1251.h"
#include "read_frm/read_frm.h"
#include "tests/support/company_laptops.h"
#include "tests/support/company_server.h"
#include "tests/support/test_support.h"

#include <QCheckBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QTableView>
#include <gtest/gtest.h>
#include <memory>

using namespace k7t;
using namespace k7t::test;

namespace {


// The row a programming of c leaves in its laptop's journal, with the block the device got.
journal::Entry programmed(const CardRecord& c, int slot, journal::Kind kind = journal::Kind::Programming)
{
    journal::Entry e;
    e.kind = kind;
    e.slot = slot;
    e.deviceCode = c.deviceCode;
    e.cardNumber = getText(c.cardNumber);
    e.objectName = getText(c.objectName);
    e.cableSerial = QStringLiteral("K7TSIM01");
    e.firmware = QStringLiteral("56.12");
    uint8_t image[kConfigBlockSize];
    uint16_t crc = 0;
    EXPECT_EQ(buildDeviceImage(&c, image, &crc), int(kConfigBlockSize));
    e.imageCrc = crc;
    e.progId = kind == journal::Kind::Programming ? crc : -1;
    e.block = QByteArray(reinterpret_cast<const char*>(image), int(kConfigBlockSize));
    return e;
}


class CompanyJournal : public CompanyWindowTest {
protected:
    void TearDown() override
    {
        journal::setRunDialogHook(nullptr);
        journal::setSaveFileHook(nullptr);
        window.reset();
        form = nullptr;
    }
    InTempDir dir;
    MessageScript messages;
};

TEST_F(CompanyJournal, TheWholeCompanysRowsWithTheirComputerSearchedOpenedAndCompared)
{
    const CardRecord kiosk = namedCard(11, QStringLiteral("Киоск"));
    const CardRecord pharmacy = namedCard(22, QStringLiteral("Аптека"));
    {
        company::FileCards file(dir.path());
        file.put(0, kiosk);
    }
    makeWindow();
    window->store->start(uri(QStringLiteral("anna")), fastOptions());
    Laptop b(uri(QStringLiteral("boris")));
    b.save(0, pharmacy);

    // Anna programmed her card; Boris read the pharmacy's device and programmed it.
    const journal::Entry annas = programmed(kiosk, 0);
    ASSERT_EQ(journal::recordRun({annas}), QString());
    window->store->exchangeRecorded();
    // Anna's row is in first, so the newest-first order below is known.
    ASSERT_TRUE(waitUntil([&] { return onServer(QStringLiteral("SELECT count(*) FROM k7t.journal")) == QStringLiteral("1"); }));
    ASSERT_EQ(journal::recordRun({programmed(pharmacy, 0, journal::Kind::Reading), programmed(pharmacy, 0)}, b.folder()),
              QString());
    b.store().exchangeRecorded();
    ASSERT_TRUE(waitUntil([&] { return onServer(QStringLiteral("SELECT count(*) FROM k7t.journal")) == QStringLiteral("3"); }));
    const QString host = QSysInfo::machineHostName();

    TForm2 form2(form);
    form->Form2 = &form2;
    bool ran = false;
    QString opened, origin, compared;
    journal::setRunDialogHook([&](QDialog& d) -> int {
        if (auto* read = qobject_cast<TForm2*>(&d)) {
            // The origin line asks the company's journal too; its answer comes while the window is up.
            waitUntil([&] { return child<QLabel>(read, "originLabel")->text().contains(QStringLiteral("компьютер")); },
                      10000);
            opened = read->windowTitle();
            origin = child<QLabel>(read, "originLabel")->text();
            return QDialog::Accepted;
        }
        if (qobject_cast<journal::TCompareForm*>(&d)) {
            compared = child<QLabel>(&d, "summaryLabel")->text();
            return QDialog::Accepted;
        }
        auto* j = qobject_cast<journal::TJournalForm*>(&d);
        if (!j)
            return QDialog::Rejected;
        ran = true;
        auto* grid = child<QTableView>(j, "journalGrid");
        auto* company = child<QCheckBox>(j, "companyCheck");
        EXPECT_TRUE(company->isVisibleTo(j));
        EXPECT_EQ(company->text(), QStringLiteral("Вся фирма"));
        // This laptop's journal first: Anna's one row, without a computer column.
        EXPECT_EQ(grid->model()->rowCount(), 1);
        EXPECT_EQ(grid->model()->columnCount(), journal::kColumnCount);

        company->click();
        EXPECT_TRUE(waitUntil([&] { return grid->model()->rowCount() == 3; }));
        EXPECT_EQ(grid->model()->headerData(company::ColHost, Qt::Horizontal).toString(), QStringLiteral("Компьютер"));
        auto cellsOf = [&](int column) {
            QStringList out;
            for (int r = 0; r < grid->model()->rowCount(); ++r)
                out << grid->model()->index(r, column).data().toString();
            return out;
        };
        // Newest first, every laptop's row with its computer and role.
        EXPECT_EQ(cellsOf(company::ColHost),
                  (QStringList{QStringLiteral("%1 (boris)").arg(host), QStringLiteral("%1 (boris)").arg(host),
                               QStringLiteral("%1 (anna)").arg(host)}));
        EXPECT_EQ(cellsOf(journal::ColKind),
                  (QStringList{QStringLiteral("Программирование"), QStringLiteral("Чтение"),
                               QStringLiteral("Программирование")}));
        EXPECT_EQ(child<QLabel>(j, "countLabel")->text(), QStringLiteral("Записей: 3"));

        // The search runs on the server: an object, a role.
        auto* search = child<QLineEdit>(j, "searchEdit");
        search->setText(QStringLiteral("Аптека"));
        EXPECT_TRUE(waitUntil([&] { return grid->model()->rowCount() == 2; }));
        search->setText(QStringLiteral("anna"));
        EXPECT_TRUE(waitUntil([&] { return grid->model()->rowCount() == 1; }));
        EXPECT_EQ(cellsOf(journal::ColObject), QStringList{QStringLiteral("Киоск")});
        search->clear();
        EXPECT_TRUE(waitUntil([&] { return grid->model()->rowCount() == 3; }));
        // Only the selected card (Anna's kiosk, slot 0): its device's rows from every laptop.
        child<QCheckBox>(j, "cardOnlyCheck")->click();
        EXPECT_TRUE(waitUntil([&] { return grid->model()->rowCount() == 1; }));

        // Open and compare work on the company's rows as on the local ones.
        j->selectRow(0);
        child<QPushButton>(j, "openBtn")->click();
        child<QPushButton>(j, "compareBtn")->click();

        // The export writes every matching row with the computer column.
        child<QCheckBox>(j, "cardOnlyCheck")->click();
        EXPECT_TRUE(waitUntil([&] { return grid->model()->rowCount() == 3; }));
        const QString csv = dir.file(QStringLiteral("company.csv"));
        journal::setSaveFileHook([&](const QString&) { return csv; });
        child<QPushButton>(j, "csvBtn")->click();
        EXPECT_TRUE(waitUntil([&] { return child<QPushButton>(j, "csvBtn")->isEnabled() && QFile::exists(csv); }));
        const QStringList lines = QString::fromUtf8(readFile(csv)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        EXPECT_EQ(lines.size(), 4);
        EXPECT_TRUE(lines.value(0).endsWith(QStringLiteral(";ID;Компьютер")));
        EXPECT_TRUE(lines.value(3).endsWith(QStringLiteral(";%1 (anna)").arg(host))) << lines.value(3).toStdString();

        // Off again: this laptop's journal.
        company->click();
        EXPECT_EQ(grid->model()->rowCount(), 1);
        return QDialog::Accepted;
    });
    child<QPushButton>(form, "journalBtn")->click();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(opened.startsWith(QStringLiteral("Считанные данные - "))) << opened.toStdString();
    EXPECT_TRUE(opened.endsWith(QStringLiteral(", Программирование"))) << opened.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Записано с карточки К000000011, \\d\\d\\.\\d\\d\\.\\d{4} "
                                                  "\\d\\d:\\d\\d:\\d\\d, anna, компьютер %1$")
                                       .arg(QRegularExpression::escape(host)))
                    .match(origin)
                    .hasMatch())
        << origin.toStdString();
    EXPECT_EQ(compared, QStringLiteral("Устройство хранит настройки карточки К000000011"));
    EXPECT_TRUE(messages.shown().isEmpty());
}

TEST_F(CompanyJournal, PagesFollowEachOtherByArrivalWithoutGapsOrRepeats)
{
    Laptop a(uri(QStringLiteral("anna")));
    QVector<journal::Entry> rows;
    for (int i = 0; i < 7; ++i)
        rows << programmed(namedCard(100 + i, QStringLiteral("Объект %1").arg(i)), i);
    ASSERT_EQ(journal::recordRun(rows, a.folder()), QString());
    a.store().exchangeRecorded();
    ASSERT_TRUE(waitUntil([&] { return onServer(QStringLiteral("SELECT count(*) FROM k7t.journal")) == QStringLiteral("7"); }));

    company::ServerJournalModel model(&a.store(), nullptr, 3);
    model.reload();
    QStringList codes;
    for (int pages = 1; pages <= 3; ++pages) {
        ASSERT_TRUE(waitUntil([&] { return !model.loading(); }));
        EXPECT_EQ(model.rowCount(), std::min(7, pages * 3));
        EXPECT_EQ(model.canFetchMore({}), pages < 3);
        model.fetchMore({});
    }
    for (int r = 0; r < model.rowCount(); ++r)
        codes << model.cellText(r, journal::ColDeviceCode);
    EXPECT_EQ(codes, (QStringList{"106", "105", "104", "103", "102", "101", "100"}));
    // A search typed while a page is on its way is asked for once it is in: the last one wins.
    model.setSearchText(QStringLiteral("Объект 1"));
    model.setSearchText(QStringLiteral("Объект 5"));
    ASSERT_TRUE(waitUntil([&] { return !model.loading() && model.rowCount() == 1; }));
    EXPECT_EQ(model.cellText(0, journal::ColObject), QStringLiteral("Объект 5"));
}

} // namespace
