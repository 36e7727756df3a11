/*
 * Shows the differences between a card and a device block in a dialog, and picks the card to
 * compare with. compareBlockWithCard finds the matching cards and asks which one to use when
 * several match. It then fills a TCompareForm and runs it modally. The form keeps its list of
 * differences, so the secrets box can redraw the table without comparing again.
 */
#include "journal/compare_form.h"

#include "journal/dialogs.h"
#include "main/messages.h"
#include "main/text1251.h"
#include "read_frm/read_image.h"
#include "ui_compare_form.h"

#include <QHeaderView>
#include <QTableWidgetItem>

namespace k7t::journal {

TCompareForm::TCompareForm(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::TCompareForm)
{
    ui->setupUi(this);
    // Columns fit their contents and the last one takes the remaining width.
    ui->diffTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ui->diffTable->horizontalHeader()->setStretchLastSection(true);
    connect(ui->showSecretsCheck, &QCheckBox::toggled, this, &TCompareForm::showSecretsCheckClick);
    connect(ui->closeBtn, &QPushButton::clicked, this, &QDialog::accept);
}

TCompareForm::~TCompareForm()
{
    delete ui;
}

void TCompareForm::showComparison(const CardRecord& card, const uint8_t* block)
{
    m_differences = compareWithCard(card, block);
    const QString number = getText(card.cardNumber);
    if (m_differences.empty())
        ui->summaryLabel->setText(QStringLiteral("Устройство хранит настройки карточки %1").arg(number));
    else
        ui->summaryLabel->setText(QStringLiteral("Настройки устройства отличаются от карточки %1 (отличий: %2)")
                                      .arg(number)
                                      .arg(m_differences.size()));
    ui->diffTable->setVisible(!m_differences.empty());
    // setChecked emits toggled only when the state changes, so the explicit call below refills the
    // table even when the box was already clear.
    ui->showSecretsCheck->setChecked(false);
    showSecretsCheckClick();
}

void TCompareForm::showSecretsCheckClick()
{
    showDifferences(ui->diffTable, m_differences, ui->showSecretsCheck->isChecked());
}

void showDifferences(QTableWidget* table, const std::vector<Difference>& differences, bool showSecrets)
{
    table->setRowCount(int(differences.size()));
    for (int r = 0; r < int(differences.size()); ++r) {
        const Difference& d = differences[std::size_t(r)];
        // Only secret rows are masked, and maskedSecret keeps an empty value empty.
        const bool mask = d.secret && !showSecrets;
        const QString values[] = {d.name, mask ? maskedSecret(d.cardValue) : d.cardValue,
                                  mask ? maskedSecret(d.deviceValue) : d.deviceValue};
        for (int c = 0; c < 3; ++c) {
            auto* item = new QTableWidgetItem(values[c]);
            // Without ItemIsEditable, cells can be selected but not edited.
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            table->setItem(r, c, item);
        }
    }
}

void compareBlockWithCard(QWidget* parent, const uint8_t* block, const CardSet& cards)
{
    if (!block)
        return;
    const CardMatch match = findCards(block, cards);
    if (match.slots.empty()) {
        showMessage(QStringLiteral("Карточка с номером %1 не найдена").arg(match.cardNumber),
                    QStringLiteral("Внимание"));
        return;
    }
    // Items are built in slot order, so the chosen index maps straight into match.slots: slots {3,
    // 7} show "Запись 4" and "Запись 8", and choosing the second compares slot 7.
    int slot = match.slots.front();
    if (match.slots.size() > 1) {
        QStringList items;
        for (int s : match.slots) {
            const CardRecord& c = cards.table[s];
            items += QStringLiteral("Запись %1: код УО %2, %3")
                         .arg(s + 1)
                         .arg(readImageDeviceCode(c), getText(c.objectName));
        }
        const int chosen = chooseItem(parent, QStringLiteral("Сравнение с карточкой"),
                                      QStringLiteral("Номер %1 имеют несколько карточек. Выберите карточку:")
                                          .arg(match.cardNumber),
                                      items);
        // A cancelled choice shows nothing.
        if (chosen < 0)
            return;
        slot = match.slots[std::size_t(chosen)];
    }
    TCompareForm form(parent);
    form.showComparison(cards.table[slot], block);
    runDialog(form);
}

} // namespace k7t::journal
