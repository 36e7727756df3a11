/*
 * Implements the editor's main window: it shows the card table in a grid, lets one card at a time
 * be viewed, edited, checked, saved or deleted, and searches the cards. The grid selection sets
 * currentSlot, and showCard copies that slot's card, or the stored template for an empty slot,
 * into the editor controls; collectCard copies the controls back, stamps the change time and
 * refreshes the row. The window starts in view mode; BitBtn1 toggles edit mode, which enables the
 * editor groups and disables the grid, search and programming controls, so the selection cannot
 * move during an edit. A true cardsSaved makes closing write the table again.
 */
#include "main/main.h"

#include "company/company.h"
#include "journal/journal_store.h"
#include "main/editor_rules.h"
#include "main/grid_model.h"
#include "main/int_parse.h"
#include "main/messages.h"
#include "main/stop_signals.h"
#include "main/ole_date.h"
#include "main/window_geometry.h"
#include "main/text1251.h"
#include "main/validators.h"
#include "read_frm/read_image.h"
#include "ui_main.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QTimer>

namespace k7t {

// Its text replaces the VERSION placeholder in the window title.
const char kProgramVersion[] = K7T_VERSION;

namespace {

const QString kAttention = QStringLiteral("Внимание");
const QString kAttentionBang = QStringLiteral("Внимание!");

// A card text is shown from its beginning, also when it is longer than its box.
template <std::size_t N>
void put(QLineEdit* edit, const char (&field)[N])
{
    showFromStart(edit, getText(field));
}

// The boxes accept only Windows-1251 text (see setUpEditors), the byte form these fields hold.
template <std::size_t N>
void take(char (&field)[N], const QLineEdit* edit)
{
    setText(field, edit->text());
}

// Selects the entry of a code, or nothing for a code without an entry.
void selectCode(QComboBox* box, unsigned code)
{
    box->setCurrentIndex(selectorEntry(code, box->count()));
}

// The selected entry as a stored byte; no selection is stored as 255.
uint8_t selectedCode(const QComboBox* box)
{
    // With no selection currentIndex is -1, which the conversion wraps to 255.
    return uint8_t(box->currentIndex());
}

// Only sets the bit; callers start from a zero byte, so a bit whose box is off stays clear.
void setBit(uint8_t& flags, uint8_t bit, bool on)
{
    if (on)
        flags |= bit;
}

// A control counts as enabled when it was not disabled itself, whatever its containers are.
bool enabledItself(const QWidget* w)
{
    // WA_ForceDisabled is set only by the widget's own setEnabled(false), so a box inside a
    // disabled group or page still counts as enabled.
    return !w->testAttribute(Qt::WA_ForceDisabled);
}

// A required text counts as empty when it holds nothing but blanks.
bool isBlank(const QLineEdit* edit)
{
    return edit->text().trimmed().isEmpty();
}

// Appends hint and a line break to list unless the list already holds that text.
void addHint(QString& list, const QString& hint)
{
    // Several checks can name the same box; its hint is listed once.
    if (!list.contains(hint))
        list += hint + QLatin1Char('\n');
}

} // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::TForm1)
{
    ui->setupUi(this);
    // Title bar, system menu, minimize and close buttons, but no maximize button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // 974 x 580, unless the installer's fonts need more room for the controls.
    ensurePolished();
    // Buttons are widened to their polished size hints first, so the fixed size is worked out with
    // the real fonts.
    for (QPushButton* button : {ui->ctrlWinBtn, ui->radioBtn, ui->BitBtn1, ui->journalBtn, ui->companyBtn})
        button->setMinimumWidth(button->sizeHint().width());
    fixSizeAndCentre(this, QSize(974, 580));

    QString caption = windowTitle();
    // Only the first occurrence of the seven-letter placeholder is replaced; a title without it
    // stays as designed.
    const int at = caption.indexOf(QLatin1String("VERSION"));
    if (at >= 0)
        caption.replace(at, 7, QLatin1String(kProgramVersion));
    setWindowTitle(caption);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // The timer is created stopped with a 100 ms interval.
    Timer1->setInterval(100);

    // The grid must be set up before connectHandlers, because setModel creates the selection model
    // that connectHandlers connects to.
    setUpGrid();
    setUpEditors();
    connectHandlers();
    connectLinkHandlers();
    connectServiceHandlers();
    connectCompanyHandlers();

    // View mode: the editor is locked, the network and output groups stay visible.
    ui->GroupBox5->show();
    ui->GroupBox7->show();
    // SetEditMode only switches the controls; editMode itself is changed by the button handlers.
    SetEditMode(false);

    // -1 matches no row, so the first SetsGridClick sees a different slot and shows its card.
    currentSlot = -1;
    FillCardList();
    // The row texts the search reads are built once the window is up, not on the first keystroke.
    QTimer::singleShot(0, gridModel, [this] { gridModel->buildAllRows(); });
}

TForm1::~TForm1()
{
    // FormDestroy runs while the ui and the model still exist.
    FormDestroy();
    // The marks ask the company store, which the program entry ends first.
    if (gridModel)
        gridModel->rowMark = nullptr;
    delete ui;
}

void TForm1::setUpGrid()
{
    // The model keeps a reference to cards and is owned by the window through its parent.
    gridModel = new CardGridModel(cards, this);
    QTableView* grid = ui->SetsGrid;
    grid->setModel(gridModel);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    // The model is read-only; cards are edited in the editor controls, never in the grid.
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    grid->setWordWrap(false);
    // Tab leaves the grid instead of moving from cell to cell.
    grid->setTabKeyNavigation(false);
    // Model column 0 draws the row numbers, so the vertical header is hidden and only fixes the
    // row height at 20 pixels.
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->verticalHeader()->setDefaultSectionSize(20);
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->horizontalHeader()->setHighlightSections(false);
    // Room the window has beyond the columns goes to the last one, whose header is the longest.
    grid->horizontalHeader()->setStretchLastSection(true);
    grid->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int c = 0; c < CardGridModel::kColumns; ++c)
        grid->setColumnWidth(c, CardGridModel::kColumnWidths[c]);
}

