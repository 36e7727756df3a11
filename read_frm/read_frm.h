#pragma once
// The read-data window: shows, read-only, the configuration block read back from a
// device, its firmware version, the time of its last programming and its programming ID.
#include <QDialog>
#include <QString>
#include <cstdint>

namespace Ui {
class TForm2;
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

public Q_SLOTS:
    void Button1Click();
    void showSecretsCheckClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fillFromImage(const uint8_t* image);
    void fitToContents();

    Ui::TForm2* ui;
};

} // namespace k7t
