// The journal window, the comparison of a device's block with a card, and where a block
// came from.
#include "journal/compare.h"
#include "journal/compare_form.h"
#include "journal/dialogs.h"
#include "journal/journal_form.h"
#include "journal/journal_model.h"
#include "link/device_image.h"
#include "main/card_store.h"
#include "main/main.h"
#include "main/messages.h"
#include "main/text1251.h"
#include "read_frm/read_frm.h"
#include "read_frm/read_image.h"
#include "tests/support/journal_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/window_checks.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

// A PrintTo overload where Qt's types live lets gtest find it by lookup on the argument, so a
// failed QString check prints quoted UTF-8 text instead of raw bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace k7t;
using namespace k7t::journal;

namespace {

using Image = std::vector<uint8_t>;

// The programming time is fixed, so every image built for the same card comes out byte for byte
// the same.
const QDateTime kProgrammed(QDate(2026, 12, 14), QTime(13, 5, 9));

Image programmedImage(const CardRecord& card, const QDateTime& when = kProgrammed)
{
    Image image(kConfigBlockSize);
    uint16_t crc = 0;
    // Both image sources are fixed: the clock returns when and the other source always gives 0x5A,
    // so no byte depends on the run.
    const ImageSources fixed{[when] { return when; }, [] { return uint8_t(0x5A); }};
    // A full block is 300 bytes; anything less would leave the comparisons below working on a
    // partly built image.
    EXPECT_EQ(buildDeviceImage(&card, image.data(), &crc, fixed), 300);
    return image;
}

QByteArray bytes(const Image& image)
{
    return QByteArray(reinterpret_cast<const char*>(image.data()), int(image.size()));
}

// Finds the field's offset as its address in a zeroed probe record minus the record's start from
// cardBytes, so it relies on the block having CardRecord's layout.
template <std::size_t N> void putText(Image& image, const char (CardRecord::*field)[N], const char* text)
{
    CardRecord probe{};
    const auto offset = std::size_t(reinterpret_cast<const uint8_t*>(&(probe.*field)) - cardBytes(probe));
    // The whole field is cleared before copying, so nothing of the old text follows the new one;
    // the text must fit in N bytes or it overruns into the next field.
    std::memset(image.data() + offset, 0, N);
    std::memcpy(image.data() + offset, text, std::strlen(text));
}

// Hooks in place of the installer for the life of a test.
struct Hooks {
    Hooks()
    {
        // Every dialog is counted and passed to onDialog, then reported as accepted without being
        // shown, so tests never block on a modal window.
        setRunDialogHook([this](QDialog& d) {
            ++dialogs;
            if (onDialog)
                onDialog(d);
            return int(QDialog::Accepted);
        });
        // Records what the chooser was asked and answers the preset index; the default of -1 is
        // what later tests use to stand for no choice.
        setChooseItemHook([this](const QString& label, const QStringList& items) {
            chooseLabel = label;
            chooseItems = items;
            return choose;
        });
        setSaveFileHook([this](const QString&) { return saveAs; });
    }
    ~Hooks()
    {
        // The hooks are reset to null so that later tests get the real dialogs and nothing calls a
        // lambda holding a destroyed Hooks.
        setRunDialogHook(nullptr);
        setChooseItemHook(nullptr);
        setSaveFileHook(nullptr);
    }
    int dialogs = 0;
    std::function<void(QDialog&)> onDialog;
    int choose = -1;
    QString chooseLabel;
    QStringList chooseItems;
    QString saveAs;
};

} // namespace

// ---------------------------------------------------------------------------- comparison