void TForm1::setUpEditors()
{
    // Every editor text box takes only what Windows-1251 can hold.
    for (QLineEdit* edit : {ui->NCardEdit, ui->CodeUoo, ui->Edit1, ui->FIOEdit, ui->RemarkEdit,
                            ui->Pin1Edit, ui->Pin2Edit, ui->Ip1GsmEdit, ui->Ip2GsmEdit, ui->Port1GsmEdit,
                            ui->Port2GsmEdit, ui->APN1Edit, ui->APN2Edit, ui->LoginGsm1Edit, ui->LoginGsm2Edit,
                            ui->PassGsm1Edit, ui->PassGsm2Edit, ui->PUK1_Edit, ui->PUK2_Edit, ui->Number1_Edit,
                            ui->Number2_Edit, ui->SIM_ID1_Edit, ui->SIM_ID2_Edit, ui->ipUpdateEdit,
                            ui->portUpdateEdit, ui->portParamsEdit, ui->smsObjNameEdit, ui->smsNumber1Edit,
                            ui->smsNumber2Edit, ui->timePassEdit})
        acceptOnlyCp1251(edit);
    // The filter lets eventFilter see the search box's clicks, focus losses and key presses.
    ui->SearchEdit->installEventFilter(this);
}

void TForm1::connectHandlers()
{
    // currentRowChanged also fires for keyboard moves and for selectGridRow.
    connect(ui->SetsGrid->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &TForm1::SetsGridClick);
    // A click on the row already selected changes no row, but the search goes on from it.
    connect(ui->SetsGrid, &QAbstractItemView::clicked, this, &TForm1::SetsGridClick);
    connect(ui->BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);
    connect(ui->BitBtn2, &QPushButton::clicked, this, &TForm1::BitBtn2Click);
    connect(ui->BitBtn3, &QPushButton::clicked, this, &TForm1::BitBtn3Click);
    connect(ui->SearchEdit, &QLineEdit::textChanged, this, &TForm1::SearchEditChange);
    connect(ui->SpeedButton3, &QToolButton::clicked, this, &TForm1::SpeedButton3Click);
    connect(ui->ExitBtn, &QPushButton::clicked, this, &TForm1::ExitBtnClick);
    connect(ui->RelayComboBox1, qOverload<int>(&QComboBox::currentIndexChanged), this, &TForm1::RelayComboBox11Change);
    connect(ui->UseSim1, &QCheckBox::toggled, this, &TForm1::UseSim1Click);
    connect(ui->UseSim2, &QCheckBox::toggled, this, &TForm1::UseSim2Click);
    // All three SMS checkboxes share one handler, which recomputes every dependent enable state
    // from scratch.
    connect(ui->sendSMS1Check, &QCheckBox::toggled, this, &TForm1::sendSMS1CheckClick);
    connect(ui->sendSMS2Check, &QCheckBox::toggled, this, &TForm1::sendSMS1CheckClick);
    connect(ui->saveSMSCheck, &QCheckBox::toggled, this, &TForm1::sendSMS1CheckClick);
    connect(ui->allowUpdateCheck, &QCheckBox::toggled, this, &TForm1::allowUpdateCheckClick);
    connect(ui->defaultUpdSettings, &QPushButton::clicked, this, &TForm1::defaultUpdSettingsClick);
    // ProgBtn, SpeedButton1 and Timer1 are connected in main_link.cpp; ctrlWinBtn and radioBtn
    // in main_service.cpp.
}

// ---------------------------------------------------------------------------- card list

