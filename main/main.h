#pragma once
// The main window TForm1: the card list, search, the card editor, validation and save.
// It owns the card table and template, the window state and the chosen cable.
#include "main/card_store.h"
#include "main/radio_store.h"
#include "journal/compare.h"
#include "main/workers.h"
#include "company/company.h"

#include <QString>
#include <QWidget>
#include <cstdio>
#include <memory>

class QLineEdit;
class QTimer;

namespace Ui {
class TForm1;
}

namespace k7t::journal {
class JournalKeeper;
}
namespace k7t::company {
class CompanyStore;
}


namespace k7t {

class CardGridModel;
class TftdiDialog;
class TForm2;
class TForm4;
class TRadioForm;

// The program version shown in the main window's caption.
extern const char kProgramVersion[];

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The card database exists but could not be opened: the window must not be shown
    // (the installer has been told), and the program ends.
    bool startFailed() const { return m_startFailed; }
    // The program ends with no window closed (a stop signal) and nobody to ask: the runs
    // are stopped, and the card table is written as on closing. No question and no message
    // is shown from here on (a card being edited stays unsaved); a failed write is told in
    // one line on report, which says whether the changes are on disk all the same (from an
    // earlier save). False when the table could not be written.
    bool endWithoutQuestions(std::FILE* report = stderr);
    // After the program's event loop has returned with loopCode: the closing work of a stop
    // signal, if one ended it. The program's exit code: 1 when the final write failed.
    int endOfRun(int loopCode, std::FILE* report = stderr);

    // Window state, read and set by the programming and reading workers as well.
    Ui::TForm1* ui = nullptr;
    CardDatabase cards;
    CardGridModel* gridModel = nullptr;
    QTimer* Timer1 = nullptr;   // progress timer of the programming and reading runs
    int currentSlot = -1;       // slot shown in the editor, -1 before the first selection
    int searchRow = 1;          // grid row after which the next search continues
    bool editMode = false;
    bool cardsSaved = false;
    QString chosenSerial;       // serial number of the cable chosen for this run

    void FillCardList();
    // Rewrites the grid row of slot from its card; when slot is the current one, also the
    // programming IDs and whether the radio devices button is usable.
    void RefreshCardRow(int slot);
    void SetEditMode(bool on);
    void FindNext();
    void showCard(const CardRecord& card);
    void collectCard(CardRecord& card);
    // Chooses the cable for programming, reading and the radio window.
    void selectCable();
    // Takes the windows the program made (ProgramWindows) and wires them to this one, as a
    // window made here on first use is wired; nullptr leaves a window to be made on first use.
    void adoptWindows(TftdiDialog* dialog, TForm2* form2, TForm4* form4, TRadioForm* radioForm);

    // Programming and reading. The program entry hands over the cable selection dialog and
    // the read-data window; without them the window makes its own.
    TftdiDialog* ftdiDialog = nullptr;
    TForm2* Form2 = nullptr;
    LinkClock* linkClock = &systemClock(); // tests run the links on a simulated clock
    bool programmingOn = false;
    bool readingOn = false;
    TProgThread* progThread = nullptr;
    TReadThread* readThread = nullptr;
    WorkResults work;
    // An idle connection to the journal for the window's life, so that runs add rows quickly.
    std::unique_ptr<journal::JournalKeeper> journalKeeper;
    int programmedSlot = -1;    // the slot whose card the running programming writes

    // How long a stop waits for its worker's report before it tells the installer of the stop.
    int stopWaitMs = 3000;

    void setProgramming(bool on);
    // The reports of run number run; the programming report stamps the card of slot.
    void reportProgramming(quint64 run, int slot);
    void reportReading(quint64 run);
    // Tells the installer once that the run's rows are not in the journal, and why.
    void showJournalError();
    // "Проверять запись" is kept in the installer's settings.
    void loadVerifySetting();
    void verifyCheckClick(bool on);
    // True while a worker exists, also one that was stopped and has not ended yet.
    bool linkBusy() const { return progThread || readThread; }