TEST(Compare, EveryKindOfSettingAndTheBytesLeftOutByDesign)
{
    const CardRecord card = test::fullCard(77);
    struct Case {
        const char* what;
        std::function<void(Image&)> change;
        std::vector<Difference> expected;
    };
    // Each case changes a fresh block and lists the expected differences in order: texts compare
    // only up to their terminator, numbers and list entries compare by value with an unknown entry
    // named by its code, flags show as on or off, secrets are marked, and a byte or bit of no
    // setting is shown by its offset in hex.
    const std::vector<Case> cases = {
        {"nothing", [](Image&) {}, {}},
        {"left out by design", [](Image& b) {
             // XOR with 0x41 changes every one of these offsets, yet they must yield no
             // difference, since the comparison leaves them out.
             for (int i : {0, 5, 10, 12, 14, 17, 296, 297, 298, 299})
                 b[std::size_t(i)] ^= 0x41;
         }, {}},
        {"text", [](Image& b) { putText(b, &CardRecord::serverAddress1, "10.0.0.1"); },
         {{QStringLiteral("IP Адрес (WAN1) сервера"), QStringLiteral("192.168.100.101"), QStringLiteral("10.0.0.1")}}},
        {"bytes behind a text's terminator", [](Image& b) { b[offsetof(CardRecord, apn1) + 20] = 'x'; }, {}},
        {"number", [](Image& b) { b[18] = 78; b[226] = 45; },
         {{QStringLiteral("Код УО"), QStringLiteral("77"), QStringLiteral("78")},
          {QStringLiteral("Время задержки на входной шлейф"), QStringLiteral("30"), QStringLiteral("45")}}},
        {"list entries", [](Image& b) { b[228] = 3; b[225] = 9; b[227] &= uint8_t(~ModeRedIndicGuard); },
         {{QStringLiteral("Поддержка радио-устройств"), QStringLiteral("Тип 2"), QStringLiteral("Тип 3")},
          {QStringLiteral("Режим красного индикатора"), QStringLiteral("Индикация режима охраны"),
           QStringLiteral("Индикация вызова КТС")},
          {QStringLiteral("Профиль зуммера"), QStringLiteral("Вход/Выход (пульс)"), QStringLiteral("Неизвестный код: 9")}}},
        {"flag", [](Image& b) { b[229] &= uint8_t(~SmsFire); b[227] |= ModeAllowParamsUpdate; },
         {{QStringLiteral("Пожар"), QStringLiteral("вкл."), QStringLiteral("выкл.")},
          {QStringLiteral("Разрешить удаленное управление параметрами"), QStringLiteral("выкл."), QStringLiteral("вкл.")}}},
        {"secret", [](Image& b) { putText(b, &CardRecord::pin1, "9999"); },
         {{QStringLiteral("PIN1"), QStringLiteral("1234"), QStringLiteral("9999"), true}}},
        {"bits and bytes of no setting", [](Image& b) { b[224] |= 0x10; b[11] = 5; },
         {{QStringLiteral("Байт 11"), QStringLiteral("0x00"), QStringLiteral("0x05")},
          {QStringLiteral("Байт 224"), QStringLiteral("0x00"), QStringLiteral("0x10")}}},
    };
    for (const Case& c : cases) {
        Image block = programmedImage(card);
        c.change(block);
        // compareWithCard reports differences in a fixed order, which is why they are checked
        // index by index against the list.
        const std::vector<Difference> got = compareWithCard(card, block.data());
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.expected[i].name) << c.what;
            EXPECT_EQ(got[i].cardValue, c.expected[i].cardValue) << c.what;
            EXPECT_EQ(got[i].deviceValue, c.expected[i].deviceValue) << c.what;
            EXPECT_EQ(got[i].secret, c.expected[i].secret) << c.what;
        }
    }
}

TEST(Compare, FindsTheCurrentCardAnotherCardSeveralOrNone)
{
    std::vector<CardRecord> table(6);
    auto card = [&](int slot, int code, const char* number) {
        table[std::size_t(slot)] = test::fullCard(code);
        setText(table[std::size_t(slot)].cardNumber, QString::fromUtf8(number));
    };
    card(0, 10, "A-1");
    card(1, 11, "B-2");
    card(2, 12, "B-2");
    card(3, 13, "C-3");
    card(4, 14, "D-4");
    setText(table[5].cardNumber, QStringLiteral("D-4")); // an empty slot never counts
    int selected = 0;
    // The CardSet reads the slots through the table's pointer and the selected slot through the
    // lambda, so changing selected between cases needs no new set.
    const CardSet cards{table.data(), int(table.size()), [&] { return selected; }};
    auto blockOf = [&](int slot) { return programmedImage(table[std::size_t(slot)]); };

    // Matching goes by card number rather than code: card 2's block (B-2) finds slots 1 and 2, but
    // once slot 2 is selected only it is returned, marked as selected.
    const struct {
        const char* what;
        int selected;
        int blockFrom;
        std::vector<int> slots;
        bool isSelected;
    } cases[] = {
        {"the current card", 1, 1, {1}, true},
        {"another card", 0, 3, {3}, false},
        {"several cards", 0, 2, {1, 2}, false},
        {"one of several, selected", 2, 1, {2}, true},
        {"none, only an empty slot", 0, 4, {4}, false},
    };
    for (const auto& c : cases) {
        selected = c.selected;
        const CardMatch m = findCards(blockOf(c.blockFrom).data(), cards);
        EXPECT_EQ(m.slots, c.slots) << c.what;
        EXPECT_EQ(m.selected, c.isSelected) << c.what;
    }
    Image none = blockOf(0);
    // The block's first eleven bytes are overwritten with Z-9 and zeros: no card matches, yet
    // cardNumber still reports the number read from the block.
    std::memcpy(none.data(), "Z-9\0\0\0\0\0\0\0", 11);
    EXPECT_TRUE(findCards(none.data(), cards).slots.empty());
    EXPECT_EQ(findCards(none.data(), cards).cardNumber, QStringLiteral("Z-9"));
}

