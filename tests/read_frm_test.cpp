// The read-data window and the decoding of a configuration block read back from a device.
#include "link/device_image.h"
#include "main/text1251.h"
#include "read_frm/read_frm.h"
#include "read_frm/read_image.h"
#include "tests/support/test_support.h"
#include "tests/support/window_checks.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace k7t;

namespace {

using Image = std::vector<uint8_t>;

// The image a device returns after it was programmed with card at the given moment.
Image programmedImage(const CardRecord& card, const QDateTime& when, uint16_t* crc = nullptr)
{
    // The image is exactly one configuration block; both image sources are fixed lambdas, so the
    // same card and moment always yield the same bytes and the same checksum.
    Image image(kConfigBlockSize);
    uint16_t c = 0;
    const ImageSources fixed{[when] { return when; }, [] { return uint8_t(0x5A); }};
    // The builder must report 300 bytes written, which reaches the checksum that HeaderTexts reads
    // at offsets 298 and 299.
    EXPECT_EQ(buildDeviceImage(&card, image.data(), &c, fixed), 300);
    // The checksum out-parameter is optional; with a null pointer the value the builder computed
    // is dropped.
    if (crc)
        *crc = c;
    return image;
}

// Every text of the block at its longest, in Cyrillic.
CardRecord cyrillicCard()
{
    // Device code 31999 is what FullCyrillicImageShowsEveryField expects to read back in CodeUoo.
    CardRecord c = test::fullCard(31999);
    const QString abc = QStringLiteral("АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдеёжзийклмнопрстуфхцчшщъыьэюя");
    // Each field gets its width minus one letters, so a 25-byte field holds 24 letters and an
    // 11-byte one holds 10, the lengths later checked for APN1Edit and NCardEdit.
    auto fill = [&](char* field, std::size_t width) { writeTextField(field, width, abc.left(int(width) - 1)); };
// The macro passes each field together with its own sizeof, so the width always matches the field
// named; it is undefined right after its last use.
#define FILL(f) fill(c.f, sizeof c.f)
    FILL(pin1); FILL(pin2); FILL(serverAddress1); FILL(serverAddress2); FILL(serverPort1); FILL(serverPort2);
    FILL(apn1); FILL(apn2); FILL(gsmLogin1); FILL(gsmLogin2); FILL(gsmPassword1); FILL(gsmPassword2);
    FILL(smsNumber1); FILL(smsNumber2); FILL(smsObjectName); FILL(cardNumber);
#undef FILL
    return c;
}

// A fresh TForm2 is built for every test; the helpers find its children by object name.
class ReadFrmTest : public ::testing::Test {
protected:
    // A missing child fails the test without stopping it and yields null; the helpers below
    // dereference the result, so the EXPECT message naming the widget is the first thing to look
    // at.
    template <typename W> W* w(const char* name)
    {
        W* found = form.findChild<W*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString text(const char* name) { return w<QLineEdit>(name)->text(); }
    bool checked(const char* name) { return w<QCheckBox>(name)->isChecked(); }
    int entry(const char* name) { return w<QComboBox>(name)->currentIndex(); }

    TForm2 form;
};

// Every text edit of the window; WindowIsReadOnlyAndNamed checks each is disabled and read-only.
const char* const kTextEdits[] = {
    "versionEdit", "CodeUoo", "NCardEdit", "timePassEdit", "Pin1Edit", "Pin2Edit", "Ip1GsmEdit", "Ip2GsmEdit",
    "Port1GsmEdit", "Port2GsmEdit", "APN1Edit", "APN2Edit", "LoginGsm1Edit", "LoginGsm2Edit", "PassGsm1Edit",
    "PassGsm2Edit", "ProgID1", "smsNumber1Edit", "smsNumber2Edit", "smsObjNameEdit"};
// Check boxes fed by the flag bytes at offsets 227 and 229; showSecretsCheck is left out, since
// the secrets test clicks it and needs it usable.
const char* const kChecks[] = {
    "batCheck", "powerCtrlOffCheck", "allowUpdateCheck", "allowParamsUpdate", "sendSMS1Check", "sendSMS2Check",
    "smsGuardModeCheck", "smsFireCheck", "smsKtcCheck", "smsAlarmCheck", "saveSMSCheck"};
// The selectors; a null image must leave each of them at index 0.
const char* const kCombos[] = {"redIndicCombo", "Cord1", "radioCombo", "RelayComboBox1"};

} // namespace

// Header bytes are laid out by hand: six stamp bytes at offset 12, the device code at 18, and the
// checksum low byte at 298 and high byte at 299.
TEST(ReadImage, HeaderTexts)
{
    struct Case { uint8_t stamp[6]; const char* time; uint16_t crc; const char* id; uint32_t code; const char* codeText; };
    // Stamp bytes print in order as day.month.year hour:minute:second without padding, so
    // {14,12,26,13,5,9} reads "14.12.26 13:5:9"; the checksum prints as four upper-case hex
    // digits.
    const Case cases[] = {
        {{14, 12, 26, 13, 5, 9}, "14.12.26 13:5:9", 0x0A3F, "0A3F", 31999, "31999"},
        {{1, 1, 0, 0, 0, 0}, "1.1.0 0:0:0", 0, "0000", 0, "0"},
        {{255, 255, 255, 255, 255, 255}, "255.255.255 255:255:255", 0xFFFF, "FFFF", 0xFFFFFFFFu, "4294967295"},
    };
    for (const auto& tc : cases) {
        Image image(kConfigBlockSize, 0);
        std::memcpy(image.data() + 12, tc.stamp, 6);
        image[298] = uint8_t(tc.crc);
        image[299] = uint8_t(tc.crc >> 8);
        // The code is copied in host byte order; the row 0xFFFFFFFF must read back as 4294967295,
        // with no sign.
        std::memcpy(image.data() + 18, &tc.code, 4);
        const CardRecord b = cardFromReadImage(image.data());
        EXPECT_EQ(readImageTimeText(b), QLatin1String(tc.time));
        EXPECT_EQ(progIdText(b.imageCrc), QLatin1String(tc.id));
        EXPECT_EQ(readImageDeviceCode(b), QLatin1String(tc.codeText));
    }
}

TEST(ReadImage, CardNumberAndCopyBounds)
{
    // Card number reads all 11 bytes when no terminator is met, giving eleven "Я" letters.
    Image image(kConfigBlockSize, 0xDF); // "Я" everywhere, no terminator anywhere
    const CardRecord b = cardFromReadImage(image.data());
    EXPECT_EQ(readImageCardNumber(b), QString(11, QChar(0x042F)));
    // Nothing beyond the block is taken from the image.
    for (std::size_t i = kConfigBlockSize; i < kCardRecordSize; ++i)
        ASSERT_EQ(cardBytes(b)[i], 0) << i;

    // With no image the record is all zero and the card number empty.
    const CardRecord none = cardFromReadImage(nullptr);
    EXPECT_TRUE(std::all_of(cardBytes(none), cardBytes(none) + kCardRecordSize, [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(readImageCardNumber(none), QString());
}

TEST_F(ReadFrmTest, DeviceProgrammedAtKnownMomentShowsHeader)
{
    CardRecord card = test::fullCard(77);
    setText(card.cardNumber, QStringLiteral("000123"));
    // 0x35 has bits 0x01, 0x04, 0x10 and 0x20 set; 0x02 is clear, so powerCtrlOffCheck stays off.
    card.modeFlags = 0x35;
    // Low nibble 4 picks entry 4; the high nibble 1 is dropped.
    card.loop1Type = 0x14;
    uint16_t crc = 0;
    // 14 December 2026 at 13:05:09 is expected to show as "14.12.26 13:5:9", the year in two
    // digits.
    const Image image = programmedImage(card, QDateTime(QDate(2026, 12, 14), QTime(13, 5, 9)), &crc);

    form.showReadImage(image.data(), QStringLiteral("2.10.0"));

    EXPECT_EQ(text("NCardEdit"), QStringLiteral("000123"));
    EXPECT_EQ(w<QLabel>("Label17")->text(), QStringLiteral("14.12.26 13:5:9"));
    // ProgID1 shows the checksum zero-padded to four upper-case hex digits, matching progIdText.
    EXPECT_EQ(text("ProgID1"), QStringLiteral("%1").arg(crc, 4, 16, QLatin1Char('0')).toUpper());
    EXPECT_EQ(text("CodeUoo"), QStringLiteral("77"));
    EXPECT_EQ(text("versionEdit"), QStringLiteral("2.10.0"));
    // modeFlags 0x35: battery, update and remote parameters on, red indicator shows the guard mode.
    EXPECT_TRUE(checked("batCheck"));
    EXPECT_FALSE(checked("powerCtrlOffCheck"));
    EXPECT_TRUE(checked("allowUpdateCheck"));
    EXPECT_TRUE(checked("allowParamsUpdate"));
    EXPECT_EQ(w<QComboBox>("redIndicCombo")->currentText(), QStringLiteral("Индикация режима охраны"));
    // Only the low four bits of the loop type count.
    EXPECT_EQ(w<QComboBox>("Cord1")->currentText(), QStringLiteral("Входной охранный шлейф"));

    // Assistive technology hears the values themselves; the inputs keep the names of their labels.
    EXPECT_EQ(test::accessibleName(w<QLabel>("Label17")), QStringLiteral("14.12.26 13:5:9"));
    // The label's accessible name is its value, while its description carries the caption.
    EXPECT_EQ(test::accessibleDescription(w<QLabel>("Label17")), QStringLiteral("Время программирования"));
    EXPECT_EQ(test::accessibleName(w<QLineEdit>("CodeUoo")), QStringLiteral("Код УО в базе ПЦН"));
    QAccessibleInterface* code = QAccessible::queryAccessibleInterface(w<QLineEdit>("CodeUoo"));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->text(QAccessible::Value), QStringLiteral("77"));
    // Runs on the filled form, so every named widget keeps a name after a reading; the fit check
    // needs the window shown to have real sizes.
    test::expectAccessibleNames(&form);
    form.show();
    test::expectTextsFit(&form);
}

TEST_F(ReadFrmTest, VersionText)
{
    const Image image(kConfigBlockSize, 0);
    const struct { QString given, shown; } cases[] = {
        {QStringLiteral("Н/Д"), QStringLiteral("Н/Д")},
        {QStringLiteral("2.10.0"), QStringLiteral("2.10.0")},
        {QString(), QStringLiteral("Н/Д")},
    };
    // Before any reading the version shows "Н/Д" and the time label "- - -"; an empty version
    // given later also shows "Н/Д".
    EXPECT_EQ(text("versionEdit"), QStringLiteral("Н/Д")); // before the first reading
    EXPECT_EQ(w<QLabel>("Label17")->text(), QStringLiteral("- - -"));
    for (const auto& tc : cases) {
        form.showReadImage(image.data(), tc.given);
        EXPECT_EQ(text("versionEdit"), tc.shown);
    }
}

TEST_F(ReadFrmTest, FullCyrillicImageShowsEveryField)
{
    const CardRecord card = cyrillicCard();
    const Image image = programmedImage(card, QDateTime(QDate(2031, 2, 3), QTime(4, 5, 6)));
    form.showReadImage(image.data(), QStringLiteral("Н/Д"));

    const struct { const char* edit; QString expected; } texts[] = {
        {"NCardEdit", getText(card.cardNumber)}, {"CodeUoo", QStringLiteral("31999")},
        {"Pin1Edit", getText(card.pin1)}, {"Pin2Edit", getText(card.pin2)},
        {"Ip1GsmEdit", getText(card.serverAddress1)}, {"Ip2GsmEdit", getText(card.serverAddress2)},
        {"Port1GsmEdit", getText(card.serverPort1)}, {"Port2GsmEdit", getText(card.serverPort2)},
        {"APN1Edit", getText(card.apn1)}, {"APN2Edit", getText(card.apn2)},
        {"LoginGsm1Edit", getText(card.gsmLogin1)}, {"LoginGsm2Edit", getText(card.gsmLogin2)},
        {"PassGsm1Edit", getText(card.gsmPassword1)}, {"PassGsm2Edit", getText(card.gsmPassword2)},
        {"smsNumber1Edit", getText(card.smsNumber1)}, {"smsNumber2Edit", getText(card.smsNumber2)},
        {"smsObjNameEdit", getText(card.smsObjectName)}, {"timePassEdit", QStringLiteral("30")},
    };
    // Secrets show masked until this box is checked, so it is set before the texts are compared.
    w<QCheckBox>("showSecretsCheck")->setChecked(true); // the secrets too, unmasked
    for (const auto& tc : texts) {
        EXPECT_EQ(text(tc.edit), tc.expected) << tc.edit;
        EXPECT_FALSE(tc.expected.isEmpty()) << tc.edit;
    }
    EXPECT_EQ(text("APN1Edit").size(), 24);
    // After a long value is set the cursor stays at 0, so the start of the text is what shows.
    EXPECT_EQ(w<QLineEdit>("APN1Edit")->cursorPosition(), 0); // a long value shows from its beginning
    EXPECT_EQ(text("NCardEdit").size(), 10);
    // 3 February 2031 at 04:05:06 gives "3.2.31 4:5:6": no leading zeros, two-digit year.
    EXPECT_EQ(w<QLabel>("Label17")->text(), QStringLiteral("3.2.31 4:5:6"));

    // fullCard: modeFlags bits 0, 2, 4; smsFlags bits 0, 3, 7; loop 4, buzzer 2, radio 2.
    const struct { const char* box; bool on; } checks[] = {
        {"batCheck", true}, {"powerCtrlOffCheck", false}, {"allowUpdateCheck", true}, {"allowParamsUpdate", false},
        {"sendSMS1Check", true}, {"sendSMS2Check", false}, {"smsGuardModeCheck", false}, {"smsFireCheck", true},
        {"smsKtcCheck", false}, {"smsAlarmCheck", false}, {"saveSMSCheck", true},
    };
    for (const auto& tc : checks)
        EXPECT_EQ(checked(tc.box), tc.on) << tc.box;
    EXPECT_EQ(entry("redIndicCombo"), 1);
    EXPECT_EQ(entry("Cord1"), 4);
    EXPECT_EQ(entry("RelayComboBox1"), 2);
    EXPECT_EQ(entry("radioCombo"), 2);
}

// One bit is set at a time and every other box must stay off, so a bit routed to the wrong box
// fails both for the box that lit and for the box that stayed dark.
TEST_F(ReadFrmTest, SmsAndModeBitsEachReachTheirOwnBox)
{
    const struct { int offset; uint8_t bit; const char* box; } bits[] = {
        {227, 0x01, "batCheck"}, {227, 0x02, "powerCtrlOffCheck"}, {227, 0x10, "allowUpdateCheck"},
        {227, 0x20, "allowParamsUpdate"}, {229, 0x01, "sendSMS1Check"}, {229, 0x02, "sendSMS2Check"},
        {229, 0x04, "smsGuardModeCheck"}, {229, 0x08, "smsFireCheck"}, {229, 0x10, "smsKtcCheck"},
        {229, 0x20, "smsAlarmCheck"}, {229, 0x80, "saveSMSCheck"},
    };
    for (const auto& tc : bits) {
        Image image(kConfigBlockSize, 0);
        image[tc.offset] = tc.bit;
        form.showReadImage(image.data(), QString());
        for (const char* box : kChecks)
            EXPECT_EQ(checked(box), std::strcmp(box, tc.box) == 0) << tc.box << " -> " << box;
    }
}

TEST_F(ReadFrmTest, UnknownSelectorCodesShowNoSelectionAndTheCode)
{
    // Loop type at 224 counts only its low nibble: 0xF3 gives 3, while 0x05 and 0xFF (15) fall
    // beyond the list; relay code 3 and radio code 4 are also past their lists.
    const struct { int offset; uint8_t code; const char* combo; int expected; } cases[] = {
        {224, 0x05, "Cord1", -1}, {224, 0xFF, "Cord1", -1}, {224, 0xF3, "Cord1", 3},
        {225, 3, "RelayComboBox1", -1}, {225, 2, "RelayComboBox1", 2},
        {228, 4, "radioCombo", -1}, {228, 255, "radioCombo", -1}, {228, 3, "radioCombo", 3},
    };
    for (const auto& tc : cases) {
        Image image(kConfigBlockSize, 0);
        image[tc.offset] = tc.code;
        form.showReadImage(image.data(), QString());
        auto* combo = w<QComboBox>(tc.combo);
        EXPECT_EQ(combo->currentIndex(), tc.expected) << tc.combo << " " << int(tc.code);
        // The placeholder shows the masked code, so 0xFF at offset 224 appears as "Неизвестный
        // код: 15".
        const unsigned shownCode = tc.offset == 224 ? (tc.code & 0x0F) : tc.code;
        EXPECT_EQ(combo->placeholderText(),
                  tc.expected < 0 ? QStringLiteral("Неизвестный код: %1").arg(shownCode) : QString());
    }
}

TEST_F(ReadFrmTest, ForeignBytesShowWithoutCrash)
{
    // 0x98 decodes to U+FFFD here, while 0xFF decodes through cp1251; neither byte anywhere is a
    // terminator.
    const uint8_t fills[] = {0x98, 0xFF};
    for (uint8_t fill : fills) {
        const Image image(kConfigBlockSize, fill);
        form.showReadImage(image.data(), QStringLiteral("Н/Д"));
        // No terminator anywhere: each text runs to its field's width.
        const QChar ch = fill == 0x98 ? QChar(0xFFFD) : fromCp1251(reinterpret_cast<const char*>(&fill), 1).at(0);
        // Field widths show through: 11 characters for the card number and the object name, 25 for
        // the server address.
        EXPECT_EQ(text("NCardEdit"), QString(11, ch));
        EXPECT_EQ(text("Pin1Edit"), QStringLiteral("••••••")); // masked: its length untold
        EXPECT_EQ(text("Ip1GsmEdit"), QString(25, ch));
        EXPECT_EQ(text("smsObjNameEdit"), QString(11, ch));
        // The time field prints the raw byte in decimal, e.g. 255 for 0xFF.
        EXPECT_EQ(text("timePassEdit"), QString::number(fill));
        // Every selector code is beyond its list (loop type 8 or 15).
        for (const char* c : {"Cord1", "radioCombo", "RelayComboBox1"})
            EXPECT_EQ(entry(c), -1) << c;
        // Only 0xFF sets every flag bit, so only then must every check box be on.
        if (fill == 0xFF) {
            for (const char* box : kChecks)
                EXPECT_TRUE(checked(box)) << box;
        }
    }
    // A missing image shows as an all-zero block.
    form.showReadImage(nullptr, QString());
    // A null image reads as zeros: empty texts, checksum "0000", time "0.0.0 0:0:0".
    EXPECT_EQ(text("NCardEdit"), QString());
    EXPECT_EQ(text("ProgID1"), QStringLiteral("0000"));
    EXPECT_EQ(w<QLabel>("Label17")->text(), QStringLiteral("0.0.0 0:0:0"));
    for (const char* c : kCombos)
        EXPECT_EQ(entry(c), 0) << c;
}

TEST_F(ReadFrmTest, WindowIsReadOnlyAndNamed)
{
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Считанные данные"));
    // Equal minimum and maximum sizes keep the window at one fixed size; it also has no close
    // button, so Button1 is the way out.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_GE(form.width(), 786);
    EXPECT_GE(form.height(), 408);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowCloseButtonHint);

    for (const char* name : kTextEdits) {
        EXPECT_FALSE(w<QLineEdit>(name)->isEnabled()) << name;
        EXPECT_TRUE(w<QLineEdit>(name)->isReadOnly()) << name;
    }
    for (const char* name : kChecks)
        EXPECT_FALSE(w<QCheckBox>(name)->isEnabled()) << name;
    for (const char* name : kCombos)
        EXPECT_FALSE(w<QComboBox>(name)->isEnabled()) << name;
    // The output group itself stays enabled; its only page is disabled.
    EXPECT_TRUE(w<QGroupBox>("GroupBox7")->isEnabled());
    auto* pages = w<QTabWidget>("PageControl1");
    EXPECT_EQ(pages->count(), 1);
    EXPECT_EQ(pages->tabText(0), QStringLiteral("Зуммер"));
    EXPECT_FALSE(w<QWidget>("TabSheet1")->isEnabled());
    // Close is the one control left enabled beside the secrets box.
    EXPECT_TRUE(w<QPushButton>("Button1")->isEnabled());
    EXPECT_EQ(w<QPushButton>("Button1")->text(), QStringLiteral("Закрыть"));

    test::expectAccessibleNames(&form);
}

// A mask of the secret's own length would tell it: a 4-digit PIN code and a 15-letter password
// show the same fixed text until the installer asks, and again at every reading.
TEST_F(ReadFrmTest, SecretsStartMaskedWithOneTextOnEveryReading)
{
    // A 15-letter password and the shorter PIN must show the same six-bullet mask; an empty secret
    // shows empty, not masked.
    CardRecord card = test::fullCard(5);
    setText(card.gsmPassword1, QStringLiteral("длинныйпароль15"));
    setText(card.gsmPassword2, QString());
    const Image image = programmedImage(card, QDateTime::currentDateTime());
    const struct { const char* edit; QString value; } secrets[] = {
        {"Pin1Edit", getText(card.pin1)}, {"Pin2Edit", getText(card.pin2)},
        {"PassGsm1Edit", QStringLiteral("длинныйпароль15")}, {"PassGsm2Edit", QString()},
    };
    auto* show = w<QCheckBox>("showSecretsCheck");
    // Two readings check that each reading resets the secrets box to unchecked, even after it was
    // clicked.
    for (int reading = 0; reading < 2; ++reading) {
        form.showReadImage(image.data(), QString());
        EXPECT_FALSE(show->isChecked());
        for (const auto& s : secrets) {
            EXPECT_EQ(text(s.edit), s.value.isEmpty() ? QString() : QStringLiteral("••••••")) << s.edit;
            // The mask is the text itself with echo mode left Normal, so the bullets tell nothing
            // about the length.
            EXPECT_EQ(w<QLineEdit>(s.edit)->echoMode(), QLineEdit::Normal) << s.edit;
        }
        // Logins are never masked.
        EXPECT_EQ(text("LoginGsm1Edit"), getText(card.gsmLogin1));
        show->click();
        for (const auto& s : secrets)
            EXPECT_EQ(text(s.edit), s.value) << s.edit;
    }
    test::expectAccessibleNames(&form);
}

TEST_F(ReadFrmTest, CloseReturnsToCallerWithOk)
{
    int finished = -1;
    QObject::connect(&form, &QDialog::finished, [&](int r) { finished = r; });
    form.showReadImage(nullptr, QString());
    // open() shows the dialog modally without blocking, so the test can click Close right away.
    form.open();
    ASSERT_TRUE(form.isVisible());
    EXPECT_TRUE(form.isModal());
    w<QPushButton>("Button1")->click();
    EXPECT_FALSE(form.isVisible());
    // Close must accept the dialog, so finished carries Accepted to the caller.
    EXPECT_EQ(finished, QDialog::Accepted);
}