void TForm1::FillCardList()
{
    cards.load();
    // If the table cannot be opened, the rest of startup is skipped: no journal, no rows shown,
    // and m_startFailed is set.
    if (cards.openFailed()) {
        m_startFailed = true;
        showMessage(cards.openFailureText(), QStringLiteral("Ошибка"));
        return;
    }
    const QString notice = cards.startupNotice();
    if (!notice.isEmpty())
        showMessage(notice, kAttention);
    // The journal beside it: a damaged one is moved aside now, and the installer told where.
    const QString journalNotice = journal::prepareJournal();
    if (!journalNotice.isEmpty())
        showMessage(journalNotice, kAttention);
    journalKeeper = std::make_unique<journal::JournalKeeper>();
    loadRadioDevicesFile();

    // The reset comes after load, so each row is rebuilt from the freshly loaded table.
    gridModel->reloadAll();
    selectGridRow(1);
    // The direct call shows the card even when no currentRowChanged arrives; when it does arrive,
    // this call finds currentSlot unchanged and does nothing.
    SetsGridClick();
}

int TForm1::gridCurrentRow() const
{
    const QModelIndex current = ui->SetsGrid->selectionModel()->currentIndex();
    // Grid rows are one-based here and 0 means no current row; slot = row - 1.
    return current.isValid() ? current.row() + 1 : 0;
}

void TForm1::selectGridRow(int r)
{
    // r is one-based; a value outside 1..kCardSlots gives an invalid index and changes nothing.
    const QModelIndex index = gridModel->index(r - 1, 0);
    if (!index.isValid())
        return;
    ui->SetsGrid->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                               QItemSelectionModel::Rows);
    ui->SetsGrid->scrollTo(index);
}

void TForm1::SetsGridClick()
{
    const int r = gridCurrentRow();
    if (r < 1)
        return;
    // searchRow follows every selection, so the next search starts after the selected row.
    searchRow = r;
    // Clicking the row already shown does not reload the editor from the table.
    if (r - 1 != currentSlot) {
        currentSlot = r - 1;
        showCard(cards.slot(currentSlot));
    }
}

void TForm1::RefreshCardRow(int slot)
{
    if (slot < 0 || slot >= kCardSlots)
        return;
    gridModel->refreshRow(slot);
    // Only for the shown slot are its programming IDs and service buttons updated; the other
    // editor controls are left as they are.
    if (slot != currentSlot)
        return;
    const CardRecord& card = cards.slot(slot);
    ui->ProgID1->setText(progIdText(card.progId));
    ui->ProgID2->setText(progIdText(card.prevProgId));
    updateServiceButtons();
}

void TForm1::SetEditMode(bool on)
{
    // The two lists are opposite: editing controls on, navigation and programming controls off,
    // and the reverse in view mode.
    for (QWidget* w : std::initializer_list<QWidget*>{ui->GroupBox1, ui->MainGSM_Sheet, ui->Add_GSM_Sheet,
                                                      ui->SMS_Sheet, ui->UpdateSheet, ui->TabSheet1,
                                                      ui->BitBtn2, ui->BitBtn3})
        w->setEnabled(on);
    for (QWidget* w : std::initializer_list<QWidget*>{ui->ProgBtn, ui->SpeedButton1, ui->SetsGrid,
                                                      ui->SearchEdit, ui->SpeedButton3, ui->ctrlWinBtn})
        w->setEnabled(!on);
    ui->BitBtn1->setText(on ? QStringLiteral("Отменить редактирование") : QStringLiteral("Включить редактирование"));
}

void TForm1::BitBtn1Click()
{
    // Entering edit mode asks nothing; leaving it discards edits only after a Yes.
    if (!editMode) {
        editMode = true;
        SetEditMode(true);
        return;
    }
    if (showMessage(QStringLiteral("Все изменения будут утеряны. Отменить редактирование?"), kAttention,
                    MsgButtons::YesNo) != MsgYes)
        return;
    // The stored card is reloaded over the edited controls before view mode returns.
    showCard(cards.slot(currentSlot));
    editMode = false;
    SetEditMode(false);
}

void TForm1::BitBtn3Click()
{
    if (showMessage(QStringLiteral("Вы точно хотите удалить запись безвозвратно?"), kAttention,
                    MsgButtons::YesNo) != MsgYes)
        return;
    // The question comes before the slot check, so with no card selected a Yes does nothing.
    if (currentSlot < 0)
        return;
    // clearCard blanks the record in memory; showCard then redisplays the slot and refreshes its
    // grid row.
    clearCard(cards.slot(currentSlot));
    showCard(cards.slot(currentSlot));
    editMode = false;
    SetEditMode(false);
    // The deletion is written at once, and the company store is told after the write whatever its
    // result.
    saveCards();
    if (companyStore)
        companyStore->cardChanged(currentSlot);
}

bool TForm1::saveCards()
{
    // m_quiet is set only in endWithoutQuestions; from then on saves go through saveQuietly with
    // no reason holder.
    if (m_quiet ? cards.saveQuietly(nullptr) : cards.save())
        return true;
    // The installer has been told; the table stays marked as changed, so the save on close
    // writes it again.
    cardsSaved = true;
    return false;
}

void TForm1::ExitBtnClick()
{
    close();
}