TEST(Compare, WindowMasksSecretsUnlessAskedAndNamesAMatchingDevice)
{
    CardRecord card = test::fullCard(5);
    setText(card.cardNumber, QStringLiteral("000123"));
    Image block = programmedImage(card);
    TCompareForm form;
    // The block is the card's own image, so there is no difference: the summary names the card and
    // the table stays hidden.
    form.showComparison(card, block.data());
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Сравнение с карточкой"));
    auto* summary = form.findChild<QLabel*>(QStringLiteral("summaryLabel"));
    auto* table = form.findChild<QTableWidget*>(QStringLiteral("diffTable"));
    auto* show = form.findChild<QCheckBox*>(QStringLiteral("showSecretsCheck"));
    EXPECT_EQ(summary->text(), QStringLiteral("Устройство хранит настройки карточки 000123"));
    EXPECT_FALSE(table->isVisibleTo(&form));

    // The card's password 2 is secret2; the block now holds other, giving one masked difference
    // until the checkbox is ticked.
    putText(block, &CardRecord::gsmPassword2, "other");
    form.showComparison(card, block.data());
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("Пароль 2"));
    for (int c : {1, 2}) {
        EXPECT_FALSE(table->item(0, c)->text().contains(QStringLiteral("secret2")));
        EXPECT_FALSE(table->item(0, c)->text().contains(QStringLiteral("other")));
    }
    // Ticking the checkbox redraws the table at once with the plain values, card first and device
    // second.
    show->setChecked(true);
    EXPECT_EQ(table->item(0, 1)->text(), QStringLiteral("secret2"));
    EXPECT_EQ(table->item(0, 2)->text(), QStringLiteral("other"));
    test::expectAccessibleNames(&form);
}

TEST(Compare, SettingsCarryTheEditorsLabelsAndListEntries)
{
    // Names and entries written once in the table must stay those of the two windows.
    test::InTempDir dir;
    MessageScript messages;
    TForm1 form1;
    TForm2 form2;
    int count = 0;
    // Each entry of the settings table names a control in form1; its label is the checkbox text or
    // else the accessible name without a trailing colon, and any combo of that name in either
    // window must list the same entries in order.
    const BlockSetting* settings = blockSettings(&count);
    for (int i = 0; i < count; ++i) {
        const BlockSetting& s = settings[i];
        QWidget* control = form1.findChild<QWidget*>(QLatin1String(s.control));
        ASSERT_NE(control, nullptr) << s.control;
        auto* check = qobject_cast<QCheckBox*>(control);
        QString label = check ? check->text() : control->accessibleName();
        if (label.endsWith(u':'))
            label.chop(1);
        EXPECT_EQ(label, QString::fromUtf8(s.name)) << s.control;
        for (QWidget* window : {static_cast<QWidget*>(&form1), static_cast<QWidget*>(&form2)}) {
            if (auto* combo = window->findChild<QComboBox*>(QLatin1String(s.control))) {
                ASSERT_EQ(combo->count(), s.entryCount) << s.control;
                for (int e = 0; e < s.entryCount; ++e)
                    EXPECT_EQ(combo->itemText(e), QString::fromUtf8(s.entries[e])) << s.control;
            }
        }
    }
}

// ---------------------------------------------------------------------------- journal window

class JournalWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Slots 0 to 9 get codes 0 to 9 and numbers with nine zero-padded digits, so slot 7 is
        // К000000007; slots 10 to 19 stay empty records.
        for (int slot = 0; slot < 10; ++slot) {
            cards[std::size_t(slot)] = test::fullCard(slot);
            setText(cards[std::size_t(slot)].cardNumber, QStringLiteral("К%1").arg(slot, 9, 10, QLatin1Char('0')));
        }
        // The lambda reads selected each time, so a test can change the selected card without
        // rebuilding the set.
        set = {cards.data(), int(cards.size()), [this] { return selected; }};
    }
    QString path() const { return dir.file(QString::fromLatin1(kFileName)); }
    std::unique_ptr<TJournalForm> open()
    {
        // The window gets the card set, the read-data window form2 and the journal path; it is
        // shown and settled so the search index is ready before any check.
        auto form = std::make_unique<TJournalForm>(nullptr, set, &form2, path());
        form->show();
        settle(form.get());
        return form;
    }
    // Lets the search's thread finish what it was asked, and the window take its answer.
    static void settle(TJournalForm* form)
    {
        // Waits while a search is running or the index is still being built; the last
        // processEvents delivers the answer the thread has posted.
        while (form->model()->searching() || !form->model()->searchIndexBuilt())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::processEvents();
    }
    template <typename W> W* w(QWidget* form, const char* name)
    {
        // A missing widget records a failure but does not stop the test, so the caller still
        // receives a null pointer.
        W* found = form->findChild<W*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // dir is declared first, so it is built first and destroyed last, after the window and hooks
    // that may still use it.
    test::InTempDir dir;
    MessageScript messages;
    Hooks hooks;
    std::vector<CardRecord> cards = std::vector<CardRecord>(20);
    int selected = 7;
    CardSet set;
    TForm2 form2;
};

