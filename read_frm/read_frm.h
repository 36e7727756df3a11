#pragma once
// The read-data window: shows, read-only, the configuration block read back from a
// device, its firmware version, the time of its last programming and its programming ID.
#include "journal/compare.h"

#include <QDialog>
#include <QHash>
#include <QString>
#include <cstdint>

class QLineEdit;

namespace Ui {
class TForm2;
}

namespace k7t::company {
class CompanyStore;
}

namespace k7t {

class TForm2 : public QDialog {
    Q_OBJECT
public:
    explicit TForm2(QWidget* parent = nullptr);
    ~TForm2() override;

    // Fills every control from a configuration block read back from a device
    // (kConfigBlockSize bytes, laid out as the first bytes of CardRecord) and puts the
    // device's version text into versionEdit (an empty text shows "Н/Д"). A missing
    // image shows as an all-zero block. PINs and passwords start masked again.
    // The caller then shows the window modally with exec(): it returns when the
    // installer presses "Закрыть" (QDialog::Accepted) or Esc (QDialog::Rejected).
    void showReadImage(const uint8_t* image, const QString& version);
    // The same for a block kept in the journal: the caption gives the row's date and operation.
    void showJournalBlock(const uint8_t* block, const QString& version, const QString& date,
                          const QString& operation);
    // The cards "Сравнить с карточкой" chooses from, as the main window lends them.
    void setCards(journal::CardSet cards) { m_cards = std::move(cards); }
    // The journal the origin line is looked up in (the working folder's by default).
    void setJournalPath(const QString& path) { m_journalPath = path; }
    // The company store whose journal the origin line also asks, while it is started (nullptr: none).
    void setCompanyStore(company::CompanyStore* store);

public Q_SLOTS:
    void Button1Click();
    void showSecretsCheckClick();
    void compareBtnClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fillFromImage(const uint8_t* image);
    void fitToContents();

    Ui::TForm2* ui;
    uint8_t m_block[kConfigBlockSize] = {};
    journal::CardSet m_cards;
    QString m_journalPath;
    company::CompanyStore* m_company = nullptr;
    quint64 m_originTicket = 0; // the company journal's answer awaited for the block shown
    // The PIN codes and passwords of the block shown, by the control that shows them.
    QHash<QLineEdit*, QString> m_secrets;
};

} // namespace k7t