// ---------------------------------------------------------------------------- search

void TForm1::FindNext()
{
    const QString text = ui->SearchEdit->text();
    // An empty box searches nothing and keeps the selection.
    if (text.isEmpty())
        return;
    // The grid pass compares lower-cased texts and so ignores case; the card pass compares raw
    // bytes and does not.
    const QString lower = text.toLower();
    // A text the code page cannot hold occurs in no card field.
    const QByteArray bytes = cp1251CanEncode(text) ? toCp1251(text) : QByteArray();

    // Both passes take one-based inclusive row ranges and return the first matching row, or 0.
    auto gridPass = [&](int from, int to) {
        for (int r = from; r <= to; ++r)
            if (gridModel->gridMatch(r - 1, lower))
                return r;
        return 0;
    };
    auto cardPass = [&](int from, int to) {
        for (int r = from; r <= to; ++r)
            if (gridModel->cardMatch(r - 1, bytes))
                return r;
        return 0;
    };
    // The search starts just after searchRow; with searchRow 0, after new text, it starts at row
    // 1.
    const int after = std::max(searchRow + 1, 1);
    // Order: grid texts after the current row, card fields after it, then both again from row 1 to
    // just before it. Example with searchRow 10: grid 11..end, cards 11..end, grid 1..9, cards
    // 1..9. The current row is never a hit, so a search whose only match is the selected row
    // leaves the selection where it is.
    int hit = gridPass(after, kCardSlots);
    if (!hit)
        hit = cardPass(after, kCardSlots);
    if (!hit && searchRow > 1)
        hit = gridPass(1, searchRow - 1);
    if (!hit && searchRow > 1)
        hit = cardPass(1, searchRow - 1);
    if (!hit)
        return;
    // SetsGridClick sets searchRow again to the same row and loads the card if the slot changed.
    searchRow = hit;
    selectGridRow(hit);
    SetsGridClick();
}

void TForm1::SearchEditClick()
{
    ui->SearchEdit->selectAll();
}

void TForm1::SearchEditChange()
{
    // Each edit restarts from row 1, so the first match of the new text is selected.
    searchRow = 0;
    FindNext();
}

void TForm1::SearchEditExit()
{
    // The placeholder text is put back only when the box is left empty.
    if (ui->SearchEdit->text().isEmpty())
        ui->SearchEdit->setText(QStringLiteral("(Поиск...)"));
}

void TForm1::SearchEditKeyDown(int key)
{
    // Enter moves on to the next match after the current row.
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        FindNext();
}

void TForm1::SpeedButton3Click()
{
    FindNext();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->SearchEdit) {
        switch (event->type()) {
        case QEvent::MouseButtonRelease:
            // A left-button release selects the whole text, so typing replaces the previous
            // search.
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
                SearchEditClick();
            break;
        case QEvent::FocusOut: {
            // Only focus moving to another control of the window counts as leaving the box,
            // not switching to another window or opening a menu.
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            // Leaving the box may put the placeholder back, which SearchEditExit does only for an
            // empty box.
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
                SearchEditExit();
            break;
        }
        case QEvent::KeyPress:
            // Key presses are seen here before the box handles them.
            SearchEditKeyDown(static_cast<QKeyEvent*>(event)->key());
            break;
        default:
            break;
        }
    }
    // Returning the base result lets the search box still process every event itself.
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------- card and editor

