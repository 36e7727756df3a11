// The main window's service side: the hardware control and radio devices windows, the
// radio devices store with its file, and the journal window.
#include "main/main.h"

#include "ctrlForm/ctrlForm.h"
#include "journal/journal.h"
#include "journal/dialogs.h"
#include "journal/journal_form.h"
#include "main/messages.h"
#include "radio/radio.h"
#include "ui_main.h"

#include <algorithm>
#include <cstring>

namespace k7t {

// Each of the three service buttons gets its own click handler; their enabled state is kept by
// updateServiceButtons.
void TForm1::connectServiceHandlers()
{
    connect(ui->ctrlWinBtn, &QPushButton::clicked, this, &TForm1::ctrlWinBtnClick);
    connect(ui->radioBtn, &QPushButton::clicked, this, &TForm1::radioBtnClick);
    connect(ui->journalBtn, &QPushButton::clicked, this, &TForm1::journalBtnClick);
}

void TForm1::adoptWindows(TftdiDialog* dialog, TForm2* form2, TForm4* form4, TRadioForm* radioForm)
{
    ftdiDialog = dialog;
    Form2 = form2;
    Form4 = form4;
    RadioForm = radioForm;
    // Passing nulls, as the ProgramWindows destructor does, only clears the pointers; a control
    // window is wired only when one is given.
    if (Form4)
        wireControlWindow(Form4);
}

void TForm1::wireControlWindow(TForm4* form)
{
    // The control window asks for a cable through this callback, which runs the main window's
    // cable selection and returns chosenSerial. Every new TForm4 needs it, which is why
    // ctrlWinBtnClick wires the window it makes too.
    form->setCableChooser([this] {
        selectCable();
        return chosenSerial;
    });
}

void TForm1::updateServiceButtons()
{
    // The cable is exclusive: while a programming or reading run holds it (also one that
    // was stopped and is still ending), neither service window can be opened.
    const bool run = programmingOn || readingOn || linkBusy();
    // The control window also stays closed while a record is being edited.
    ui->ctrlWinBtn->setEnabled(!run && !editMode);
    bool radio = false;
    if (currentSlot >= 0 && currentSlot < kCardSlots) {
        const CardRecord& card = cards.slot(currentSlot);
        const double changed = card.changedAt;
        // The radio window needs a slot whose changedAt is above 0.001 and whose card has radio
        // support; a changedAt of 0 keeps it off.
        radio = changed > 0.001 && card.radioSupport != 0;
    }
    ui->radioBtn->setEnabled(!run && radio);
    ui->journalBtn->setEnabled(!run);
}

void TForm1::ctrlWinBtnClick()
{
    // The same busy check as the buttons, so a click that arrives while a run holds the cable
    // opens nothing.
    if (programmingOn || readingOn || linkBusy())
        return;
    // Made here only when adoptWindows was given none, with the main window as parent, and wired
    // before it is shown.
    if (!Form4) {
        Form4 = new TForm4(this, *linkClock);
        wireControlWindow(Form4);
    }
    Form4->exec();
}

void TForm1::radioBtnClick()
{
    if (editMode) {
        showMessage(QStringLiteral("Перед настройкой радио-устройств нужно закончить редактирование текущей записи!"),
                    QStringLiteral("Внимание!"));
        return;
    }
    // The window also needs a card in the current slot. An empty or out-of-range slot returns
    // without a message, unlike edit mode.
    if (programmingOn || readingOn || linkBusy() || currentSlot < 0 || currentSlot >= kCardSlots ||
        isEmptySlot(cards.slot(currentSlot)))
        return;
    if (!RadioForm)
        RadioForm = new TRadioForm(this, this, *linkClock);
    RadioForm->exec();
}

journal::CardSet TForm1::cardSet()
{
    // The slot is passed as a lambda, so the journal reads currentSlot each time it asks rather
    // than the value at opening.
    return {cards.table(), kCardSlots, [this] { return currentSlot; }};
}

void TForm1::journalBtnClick()
{
    if (programmingOn || readingOn || linkBusy())
        return;
    journal::TJournalForm form(this, cardSet(), Form2, QString::fromLatin1(journal::kFileName));
    form.setCompanyStore(companyStore);
    journal::runDialog(form);
}

quint32 TForm1::currentDeviceCode() const
{
    if (currentSlot < 0 || currentSlot >= kCardSlots)
        return 0;
    return quint32(cards.slot(currentSlot).deviceCode.value());
}

void TForm1::loadRadioDevicesFile()
{
    const QString notice = radioTables.loadAtStart(QString::fromLatin1(kRadioDevicesFile));
    if (!notice.isEmpty())
        showMessage(notice, QStringLiteral("Внимание"));
}

void TForm1::getCardRadioTable(uint8_t* buffer, int n)
{
    // n is clamped to 0..120: an n of 200 copies 120 bytes and a negative n copies nothing. A slot
    // outside the store's 9000 tables fills the buffer with zeros.
    const int count = std::clamp(n, 0, kRadioTableSize);
    if (RadioTableStore::validSlot(currentSlot))
        std::memcpy(buffer, &radioTables.table(currentSlot), std::size_t(count));
    else
        std::memset(buffer, 0, std::size_t(count));
}

void TForm1::putCardRadioTable(const uint8_t* table, int n)
{
    // Only a whole 120-byte table is taken, and only for a slot whose changedAt is above 0.001.
    // Each accepted table rewrites the whole store file.
    if (n != kRadioTableSize || currentSlot < 0 || currentSlot >= kCardSlots)
        return;
    const double changed = cards.slot(currentSlot).changedAt;
    if (!(changed > 0.001))
        return;
    std::memcpy(&radioTables.table(currentSlot), table, kRadioTableSize);
    saveRadioDevicesFile();
}

bool TForm1::saveRadioDevicesFile()
{
    return radioTables.save(QString::fromLatin1(kRadioDevicesFile));
}

} // namespace k7t