TEST_F(JournalWindow, ShowsRowsNewestFirstAndFiltersBySearchAndCard)
{
    test::writeGeneratedJournal(path(), 1200);
    // Then a plain reading that names no card: its block's header stands in for it.
    test::JournalRow plain;
    plain.entry.kind = Kind::Reading;
    plain.entry.block = bytes(programmedImage(cards[7]));
    plain.local = QDateTime(QDate(2026, 12, 15), QTime(9, 0));
    test::writeJournal(path(), {plain});
    auto form = open();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Журнал обменов"));
    JournalModel* m = form->model();
    // The 1200 generated rows plus the plain reading give 1201 rows.
    ASSERT_EQ(m->rowCount(), 1201);
    for (int c = 0; c < kColumnCount; ++c)
        EXPECT_EQ(m->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), columnTitles().at(c));
    // Newest first, the plain reading of 15 December is row 0; its code and card number come from
    // its block's header, and since the header carries no object, that cell is empty.
    EXPECT_EQ(m->cellText(0, ColDate), QStringLiteral("15.12.2026 09:00:00"));
    EXPECT_EQ(m->cellText(0, ColDeviceCode), QStringLiteral("7"));
    EXPECT_EQ(m->cellText(0, ColCardNumber), QStringLiteral("К000000007"));
    EXPECT_EQ(m->cellText(0, ColObject), QString());
    // The last generated row: 2026-01-01 08:00 plus 1199 minutes, a reading of card 199.
    const QString generated[kColumnCount] = {
        QStringLiteral("02.01.2026 03:59:00"), QStringLiteral("Чтение"), QStringLiteral("Успешно"),
        QStringLiteral("199"), QStringLiteral("К000000199"), QStringLiteral("Объект №199"),
        QStringLiteral("K7TSIM01"), QStringLiteral("56.12"), progIdText(uint16_t(1199 * 7919))};
    for (int c = 0; c < kColumnCount; ++c)
        EXPECT_EQ(m->cellText(1, c), generated[c]) << c;
    // Generated row g sits at model row 1200 − g, because the plain reading is on top and the rest
    // run newest first; g = 0 is therefore model row 1200, and g = 1193 is model row 7.
    EXPECT_EQ(m->cellText(1200, ColDate), QStringLiteral("01.01.2026 08:00:00"));
    // Row 1193 failed: a failure shows the reason the installer saw.
    EXPECT_EQ(m->cellText(1200 - 1193, ColResult), QStringLiteral("Устройство не отвечает"));

    // Search: any column, any letter case, Cyrillic included.
    QLineEdit* search = w<QLineEdit>(form.get(), "searchEdit");
    const struct { const char* typed; int rows; } searches[] = {
        {"к000000007", 4},          // card 7: rows 7, 507, 1007 and the plain reading
        {"ОБЪЕКТ №19", 33},        // cards 19 and 190..199, three rows each
        {"прежние", 300},
        {"УСТРОЙСТВО НЕ", 171},
        {"02.01.2026 03:5", 10},    // rows 1190..1199, across the date and the time
        {"56.12", 1200},            // every row but the plain reading, which names no version
        {"no such text", 0},
        {"", 1201},
    };
    // Each change of text starts a search on the model's thread; settle waits for it before the
    // row count is read.
    for (const auto& s : searches) {
        search->setText(QString::fromUtf8(s.typed));
        settle(form.get());
        EXPECT_EQ(m->rowCount(), s.rows) << s.typed;
    }
    search->setText(QStringLiteral("к000000007"));
    settle(form.get());
    for (int r = 0; r < m->rowCount(); ++r)
        EXPECT_EQ(m->cellText(r, ColCardNumber), QStringLiteral("К000000007"));

    // Only the card selected in the main window (device code 7 or card number К000000007),
    // together with the search.
    search->setText(QString());
    settle(form.get());
    QCheckBox* only = w<QCheckBox>(form.get(), "cardOnlyCheck");
    ASSERT_TRUE(only->isEnabled());
    only->setChecked(true);
    settle(form.get());
    // Four rows: rows 7, 507 and 1007 have code 7, and the plain reading counts through the card
    // its block's header names.
    EXPECT_EQ(m->rowCount(), 4);
    search->setText(QStringLiteral("ЧТЕНИЕ"));
    settle(form.get());
    EXPECT_EQ(m->rowCount(), 4); // rows 7, 507 and 1007 are readings too
    search->setText(QStringLiteral("прежние"));
    settle(form.get());
    EXPECT_EQ(m->rowCount(), 0);
    only->setChecked(false);
    settle(form.get());
    // With the card filter off, only the search remains, and all 300 rows of former settings show
    // again.
    EXPECT_EQ(m->rowCount(), 300);
    // Another card selected: its code alone or its number alone is enough.
    search->setText(QString());
    settle(form.get());
    // Card 7's number is changed in the vector the set reads, so the filter now matches code 7 or
    // the new number, without any call to the window.
    setText(cards[7].cardNumber, QStringLiteral("К000000008"));
    only->setChecked(true);
    settle(form.get());
    EXPECT_EQ(m->rowCount(), 4 + 3); // device code 7, and card К000000008 in rows 8, 508 and 1008
    EXPECT_TRUE(messages.shown().isEmpty());
}