void TForm1::showCard(const CardRecord& card)
{
    // A copy of the template serves empty slots, with firmware version and mode flags zeroed so
    // that none of the template's mode bits are shown.
    CardRecord working = cards.cardTemplate();
    working.firmwareVersion = 0;
    working.modeFlags = 0;
    // Every control is filled from src, so an empty slot shows the template's values instead of
    // the previous card's.
    const bool fromCard = !isEmptySlot(card);
    const CardRecord& src = fromCard ? card : working;

    put(ui->Edit1, src.objectName);
    put(ui->NCardEdit, src.cardNumber);
    put(ui->FIOEdit, src.objectAddress);
    put(ui->RemarkEdit, src.remark);
    // An empty slot leaves the code box blank; a card's code is shown as unsigned, as the grid
    // shows it.
    ui->CodeUoo->setText(fromCard ? QString::number(uint32_t(int32_t(src.deviceCode))) : QString());

    ui->batCheck->setChecked(src.modeFlags & ModeBatteryCheckOff);
    ui->powerCtrlOffCheck->setChecked(src.modeFlags & ModePowerCheckOff);
    ui->redIndicCombo->setCurrentIndex((src.modeFlags & ModeRedIndicGuard) ? 1 : 0);
    ui->allowUpdateCheck->setChecked(src.modeFlags & ModeAllowUpdate);
    ui->allowParamsUpdate->setChecked(src.modeFlags & ModeAllowParamsUpdate);
    selectCode(ui->radioCombo, src.radioSupport);
    // Only the low four bits of loop1Type pick the entry.
    selectCode(ui->Cord1, src.loop1Type & 0x0Fu);

    put(ui->Pin1Edit, src.pin1);
    put(ui->Pin2Edit, src.pin2);
    // PIN codes are never carried over from the template.
    if (!fromCard) {
        ui->Pin1Edit->clear();
        ui->Pin2Edit->clear();
    }
    put(ui->Ip1GsmEdit, src.serverAddress1);
    put(ui->Ip2GsmEdit, src.serverAddress2);
    put(ui->Port1GsmEdit, src.serverPort1);
    put(ui->Port2GsmEdit, src.serverPort2);
    put(ui->APN1Edit, src.apn1);
    put(ui->APN2Edit, src.apn2);
    put(ui->LoginGsm1Edit, src.gsmLogin1);
    put(ui->LoginGsm2Edit, src.gsmLogin2);
    put(ui->PassGsm1Edit, src.gsmPassword1);
    put(ui->PassGsm2Edit, src.gsmPassword2);
    put(ui->PUK1_Edit, src.puk1);
    put(ui->PUK2_Edit, src.puk2);
    put(ui->SIM_ID1_Edit, src.simId1);
    put(ui->SIM_ID2_Edit, src.simId2);
    put(ui->Number1_Edit, src.simPhone1);
    put(ui->Number2_Edit, src.simPhone2);
    put(ui->ipUpdateEdit, src.updateServer);
    put(ui->portUpdateEdit, src.updatePort);
    put(ui->portParamsEdit, src.paramsPort);
    // If any of the three update fields is empty, all three are reset to the defaults, overwriting
    // the non-empty ones too.
    if (ui->ipUpdateEdit->text().isEmpty() || ui->portUpdateEdit->text().isEmpty() ||
        ui->portParamsEdit->text().isEmpty())
        defaultUpdSettingsClick();

    // setChecked emits no toggled when the box was already checked, so the enable handlers are
    // called directly.
    ui->UseSim1->setChecked(true);
    ui->UseSim2->setChecked(true);
    UseSim1Click();
    UseSim2Click();

    selectCode(ui->RelayComboBox1, src.buzzerProfile);
    // Called directly so the description label follows even when the selected index did not
    // change.
    RelayComboBox11Change();
    ui->timePassEdit->setText(QString::number(src.entryDelay));

    ui->sendSMS1Check->setChecked(src.smsFlags & SmsToNumber1);
    ui->sendSMS2Check->setChecked(src.smsFlags & SmsToNumber2);
    put(ui->smsObjNameEdit, src.smsObjectName);
    put(ui->smsNumber1Edit, src.smsNumber1);
    put(ui->smsNumber2Edit, src.smsNumber2);
    ui->smsGuardModeCheck->setChecked(src.smsFlags & SmsGuardMode);
    ui->smsFireCheck->setChecked(src.smsFlags & SmsFire);
    ui->smsKtcCheck->setChecked(src.smsFlags & SmsKtc);
    ui->smsAlarmCheck->setChecked(src.smsFlags & SmsAlarm);
    ui->saveSMSCheck->setChecked(src.smsFlags & SmsSaveInPhone);
    // Called directly for the same reason: the checkboxes may not have changed state.
    sendSMS1CheckClick();
    allowUpdateCheckClick();

    // Only a zero firmware version touches VersionCombo, which holds for every empty slot;
    // otherwise it keeps its entry.
    if (src.firmwareVersion == 0)
        ui->VersionCombo->setCurrentIndex(0);

    // Refreshes the grid row and programming IDs of currentSlot, which the callers set before
    // showing the card.
    RefreshCardRow(currentSlot);
}

