#pragma once
// The cable selection dialog: asks once per run which of several attached cables to use.
#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class TftdiDialog;
}
class QComboBox;
class QLabel;
class QPushButton;

namespace k7t {

class TftdiDialog : public QDialog {
    Q_OBJECT

public:
    explicit TftdiDialog(QWidget* parent = nullptr);
    ~TftdiDialog() override;

    QLabel* Label1() const;
    QComboBox* devCombo() const;
    QPushButton* Button1() const;

    // Shows the dialog modally and returns its result. Tests override it to answer
    // without a modal loop.
    virtual int showModal();

public Q_SLOTS:
    void Button1Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::unique_ptr<Ui::TftdiDialog> m_ui;
};

// Makes sure the window knows which cable to use: with one cable attached it takes that
// one; with several it asks with the dialog. The choice stands for as long as its cable
// stays attached; once it is gone, the next call chooses again as the first time.
// With more than 10 cables attached only the first 10 are offered.
void selectCable(QString& chosenSerial, TftdiDialog& dialog);

} // namespace k7t