// Rows are only ever added, so their ids run without a gap; a file with gaps (rows deleted
// by another program) is listed whole all the same, newest first.
TEST_F(JournalWindow, RowsWithGapsInTheirIdsAreAllListed)
{
    // Ten rows with ids 1 to 10; deleting three and moving id 10 above the 32-bit range leaves
    // seven rows with gaps and a large id.
    test::writeGeneratedJournal(path(), 10);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("gaps"));
        db.setDatabaseName(path());
        ASSERT_TRUE(db.open());
        QSqlQuery(QStringLiteral("DELETE FROM exchanges WHERE id IN (2, 5, 6)"), db);
        QSqlQuery(QStringLiteral("UPDATE exchanges SET id = 1000000000000 WHERE id = 10"), db);
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("gaps"));
    auto form = open();
    JournalModel* m = form->model();
    // The large id still sorts first, so ids are held as 64-bit values, and the oldest row, id 1,
    // is last at 08:00.
    ASSERT_EQ(m->rowCount(), 7);
    const qint64 ids[] = {1000000000000, 9, 8, 7, 4, 3, 1};
    for (int r = 0; r < 7; ++r)
        EXPECT_EQ(m->rowId(r), ids[r]);
    EXPECT_EQ(m->cellText(6, ColDate), QStringLiteral("01.01.2026 08:00:00"));
}

TEST_F(JournalWindow, OpensAndComparesARowsBlockWithSecretsMasked)
{
    const Image block = programmedImage(cards[7]);
    test::JournalRow programmed;
    programmed.entry.kind = Kind::Programming;
    programmed.entry.slot = 7;
    programmed.entry.deviceCode = 7;
    programmed.entry.cardNumber = getText(cards[7].cardNumber);
    programmed.entry.block = bytes(block);
    // The row's CRC is the one parsed back from the block, as a real programming run would store
    // it.
    programmed.entry.imageCrc = cardFromReadImage(block.data()).imageCrc;
    programmed.local = QDateTime(QDate(2026, 12, 15), QTime(14, 33, 18, 120));
    test::JournalRow failed;
    failed.entry.kind = Kind::Reading;
    failed.entry.result = 3;
    failed.entry.reason = QStringLiteral("Устройство не отвечает");
    // The failed reading is a minute later, so it is row 0, and a row without a block leaves both
    // buttons off.
    failed.local = programmed.local.addSecs(60);
    test::writeJournal(path(), {programmed, failed});
    // form2 is given the journal path, which it needs to name where a block came from.
    form2.setJournalPath(path());

    auto form = open();
    QPushButton* openBtn = w<QPushButton>(form.get(), "openBtn");
    QPushButton* compareBtn = w<QPushButton>(form.get(), "compareBtn");
    EXPECT_EQ(form->currentRow(), 0);
    EXPECT_FALSE(openBtn->isEnabled()); // the failed reading kept no block
    EXPECT_FALSE(compareBtn->isEnabled());
    form->selectRow(1);
    ASSERT_TRUE(openBtn->isEnabled());
    ASSERT_TRUE(compareBtn->isEnabled());

    // Opening shows the block in form2 as a dialog: the title carries the row's time and kind, the
    // PIN is masked, and the origin names the card and time found in the journal.
    hooks.onDialog = [&](QDialog& d) {
        ASSERT_EQ(&d, &form2);
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Считанные данные - 15.12.2026 14:33:18, Программирование"));
        EXPECT_EQ(w<QLineEdit>(&d, "NCardEdit")->text(), QStringLiteral("К000000007"));
        EXPECT_EQ(w<QLineEdit>(&d, "Pin1Edit")->text(), maskedSecret(QStringLiteral("1234")));
        EXPECT_EQ(w<QLabel>(&d, "originLabel")->text(), QStringLiteral("Записано с карточки К000000007, 15.12.2026 14:33:18"));
    };
    openBtn->click();
    EXPECT_EQ(hooks.dialogs, 1);

    QString summary;
    QStringList shownValues;
    hooks.onDialog = [&](QDialog& d) {
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Сравнение с карточкой"));
        summary = w<QLabel>(&d, "summaryLabel")->text();
        shownValues.clear();
        auto* t = w<QTableWidget>(&d, "diffTable");
        for (int r = 0; r < t->rowCount(); ++r)
            for (int c = 0; c < 3; ++c)
                shownValues += t->item(r, c)->text();
    };
    compareBtn->click();
    EXPECT_EQ(summary, QStringLiteral("Устройство хранит настройки карточки К000000007"));

    // The card changed since: its new PIN shows only as a masked difference.
    setText(cards[7].pin1, QStringLiteral("4444"));
    compareBtn->click();
    EXPECT_EQ(summary, QStringLiteral("Настройки устройства отличаются от карточки К000000007 (отличий: 1)"));
    // One difference gives three cells (name, card value, device value), and neither PIN appears
    // in them.
    ASSERT_EQ(shownValues.size(), 3);
    EXPECT_EQ(shownValues[0], QStringLiteral("PIN1"));
    EXPECT_FALSE(shownValues.join(u'|').contains(QStringLiteral("4444")));
    EXPECT_FALSE(shownValues.join(u'|').contains(QStringLiteral("1234")));
    EXPECT_TRUE(messages.shown().isEmpty());
    test::expectAccessibleNames(form.get());
}