void TForm1::collectCard(CardRecord& card)
{
    // clearCard wipes the whole record, so the programming time and both programming IDs are kept
    // and put back; every other field is rebuilt from the controls.
    const double programmedAt = card.programmedAt;
    const uint16_t progId = card.progId;
    const uint16_t prevProgId = card.prevProgId;
    clearCard(card);
    card.programmedAt = programmedAt;
    card.progId = progId;
    card.prevProgId = prevProgId;

    take(card.cardNumber, ui->NCardEdit);
    take(card.objectName, ui->Edit1);
    take(card.objectAddress, ui->FIOEdit);
    take(card.remark, ui->RemarkEdit);
    // A code that does not parse is stored as 1; validateEditor normally rejects such text first.
    card.deviceCode = strToIntDef(ui->CodeUoo->text(), 1);

    card.loop1Type = selectedCode(ui->Cord1);

    uint8_t mode = 0;
    setBit(mode, ModeBatteryCheckOff, ui->batCheck->isChecked());
    setBit(mode, ModePowerCheckOff, ui->powerCtrlOffCheck->isChecked());
    setBit(mode, ModeRedIndicGuard, ui->redIndicCombo->currentIndex() == 1);
    setBit(mode, ModeAllowUpdate, ui->allowUpdateCheck->isChecked());
    setBit(mode, ModeAllowParamsUpdate, ui->allowParamsUpdate->isChecked());
    card.modeFlags = mode;
    card.radioSupport = selectedCode(ui->radioCombo);

    take(card.pin1, ui->Pin1Edit);
    take(card.pin2, ui->Pin2Edit);
    take(card.serverAddress1, ui->Ip1GsmEdit);
    take(card.serverAddress2, ui->Ip2GsmEdit);
    take(card.serverPort1, ui->Port1GsmEdit);
    take(card.serverPort2, ui->Port2GsmEdit);
    take(card.apn1, ui->APN1Edit);
    take(card.apn2, ui->APN2Edit);
    take(card.gsmLogin1, ui->LoginGsm1Edit);
    take(card.gsmLogin2, ui->LoginGsm2Edit);
    take(card.gsmPassword1, ui->PassGsm1Edit);
    take(card.gsmPassword2, ui->PassGsm2Edit);
    take(card.puk1, ui->PUK1_Edit);
    take(card.puk2, ui->PUK2_Edit);
    take(card.simId1, ui->SIM_ID1_Edit);
    take(card.simId2, ui->SIM_ID2_Edit);
    take(card.simPhone1, ui->Number1_Edit);
    take(card.simPhone2, ui->Number2_Edit);
    take(card.updateServer, ui->ipUpdateEdit);
    take(card.updatePort, ui->portUpdateEdit);
    take(card.paramsPort, ui->portParamsEdit);

    // ProgID1 is parsed as hexadecimal with an added "0x": "1A2B" gives 0x1A2B. Text that does not
    // parse gives 0, and only the low 16 bits are kept.
    card.progId = uint16_t(strToIntDef(QStringLiteral("0x") + ui->ProgID1->text(), 0) & 0xFFFF);
    card.buzzerProfile = selectedCode(ui->RelayComboBox1);
    // Delay text that does not parse becomes 60; only the low byte is kept, which covers
    // validateEditor's 0..120 range.
    card.entryDelay = uint8_t(strToIntDef(ui->timePassEdit->text(), 60) & 0xFF);

    uint8_t sms = 0;
    setBit(sms, SmsToNumber1, ui->sendSMS1Check->isChecked());
    setBit(sms, SmsToNumber2, ui->sendSMS2Check->isChecked());
    take(card.smsObjectName, ui->smsObjNameEdit);
    take(card.smsNumber1, ui->smsNumber1Edit);
    take(card.smsNumber2, ui->smsNumber2Edit);
    setBit(sms, SmsGuardMode, ui->smsGuardModeCheck->isChecked());
    setBit(sms, SmsFire, ui->smsFireCheck->isChecked());
    setBit(sms, SmsKtc, ui->smsKtcCheck->isChecked());
    setBit(sms, SmsAlarm, ui->smsAlarmCheck->isChecked());
    setBit(sms, SmsSaveInPhone, ui->saveSMSCheck->isChecked());
    card.smsFlags = sms;
    card.firmwareVersion = 0;

    // makeCardTemplate derives the new template from this card; showCard uses it for empty slots.
    cards.cardTemplate() = makeCardTemplate(card);
    // A current change time also makes refreshRow treat the row as filled, since it is above
    // 0.001.
    card.changedAt = oleNow();
    RefreshCardRow(currentSlot);
}

// ---------------------------------------------------------------------------- validation and save