    // The service windows and the radio devices store. The program entry hands over the
    // two windows (adoptWindows); without them the window makes its own on first use.
    TForm4* Form4 = nullptr;
    TRadioForm* RadioForm = nullptr;
    RadioTableStore radioTables;
    void loadRadioDevicesFile();
    // Copies n bytes (at most one table) of the current card's stored radio table.
    void getCardRadioTable(uint8_t* buffer, int n);
    // Stores a table of n = 120 bytes for the current card and writes the file; only for
    // a card with data.
    void putCardRadioTable(const uint8_t* table, int n);
    bool saveRadioDevicesFile();
    // The deviceCode of the current card (0 without one), as the radio commands carry it.
    quint32 currentDeviceCode() const;
    // Both service windows need the cable: their buttons rest while a run holds it (and so
    // does the journal's, whose rows a run adds).
    void updateServiceButtons();
    // The cards as the journal and the read-data window compare a device's block with them.
    journal::CardSet cardSet();

    // The company store, when the program has one: told of every card saved, deleted or stamped
    // and of every run's journal rows; asked about a code on save.
    company::CompanyStore* companyStore = nullptr;

    // Selects grid row r (1..9000) as the installer would.
    void selectGridRow(int r);
    // The grid row that is current (1..9000), 0 when none.
    int gridCurrentRow() const;

    // Hands the company store to the window (main_company.cpp): the status line, the grid's
    // marks, the password box and the company's windows follow it from then on.
    void setCompanyStore(company::CompanyStore* store);
    // The timings "Общая база..." starts the store with; tests make them short.
    company::EngineOptions companyOptions;
    // "Изменить код УО" of the conflicts window: selects the card of slot and unlocks the editor.
    void changeCompanyCode(int slot);

public Q_SLOTS:
    void companyBtnClick();
    void conflictsBtnClick();
    void SetsGridClick();
    void BitBtn1Click();
    void BitBtn2Click();
    void BitBtn3Click();
    void SearchEditClick();
    void SearchEditChange();
    void SearchEditExit();
    void SearchEditKeyDown(int key);
    void SpeedButton3Click();
    void ExitBtnClick();
    void RelayComboBox11Change();
    void UseSim1Click();
    void UseSim2Click();
    void sendSMS1CheckClick();
    void allowUpdateCheckClick();
    void defaultUpdSettingsClick();
    void ProgBtnClick();
    void SpeedButton1Click();
    void Timer1Timer();
    void ctrlWinBtnClick();
    void radioBtnClick();
    void journalBtnClick();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool FormCloseQuery();
    // Writes the card table once more when cards changed; false when that write failed.
    bool FormClose();
    // Writes the card table; a failed write leaves the table marked as changed.
    bool saveCards();
    void FormDestroy();
    void setUpGrid();
    void setUpEditors();
    void connectHandlers();
    void connectLinkHandlers();
    void connectServiceHandlers();
    // The control window opens the cable the installer chose, as the radio devices window does.
    void wireControlWindow(TForm4* form);
    // Waits, keeping the window's events going, until the worker has reported and ended;
    // false when timeoutMs (-1: no limit) ran out first.
    bool waitForWorker(QThread* worker, int timeoutMs = -1);
    // A new run: earlier workers are stopped and waited for, their reports stale. Its number.
    quint64 beginRun();
    // After a stop: waits for the stopped worker of run; true when its report was a success
    // (which the report has told the installer).
    bool endStoppedRun(QThread* worker, quint64 run);
    void workerFinished(QThread* worker);
    void stopWorkers();
    TftdiDialog& cableDialog();
    // Validation of the editor before a save; true when every check passed.
    bool validateEditor();

    struct RunOutcome {
        quint64 run = 0;
        bool succeeded = false;
    };
    quint64 m_run = 0;          // number of the latest run; only its report changes the window
    RunOutcome m_lastReport;    // what the latest report of any run recorded
    bool m_startFailed = false;
    bool m_closing = false;     // reports only record what happened, the window is going
    bool m_quiet = false;       // the program ends on its own: saves show no message
    void connectCompanyHandlers();
    void updateCompanyStatus();
    void companyPasswordNeeded();
    bool m_companyPasswordAsked = false; // the password box comes at most once per run by itself
};

} // namespace k7t