TEST_F(JournalWindow, CsvHoldsTheShownRowsWithBomSeparatorAndNoSecrets)
{
    CardRecord secretCard = test::fullCard(3);
    setText(secretCard.pin1, QStringLiteral("4321"));
    setText(secretCard.gsmPassword1, QStringLiteral("topsecret"));
    std::vector<test::JournalRow> rows(3);
    // Three object names: a formula, a text with the separator, quotes and a line break, and one
    // that starts with a minus.
    const char* objects[] = {"=HYPERLINK(\"http://x\")", "Склад; ворота \"Север\"\nвход", "-1+1"};
    for (int i = 0; i < 3; ++i) {
        test::JournalRow& r = rows[std::size_t(i)];
        r.entry.kind = Kind::Programming;
        r.entry.slot = i;
        r.entry.deviceCode = 100 + i;
        r.entry.cardNumber = QStringLiteral("N%1").arg(i);
        r.entry.objectName = QString::fromUtf8(objects[i]);
        r.entry.block = bytes(programmedImage(secretCard));
        r.local = QDateTime(QDate(2026, 12, 1), QTime(10, 20, 30 + i));
    }
    test::writeJournal(path(), rows);
    auto form = open();

    hooks.saveAs = dir.file(QStringLiteral("all.csv"));
    w<QPushButton>(form.get(), "csvBtn")->click();
    const QByteArray csv = test::readFile(hooks.saveAs);
    // The file begins with the UTF-8 byte order mark, and the rows are separated by CRLF.
    ASSERT_TRUE(csv.startsWith("\xEF\xBB\xBF"));
    const QString text = QString::fromUtf8(csv.mid(3));
    // Splitting on CRLF keeps the quoted field's bare line feed inside its line, so three rows
    // give five parts with the titles and the empty tail.
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 5); // the titles, three rows (one spanning a line break inside quotes), the empty end
    EXPECT_EQ(lines[0], QStringLiteral("Дата;Операция;Результат;Код УО;№ карточки;Объект;Кабель;Версия;ID"));
    // The newest row, at 10:20:32, comes first, and its -1+1 is written with a leading apostrophe.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("01.12.2026 10:20:32;Программирование;Успешно;102;N2;'-1+1;")));
    // A field holding the separator, a quote or a line break is wrapped in quotes, and its inner
    // quotes are doubled.
    EXPECT_TRUE(lines[2].contains(QStringLiteral(";N1;\"Склад; ворота \"\"Север\"\"\nвход\";")));
    EXPECT_TRUE(lines[3].contains(QStringLiteral(";N0;\"'=HYPERLINK(\"\"http://x\"\")\";")));
    // No PIN or password from the blocks may reach the file, including the default PIN 1234 that
    // fullCard gives.
    for (const char* secret : {"4321", "topsecret", "1234"})
        EXPECT_FALSE(text.contains(QLatin1String(secret))) << secret;

    // Only the rows shown; a file that cannot be written is told.
    w<QLineEdit>(form.get(), "searchEdit")->setText(QStringLiteral("n1"));
    settle(form.get());
    hooks.saveAs = dir.file(QStringLiteral("one.csv"));
    w<QPushButton>(form.get(), "csvBtn")->click();
    // The case-insensitive search n1 leaves one row, so the file has the titles and that row: two
    // CRLFs.
    EXPECT_EQ(QString::fromUtf8(test::readFile(hooks.saveAs)).count(QStringLiteral("\r\n")), 2);
    test::writeFile(dir.file(QStringLiteral("plain")), "x");
    // The path lies under a plain file, so it cannot be created; the failure must be told once,
    // naming the file.
    hooks.saveAs = dir.file(QStringLiteral("plain/under.csv"));
    w<QPushButton>(form.get(), "csvBtn")->click();
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_TRUE(messages.shown()[0].text.startsWith(QStringLiteral("Файл не записан: ")));
}