bool TForm1::validateEditor()
{
    // 1. Required fields. Login and password boxes may stay empty.
    QString list;
    // Card number and code are required whatever their enabled state.
    if (isBlank(ui->NCardEdit))
        list += ui->NCardEdit->toolTip() + QLatin1Char('\n');
    if (isBlank(ui->CodeUoo))
        list += ui->CodeUoo->toolTip() + QLatin1Char('\n');
    // The SIM boxes count only when not disabled themselves, that is while their UseSim box is
    // checked.
    for (QLineEdit* edit : {ui->Pin1Edit, ui->Ip1GsmEdit, ui->Port1GsmEdit, ui->APN1Edit, ui->Pin2Edit,
                            ui->Ip2GsmEdit, ui->APN2Edit, ui->Port2GsmEdit})
        if (enabledItself(edit) && isBlank(edit))
            addHint(list, edit->toolTip());
    // A selector without an entry (a code this version does not know) would be stored as 255.
    for (QComboBox* box : {ui->Cord1, ui->radioCombo, ui->redIndicCombo, ui->RelayComboBox1})
        if (box->currentIndex() < 0)
            addHint(list, box->toolTip());
    if (!list.isEmpty()) {
        showMessage(QStringLiteral("Заполните ВСЕ необходимые поля перед сохранением!\nПропущенные поля:\n\n") + list,
                    kAttentionBang);
        return false;
    }

    // 2. Ports 5000..65535 and four-digit PIN codes, both in decimal digits only.
    for (QLineEdit* edit : {ui->Pin1Edit, ui->Port1GsmEdit, ui->Pin2Edit, ui->Port2GsmEdit}) {
        if (!enabledItself(edit))
            continue;
        const QString text = edit->text();
        // Ports are told from PINs by "Port" in the object name: Port1GsmEdit and Port2GsmEdit.
        const bool port = edit->objectName().contains(QLatin1String("Port"));
        // A PIN passes with four or more digits and a value up to 65535; a port must also reach
        // 5000. "0123" passes as a PIN but fails as a port (123); "99999999999" does not fit 32
        // bits, falls back to 70000 and fails both.
        const bool wrong = text.size() < 4 || !isDecimalDigits(text) || strToIntDef(text, 70000) > 65535 ||
                           (port && strToIntDef(text, 4999) < 5000);
        if (wrong)
            addHint(list, edit->toolTip());
    }
    if (!list.isEmpty()) {
        showMessage(QStringLiteral("Ошибочные данные в полях:\n\n") + list +
                        QStringLiteral("\n\n*Номера портов должны быть от 5000 до 65535\n*PIN-коды должны быть 4х-значные"),
                    kAttentionBang);
        return false;
    }

    // 3. Code range.
    const int32_t code = strToIntDef(ui->CodeUoo->text(), -1);
    if (code < 0 || code > 31999) {
        showMessage(QStringLiteral("Ошибочные данные в полях:\n\n") + ui->CodeUoo->toolTip() +
                        QStringLiteral("\n\n\nКод УОО должен быть в диапазоне 0 - 31999"),
                    kAttentionBang);
        return false;
    }

    // 4. The code is unique among the other cards.
    for (int s = 0; s < kCardSlots; ++s) {
        if (s == currentSlot)
            continue;
        const CardRecord& other = cards.slot(s);
        if (!isEmptySlot(other) && int32_t(other.deviceCode) == code) {
            showMessage(QStringLiteral("Такой код УО уже есть в базе"), kAttentionBang);
            return false;
        }
    }
    // ... and among the company's cards on the server, as last seen (the server's index has the
    // final word when the card is sent).
    if (companyStore) {
        const company::CodeCheck check = companyStore->checkCode(code, currentSlot);
        if (check.taken) {
            showMessage(check.text, kAttentionBang);
            return false;
        }
    }

    // 5. SMS numbers in use: 11 decimal digits starting with 8.
    auto badNumber = [](const QCheckBox* on, const QLineEdit* number) {
        const QString text = number->text();
        return on->isChecked() && (text.size() != 11 || !text.startsWith(QLatin1Char('8')) || !isDecimalDigits(text));
    };
    if (badNumber(ui->sendSMS1Check, ui->smsNumber1Edit))
        list += ui->smsNumber1Edit->toolTip() + QLatin1Char('\n');
    if (badNumber(ui->sendSMS2Check, ui->smsNumber2Edit))
        list += ui->smsNumber2Edit->toolTip() + QLatin1Char('\n');
    if (!list.isEmpty()) {
        showMessage(QStringLiteral("Неверные данные в полях:\n\n") + list +
                        QStringLiteral("\nВсе используемые номера телефонов должны содержать 11 цифр и начинаться с 8"),
                    kAttentionBang);
        return false;
    }

    // 6. Entrance delay.
    if (enabledItself(ui->timePassEdit)) {
        // Text that does not parse gives -1 and fails the range; the check runs only while the box
        // is not disabled itself.
        const int32_t delay = strToIntDef(ui->timePassEdit->text(), -1);
        if (delay < 0 || delay > 120) {
            showMessage(QStringLiteral("Задержка входного шлейфа должна бьть в интервале 0-120 сек."), kAttentionBang);
            return false;
        }
    }

    // 7 and 8. Update server and parameter port: a port is 1000..65535 in decimal digits.
    auto badServicePort = [](const QLineEdit* edit) {
        const QString text = edit->text();
        // Unparsable text gives 999, below the minimum; an empty box already fails
        // isDecimalDigits.
        const int32_t port = strToIntDef(text, 999);
        return !isDecimalDigits(text) || port < 1000 || port > 65535;
    };
    // The update server and port matter only when updates are allowed; the parameter port is
    // always checked.
    if (ui->allowUpdateCheck->isChecked() && (ui->ipUpdateEdit->text().isEmpty() || badServicePort(ui->portUpdateEdit))) {
        showMessage(QStringLiteral("Неверные значения IP или порта сервера обновлений."), kAttentionBang);
        return false;
    }
    if (badServicePort(ui->portParamsEdit)) {
        showMessage(QStringLiteral("Неверное значение порта управления параметрами."), kAttentionBang);
        return false;
    }
    return true;
}

void TForm1::BitBtn2Click()
{
    // Nothing is written until every check passes; on failure the editor stays in edit mode.
    if (currentSlot < 0 || !validateEditor())
        return;
    // collectCard writes into the slot in memory and refreshes its grid row.
    collectCard(cards.slot(currentSlot));
    editMode = false;
    SetEditMode(false);
    // cardsSaved is set before the write, so the table is written once more on close even when
    // this save succeeds.
    cardsSaved = true;
    saveCards();
    if (companyStore)
        companyStore->cardChanged(currentSlot);
}

