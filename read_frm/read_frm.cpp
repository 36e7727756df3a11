#include "read_frm/read_frm.h"

#include "company/company.h"
#include "company/server_journal_model.h"
#include "journal/compare_form.h"
#include "journal/journal.h"
#include "journal/journal_model.h"
#include "main/card_record.h"
#include "main/text1251.h"
#include "main/validators.h"
#include "read_frm/read_image.h"
#include "ui_read_frm.h"

#include <QGuiApplication>
#include <QScreen>
#include <cstring>

namespace k7t {
namespace {

// The window's designed client size; it only grows where its texts need more room.
constexpr int kDesignWidth = 786;
constexpr int kDesignHeight = 408;

// Selects the entry a selector code stands for. A code the list does not know leaves the
// selector without a selection and says which code the device holds.
void showSelector(QComboBox* combo, unsigned code)
{
    const int entry = selectorEntry(code, combo->count());
    combo->setCurrentIndex(entry);
    combo->setPlaceholderText(entry < 0 ? unknownEntryText(code) : QString());
}

} // namespace

TForm2::TForm2(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::TForm2)
    , m_journalPath(QString::fromLatin1(journal::kFileName))
{
    ui->setupUi(this);
    // Fixed border with a title but no title-bar buttons; the layout may only grow it.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // The groups are disabled so nothing can be changed, but their values must stay legible:
    // disabled texts keep the colours of enabled ones.
    QPalette pal = palette();
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        pal.setColor(QPalette::Disabled, role, pal.color(QPalette::Active, role));
    setPalette(pal);
    ensurePolished();
    // Room for the usual time stamps, so the window keeps its size from one reading to the next.
    ui->Label17->setMinimumWidth(ui->Label17->fontMetrics().horizontalAdvance(QStringLiteral("28.12.26 23:59:59")));
    fitToContents();
    ui->PageControl1->setCurrentWidget(ui->TabSheet1);
    ui->Button1->setFocus();

    connect(ui->Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
    connect(ui->showSecretsCheck, &QCheckBox::toggled, this, &TForm2::showSecretsCheckClick);
    connect(ui->compareBtn, &QPushButton::clicked, this, &TForm2::compareBtnClick);
}

TForm2::~TForm2()
{
    delete ui;
}

void TForm2::showReadImage(const uint8_t* image, const QString& version)
{
    setWindowTitle(QStringLiteral("Считанные данные"));
    const CardRecord b = cardFromReadImage(image);
    std::memcpy(m_block, cardBytes(b), sizeof m_block);
    fillFromImage(m_block);
    // Where these settings came from, as far as this computer's journal knows.
    ui->originLabel->setText(journal::originLine(m_journalPath, m_block));
    // ... and, while connected, as far as the company's journal knows: every laptop's programmings.
    m_originTicket = 0;
    if (m_company && m_company->started()) {
        m_originTicket = company::newTicket();
        company::JournalQuery query;
        query.imageCrc = b.imageCrc.value();
        query.limit = 1000;
        m_company->requestJournalPage(m_originTicket, query);
    }
    ui->versionEdit->setText(version.isEmpty() ? QStringLiteral("Н/Д") : version);
    ui->showSecretsCheck->setChecked(false);
    showSecretsCheckClick();
}

void TForm2::fillFromImage(const uint8_t* image)
{
    const CardRecord b = cardFromReadImage(image);

    showFromStart(ui->NCardEdit, readImageCardNumber(b));
    ui->Label17->setText(readImageTimeText(b));
    showFromStart(ui->ProgID1, progIdText(b.imageCrc));

    // The settings, as the card editor binds them; the window has no update settings.
    int count = 0;
    const BlockSetting* settings = blockSettings(&count);
    for (int i = 0; i < count; ++i) {
        const BlockSetting& s = settings[i];
        QWidget* control = findChild<QWidget*>(QLatin1String(s.control));
        if (auto* edit = qobject_cast<QLineEdit*>(control)) {
            // A secret is shown by showSecretsCheckClick, masked or not.
            if (s.kind == SettingKind::Secret)
                m_secrets.insert(edit, settingText(s, b));
            else
                showFromStart(edit, settingText(s, b));
        }
        else if (auto* check = qobject_cast<QCheckBox*>(control))
            check->setChecked(settingCode(s, b) != 0);
        else if (auto* combo = qobject_cast<QComboBox*>(control))
            showSelector(combo, settingCode(s, b));
    }
}

void TForm2::showJournalBlock(const uint8_t* block, const QString& version, const QString& date,
                              const QString& operation)
{
    showReadImage(block, version);
    setWindowTitle(QStringLiteral("Считанные данные - %1, %2").arg(date, operation));
}

void TForm2::setCompanyStore(company::CompanyStore* store)
{
    if (m_company == store)
        return;
    if (m_company)
        disconnect(m_company, nullptr, this, nullptr);
    m_company = store;
    m_originTicket = 0;
    if (!store)
        return;
    connect(store, &company::CompanyStore::journalPageReady, this,
            [this](quint64 ticket, const company::JournalPage& page) {
                if (!ticket || ticket != m_originTicket)
                    return;
                m_originTicket = 0;
                const QString line = company::companyOriginLine(page, m_block);
                if (!line.isEmpty())
                    ui->originLabel->setText(line);
            });
}

void TForm2::compareBtnClick()
{
    journal::compareBlockWithCard(this, m_block, m_cards);
}

void TForm2::Button1Click()
{
    accept();
}

void TForm2::showSecretsCheckClick()
{
    // Masked with one fixed text, as the comparison does: an echo of the secret's own
    // characters would tell its length.
    const bool show = ui->showSecretsCheck->isChecked();
    for (auto it = m_secrets.cbegin(); it != m_secrets.cend(); ++it) {
        it.key()->setEchoMode(QLineEdit::Normal);
        showFromStart(it.key(), show ? it.value() : journal::maskedSecret(it.value()));
    }
}

void TForm2::fitToContents()
{
    setFixedSize(sizeHint().expandedTo(QSize(kDesignWidth, kDesignHeight)));
}

void TForm2::showEvent(QShowEvent* event)
{
    fitToContents();
    QDialog::showEvent(event);
    if (const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen())
        move(s->availableGeometry().center() - rect().center());
}

} // namespace k7t