// A spreadsheet skips blanks and quotes before it looks for a formula: so does the guard.
TEST(JournalCsv, FormulaStartsAreGuardedAlsoBehindBlanksAndQuotes)
{
    // A field whose first character, after any spaces, tabs or quotes, is =, + or - gets a leading
    // apostrophe, and so does one that starts with a carriage return; a field holding a line
    // break, carriage return or double quote is also quoted, with inner quotes doubled, while =
    // after plain text and leading spaces before letters are left alone.
    const struct { const char* field; const char* written; } cases[] = {
        {"=1+1", "'=1+1"},
        {" =1+1", "' =1+1"},
        {"\n=9+9", "\"'\n=9+9\""},
        {"\"@SUM(A1)", "\"'\"\"@SUM(A1)\""},
        {" \t'-2", "' \t'-2"},
        {"\t+7", "'\t+7"},
        {"\rx", "\"'\rx\""},
        {"Склад = 1", "Склад = 1"},
        {"  Склад", "  Склад"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(csvField(QString::fromUtf8(c.field)), QString::fromUtf8(c.written)) << c.field;
}

TEST_F(JournalWindow, AStoppedExportLeavesNoFile)
{
    test::writeGeneratedJournal(path(), 9000);
    JournalModel model;
    ASSERT_TRUE(model.open(path(), nullptr));
    const QString csv = dir.file(QStringLiteral("stopped.csv"));
    QString error = QStringLiteral("unchanged");
    std::vector<qsizetype> told;
    // Progress is reported every 4096 rows, with the total of 9000; the callback returns true at
    // the first call and false at the second, which stops the export at 8192.
    EXPECT_FALSE(model.exportCsv(csv, &error, [&](qsizetype done, qsizetype total) {
        told.push_back(done);
        EXPECT_EQ(total, 9000);
        return told.size() < 2;
    }));
    // A stopped export clears the error it was given rather than leaving it as it was.
    EXPECT_EQ(error, QString()); // stopped, not failed: nothing to tell
    EXPECT_EQ(told, (std::vector<qsizetype>{4096, 8192}));
    EXPECT_FALSE(QFile::exists(csv));
    // No file starting with the export's name is left behind, so nothing written on the way to the
    // full file is kept.
    EXPECT_TRUE(QDir(dir.path()).entryList({QStringLiteral("stopped.csv*")}).isEmpty());
}

TEST_F(JournalWindow, MissingJournalIsEmptyAndUnreadableOneIsTold)
{
    auto empty = open();
    EXPECT_EQ(empty->model()->rowCount(), 0);
    EXPECT_TRUE(messages.shown().isEmpty());
    // Opening a missing journal shows no rows and no message, and does not create the file.
    EXPECT_FALSE(QFile::exists(path())); // reading never creates it

    // A folder in place of the journal, then 4096 bytes that are not a database: each must open to
    // an empty list with exactly one message.
    for (const auto& make : std::vector<std::function<void()>>{
             [&] { QDir().mkdir(path()); },
             [&] { test::writeFile(path(), QByteArray(4096, 'x')); }}) {
        // Whatever the previous case made is removed, whether a folder or a file.
        QDir(path()).removeRecursively();
        QFile::remove(path());
        make();
        messages.clear();
        auto form = open();
        EXPECT_EQ(form->model()->rowCount(), 0);
        ASSERT_EQ(messages.shown().size(), 1);
        EXPECT_TRUE(messages.shown()[0].text.startsWith(QStringLiteral("Журнал обменов не открыт: ")));
        // A search on a journal that did not open still settles and gives no rows.
        w<QLineEdit>(form.get(), "searchEdit")->setText(QStringLiteral("x"));
        settle(form.get());
        EXPECT_EQ(form->model()->rowCount(), 0);
    }
}

TEST_F(JournalWindow, ReadDataWindowNamesTheOriginAndComparesWithTheRightCard)
{
    const Image written = programmedImage(cards[3]);
    Image sameCrcOtherBytes = written;
    // A single bit is flipped at offset 40, so this block no longer matches the stored one byte
    // for byte.
    sameCrcOtherBytes[40] ^= 1;
    Image crcOnly = programmedImage(cards[4]);
    std::vector<test::JournalRow> rows(2);
    rows[0].entry.kind = Kind::Programming;
    rows[0].entry.cardNumber = getText(cards[3].cardNumber);
    rows[0].entry.slot = 3;
    rows[0].entry.imageCrc = cardFromReadImage(written.data()).imageCrc;
    rows[0].entry.block = bytes(written);
    rows[0].local = QDateTime(QDate(2026, 12, 1), QTime(10, 20, 30));
    rows[1].entry.kind = Kind::Programming;
    rows[1].entry.cardNumber = getText(cards[4].cardNumber);
    rows[1].entry.slot = 4;
    // This row keeps only the CRC, so the block can match it by CRC alone; for this row, the
    // expected line gives the date only.
    rows[1].entry.imageCrc = cardFromReadImage(crcOnly.data()).imageCrc; // no block kept
    rows[1].local = QDateTime(QDate(2026, 12, 2), QTime(0, 0));
    form2.setJournalPath(path());
    QLabel* origin = w<QLabel>(&form2, "originLabel");

    form2.showReadImage(written.data(), QString());
    // The journal file does not exist yet, so the lookup finds nothing and says so.
    EXPECT_EQ(origin->text(), QStringLiteral("Нет в журнале этого компьютера")); // no journal yet
    test::writeJournal(path(), rows);
    const struct { const Image* block; const char* line; } cases[] = {
        {&written, "Записано с карточки К000000003, 01.12.2026 10:20:30"},
        {&sameCrcOtherBytes, "Нет в журнале этого компьютера"},
        {&crcOnly, "Записано с карточки К000000004, 02.12.2026"},
    };
    for (const auto& c : cases) {
        form2.showReadImage(c.block->data(), QString());
        EXPECT_EQ(origin->text(), QString::fromUtf8(c.line));
        EXPECT_EQ(form2.windowTitle(), QStringLiteral("Считанные данные"));
    }

    // Several cards share the number: the installer chooses; none has it: the installer is told.
    setText(cards[8].cardNumber, getText(cards[3].cardNumber));
    selected = 0;
    form2.setCards(set);
    form2.showReadImage(written.data(), QString());
    QString summary;
    hooks.onDialog = [&](QDialog& d) { summary = w<QLabel>(&d, "summaryLabel")->text(); };
    // Index 1 is slot 8; the list shows records numbered from 1, so it reads Запись 9.
    hooks.choose = 1;
    w<QPushButton>(&form2, "compareBtn")->click();
    EXPECT_EQ(hooks.chooseItems.size(), 2);
    EXPECT_EQ(hooks.chooseItems[1], QStringLiteral("Запись 9: код УО 8, Магазин «Продукты» на углу улиц Ленина и Мира, павильон 8"));
    // The chosen card differs in its code and its SMS object name.
    EXPECT_EQ(summary, QStringLiteral("Настройки устройства отличаются от карточки К000000003 (отличий: 2)"));
    // An answer of -1 from the chooser means no choice: no comparison dialog opens and summary
    // stays empty.
    hooks.choose = -1;
    summary.clear();
    w<QPushButton>(&form2, "compareBtn")->click();
    EXPECT_TRUE(summary.isEmpty());

    Image unknown = written;
    // With Z-9 as its number, the block matches no card, and the compare button tells the
    // installer so.
    std::memcpy(unknown.data(), "Z-9\0\0\0\0\0\0\0", 11);
    form2.showReadImage(unknown.data(), QString());
    w<QPushButton>(&form2, "compareBtn")->click();
    ASSERT_EQ(messages.shown().size(), 1);
    EXPECT_EQ(messages.shown()[0].text, QStringLiteral("Карточка с номером Z-9 не найдена"));

    QDir().mkdir(dir.file(QStringLiteral("folder")));
    // A folder given as the journal path cannot be read, and the origin line reports that instead
    // of claiming the block is not in the journal.
    form2.setJournalPath(dir.file(QStringLiteral("folder")));
    form2.showReadImage(written.data(), QString());
    EXPECT_TRUE(origin->text().startsWith(QStringLiteral("Журнал обменов не прочитан: ")));
}