// ---------------------------------------------------------------------------- field behaviours

void TForm1::RelayComboBox11Change()
{
    // With no entry selected the index is -1, which is passed on as it is.
    ui->Label40->setText(buzzerProfileText(ui->RelayComboBox1->currentIndex()));
}

void TForm1::UseSim1Click()
{
    // Disabling these boxes also takes them out of validateEditor's required and numeric checks.
    const bool on = ui->UseSim1->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{ui->Pin1Edit, ui->Ip1GsmEdit, ui->Port1GsmEdit, ui->APN1Edit,
                                                      ui->LoginGsm1Edit, ui->PassGsm1Edit})
        w->setEnabled(on);
}

void TForm1::UseSim2Click()
{
    const bool on = ui->UseSim2->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{ui->Pin2Edit, ui->Ip2GsmEdit, ui->Port2GsmEdit, ui->APN2Edit,
                                                      ui->LoginGsm2Edit, ui->PassGsm2Edit})
        w->setEnabled(on);
}

void TForm1::sendSMS1CheckClick()
{
    // Each number box follows its own checkbox; the four event checkboxes stay usable while either
    // number is in use.
    const bool sms1 = ui->sendSMS1Check->isChecked();
    const bool sms2 = ui->sendSMS2Check->isChecked();
    ui->smsNumber1Edit->setEnabled(sms1);
    ui->smsNumber2Edit->setEnabled(sms2);
    for (QWidget* w : std::initializer_list<QWidget*>{ui->smsGuardModeCheck, ui->smsAlarmCheck, ui->smsFireCheck,
                                                      ui->smsKtcCheck})
        w->setEnabled(sms1 || sms2);
}

void TForm1::allowUpdateCheckClick()
{
    // The parameter port box does not follow this checkbox and stays editable.
    const bool on = ui->allowUpdateCheck->isChecked();
    ui->ipUpdateEdit->setEnabled(on);
    ui->portUpdateEdit->setEnabled(on);
}

void TForm1::defaultUpdSettingsClick()
{
    // All three boxes are overwritten, the parameter port included.
    ui->ipUpdateEdit->setText(QLatin1String(kDefaultUpdateServer));
    ui->portUpdateEdit->setText(QLatin1String(kDefaultUpdatePort));
    ui->portParamsEdit->setText(QLatin1String(kDefaultParamsPort));
}

// ---------------------------------------------------------------------------- cable and closing


bool TForm1::FormCloseQuery()
{
    // Outside edit mode closing needs no question.
    if (!editMode)
        return true;
    return showMessage(QStringLiteral("Включен режим редактирования. Хотите выйти из программы без сохранения текущей записи?"),
                       kAttention, MsgButtons::YesNo) == MsgYes;
}

bool TForm1::FormClose()
{
    // Writes only while cardsSaved is true; false only when that write fails.
    return !cardsSaved || cards.save();
}

void TForm1::FormDestroy()
{
    stopWorkers();
}

bool TForm1::endWithoutQuestions(std::FILE* report)
{
    // m_quiet is set first, so any save made while the workers stop goes through saveQuietly.
    m_quiet = true;
    // A success that lands meanwhile still stamps its card and saves the table.
    stopWorkers();
    QString reason;
    // True when no write was pending or the write succeeded.
    if (!cardsSaved || cards.saveQuietly(&reason))
        return true;
    const QString file = QString::fromLatin1(kCardDatabaseFile);
    // The report line says whether an earlier write had already reached the disk, and names the
    // file and the reason saveQuietly gave.
    const QString line = (cards.tableOnDisk()
                              ? QStringLiteral("Последняя запись базы карточек %1 не удалась: %2; "
                                               "изменения уже были записаны на диск раньше")
                              : QStringLiteral("Изменения базы карточек %1 не записаны на диск: %2"))
                             .arg(file, reason)
                             .simplified();
    // The line is encoded in the local 8-bit encoding and flushed at once, so it is out before the
    // process ends.
    std::fprintf(report, "%s\n", line.toLocal8Bit().constData());
    std::fflush(report);
    return false;
}

int TForm1::endOfRun(int loopCode, std::FILE* report)
{
    // Only after a stop signal does the run end through endWithoutQuestions; a failed write turns
    // the exit code into 1, otherwise the loop's code is returned.
    if (stopSignalArrived() && !endWithoutQuestions(report))
        return 1;
    return loopCode;
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // Declining to leave edit mode keeps the window open.
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    // A failed write asks once more; only a Yes closes with the changes lost.
    if (!FormClose() &&
        showMessage(QStringLiteral("Изменения базы карточек не записаны на диск и будут потеряны.\n"
                                   "Всё равно выйти из программы?"),
                    kAttention, MsgButtons::YesNo) != MsgYes) {
        event->ignore();
        return;
    }
    event->accept();
}

} // namespace k7t
