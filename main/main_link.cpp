// The main window's programming and reading: the two buttons, the progress bar, the
// workers' reports, and the cable choice.
#include "main/main.h"

#include "company/company.h"
#include "ftiDialog/ftiDialog.h"
#include "link/device_image.h"
#include "main/messages.h"
#include "main/ole_date.h"
#include "read_frm/read_frm.h"
#include "ui_main.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QSettings>
#include <QTimer>

namespace k7t {
namespace {

const QString kAttentionCaption = QStringLiteral("Внимание");

QString logFailureText(const QString& reason)
{
    return QStringLiteral("Не удалось создать файл журнала обмена ProgLog.log: %1.\n"
                          "Связь с УОО не начата.")
        .arg(reason);
}

} // namespace

void TForm1::connectLinkHandlers()
{
    connect(ui->ProgBtn, &QAbstractButton::clicked, this, &TForm1::ProgBtnClick);
    connect(ui->SpeedButton1, &QAbstractButton::clicked, this, &TForm1::SpeedButton1Click);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    loadVerifySetting();
    connect(ui->verifyCheck, &QCheckBox::toggled, this, &TForm1::verifyCheckClick);
}

namespace {

const QString kVerifyKey = QStringLiteral("verifyAfterProgramming");

QSettings userSettings()
{
    return QSettings(QStringLiteral("k7t-utility"), QStringLiteral("k7t-utility"));
}

} // namespace

void TForm1::loadVerifySetting()
{
    ui->verifyCheck->setChecked(userSettings().value(kVerifyKey, true).toBool());
}

void TForm1::verifyCheckClick(bool on)
{
    userSettings().setValue(kVerifyKey, on);
}

TftdiDialog& TForm1::cableDialog()
{
    if (!ftdiDialog)
        ftdiDialog = new TftdiDialog(this);
    return *ftdiDialog;
}

void TForm1::selectCable()
{
    k7t::selectCable(chosenSerial, cableDialog());
}

void TForm1::Timer1Timer()
{
    int position = ui->Progress->value() + 1;
    if (position > 9)
        position = 0;
    ui->Progress->setValue(position);
}

void TForm1::ProgBtnClick()
{
    seedImageRandom(uint64_t(QDateTime::currentMSecsSinceEpoch()) ^ uint64_t(QElapsedTimer().msecsSinceReference()));
    if (!programmingOn) {
        // Starting: only a card with data, in the one firmware format the image knows.
        if (currentSlot < 0 || currentSlot >= kCardSlots || isEmptySlot(cards.slot(currentSlot))) {
            showMessage(QStringLiteral("Текущая запись НЕ СОДЕРЖИТ ДАННЫХ!\nВыберите запись с данными или создайте новую"),
                        kAttentionCaption);
            return;
        }
        if (cards.slot(currentSlot).firmwareVersion != 0) {
            showMessage(QStringLiteral("В карточке указана неизвестная версия прошивки УОО.\n"
                                       "Выберите версию \"56.00 и выше\", сохраните карточку и повторите программирование."),
                        kAttentionCaption);
            return;
        }
    }
    programmingOn = !programmingOn;
    const quint64 stoppedRun = m_run;
    setProgramming(programmingOn);
    // A stop that races the device's "OK": the worker's report comes at once, and the one
    // message the installer sees says what the device holds.
    if (!programmingOn && progThread && !endStoppedRun(progThread, stoppedRun)) {
        showMessage(stoppedReason(true) + QStringLiteral(" УОО K7T остался не запрограммированным.\n\n"
                                   "Проверьте, что перемычка программирования установлена,а 1-й вывод кабеля FTDI "
                                   "соответствует 1-му контакту на плате УОО K7T. Передерните питание УОО и повторите "
                                   "попытку программирования."),
                    QStringLiteral("Операция не завершена"), MsgButtons::Ok, true);
    }
}

void TForm1::setProgramming(bool on)
{
    updateServiceButtons();
    if (on) {
        ui->ProgBtn->setText(QStringLiteral("Остановить"));
    } else {
        ui->ProgBtn->setText(QStringLiteral("Программировать"));
        ui->Progress->setValue(0);
    }
    ui->SpeedButton1->setEnabled(!on);
    ui->verifyCheck->setEnabled(!on);
    ui->BitBtn1->setEnabled(!on);
    ui->SetsGrid->setEnabled(!on);
    if (on)
        Timer1->start();
    else
        Timer1->stop();
    ui->Progress->setVisible(on);

    if (!on) {
        if (progThread) {
            progThread->stopLink();
            progThread->requestInterruption();
        }
        return;
    }
    const quint64 run = beginRun();
    selectCable();
    const int slot = currentSlot;
    programmedSlot = slot;
    auto* worker = new TProgThread(cards.slot(slot), chosenSerial, work, this,
                                   [this, run, slot] { reportProgramming(run, slot); }, *linkClock);
    worker->setSlot(slot);
    worker->setVerification(ui->verifyCheck->isChecked());
    if (!worker->link.logReady()) {
        const QString reason = worker->link.logError();
        delete worker;
        programmingOn = false;
        setProgramming(false);
        showMessage(logFailureText(reason), kAttentionCaption);
        return;
    }
    progThread = worker;
    connect(worker, &QThread::finished, this, [this, guard = QPointer<QThread>(worker)] {
        if (guard)
            workerFinished(guard);
    });
    worker->start();
}

quint64 TForm1::beginRun()
{
    // From here on the reports of earlier workers are stale: they leave the window alone.
    const quint64 run = ++m_run;
    // Never two connections at once: a stopped worker that is still ending goes first.
    for (LinkWorker* earlier : {static_cast<LinkWorker*>(progThread), static_cast<LinkWorker*>(readThread)}) {
        if (earlier)
            earlier->stopLink();
        waitForWorker(earlier);
    }
    return run;
}

bool TForm1::endStoppedRun(QThread* worker, quint64 run)
{
    waitForWorker(worker, stopWaitMs);
    return m_lastReport.run == run && m_lastReport.succeeded;
}

void TForm1::reportProgramming(quint64 run, int slot)
{
    // Only the report of the current run changes the window; a stale one records its outcome.
    const bool current = run == m_run && !m_closing;
    m_lastReport = {run, work.workSucceeded};
    if (current) {
        Timer1->stop();
        ui->Progress->setValue(0);
    }
    using Check = WorkResults::Check;
    if (work.workSucceeded && work.check == Check::Different) {
        // The device confirmed, but holds other bytes: the card is not stamped.
        if (!m_closing)
            showMessage(QStringLiteral("Программирование НЕ подтверждено!\n\n"
                                       "Прочитанные настройки отличаются от записанных (%1 байт). "
                                       "Повторите программирование.")
                            .arg(work.differentBytes),
                        QStringLiteral("Операция не завершена"));
    } else if (work.workSucceeded && slot >= 0 && slot < kCardSlots) {
        // The device holds this image now, whatever happened to the run on this side.
        CardRecord& card = cards.slot(slot);
        card.programmedAt = oleNow();
        card.prevProgId = card.progId.value();
        card.progId = work.lastImageCrc;
        RefreshCardRow(slot);
        // On disk before the message: the device holds the new identifier already, and the
        // installer may leave the message open while the session ends or the power goes.
        saveCards();
        if (companyStore)
            companyStore->cardChanged(slot);
        QString text = QStringLiteral("Программирование произведено успешно!\n\n"
                                      "Выключите УОО и снимите перемычку программирования.\n"
                                      "На ПЦН удалите и снова поставьте УОО на обслуживание!");
        if (work.check == Check::Equal)
            text += QStringLiteral("\n\nПроверено: устройство хранит записанные настройки.");
        else if (work.check == Check::Failed)
            text += QStringLiteral("\n\nПроверка не выполнена: ") + work.checkFailure;
        if (!m_closing)
            showMessage(text, QStringLiteral("Операция завершена"));
    } else if (work.workFailed && current && programmingOn) {
        // After a stop the stop message is the one the installer sees.
        showMessage(QStringLiteral("Программирование НЕ проведено!\n\nПричина:\n") + work.failureReason
                        + QStringLiteral("\n\n"),
                    kAttentionCaption);
    }
    showJournalError();
    if (!current)
        return;
    ui->SpeedButton1->setEnabled(true);
    ui->verifyCheck->setEnabled(true);
    ui->BitBtn1->setEnabled(true);
    ui->SetsGrid->setEnabled(true);
    ui->ProgBtn->setText(QStringLiteral("Программировать"));
    ui->Progress->hide();
    programmingOn = false;
}

void TForm1::SpeedButton1Click()
{
    readingOn = !readingOn;
    updateServiceButtons();
    ui->ProgBtn->setEnabled(!readingOn);
    ui->BitBtn1->setEnabled(!readingOn);
    ui->SetsGrid->setEnabled(!readingOn);
    ui->Progress->setVisible(readingOn);
    if (readingOn) {
        ui->SpeedButton1->setText(QStringLiteral("Остановить"));
    } else {
        ui->SpeedButton1->setText(QStringLiteral("Считать"));
        ui->Progress->setValue(0);
        if (readThread) {
            readThread->stopLink();
            readThread->requestInterruption();
        }
    }
    if (readingOn)
        Timer1->start();
    else
        Timer1->stop();
    if (!readingOn) {
        // A reading that ended well just as it was stopped shows its data instead.
        if (!readThread || !endStoppedRun(readThread, m_run))
            showMessage(stoppedReason(false), QStringLiteral("Внимание!"), MsgButtons::Ok, true);
        return;
    }
    const quint64 run = beginRun();
    selectCable();
    auto* worker = new TReadThread(chosenSerial, work, this, [this, run] { reportReading(run); }, *linkClock);
    if (!worker->link.logReady()) {
        const QString reason = worker->link.logError();
        delete worker;
        readingOn = false;
        updateServiceButtons();
        Timer1->stop();
        ui->Progress->setValue(0);
        ui->Progress->hide();
        ui->SpeedButton1->setText(QStringLiteral("Считать"));
        ui->ProgBtn->setEnabled(true);
        ui->BitBtn1->setEnabled(true);
        ui->SetsGrid->setEnabled(true);
        showMessage(logFailureText(reason), kAttentionCaption);
        return;
    }
    readThread = worker;
    connect(worker, &QThread::finished, this, [this, guard = QPointer<QThread>(worker)] {
        if (guard)
            workerFinished(guard);
    });
    worker->start();
}

void TForm1::reportReading(quint64 run)
{
    // Only the report of the current run changes the window; a stale one keeps its data.
    m_lastReport = {run, work.workSucceeded};
    if (run != m_run || m_closing)
        return;
    Timer1->stop();
    ui->Progress->setValue(0);
    if (work.workSucceeded) {
        if (!Form2)
            Form2 = new TForm2(this);
        Form2->setCards(cardSet());
        Form2->setCompanyStore(companyStore);
        Form2->showReadImage(work.readImage, work.readVersion);
        Form2->exec();
    } else if (work.workFailed && readingOn) {
        showMessage(QStringLiteral("СЧИТЫВАНИЕ НЕ ПРОИЗВЕДЕНО\n\nПричина:\n") + work.failureReason
                        + QStringLiteral("\n\n"),
                    kAttentionCaption);
    }
    showJournalError();
    ui->BitBtn1->setEnabled(true);
    ui->SpeedButton1->setText(QStringLiteral("Считать"));
    ui->Progress->hide();
    ui->ProgBtn->setEnabled(true);
    ui->SpeedButton1->setEnabled(true);
    editMode = false;
    SetEditMode(false);
    readingOn = false;
}

void TForm1::showJournalError()
{
    // The run's rows are in the local journal now: the company's journal gets them too.
    if (companyStore)
        companyStore->exchangeRecorded();
    // Once per run, after the exchange's own message; the exchange itself is not affected.
    if (!work.journalError.isEmpty() && !m_closing)
        showMessage(QStringLiteral("Журнал обменов не записан: ") + work.journalError, kAttentionCaption);
}

void TForm1::workerFinished(QThread* worker)
{
    // The worker is let go once, by whichever comes first: its end signal or a wait for it.
    if (worker != progThread && worker != readThread)
        return;
    if (worker == progThread)
        progThread = nullptr;
    if (worker == readThread)
        readThread = nullptr;
    worker->deleteLater();
    if (!m_closing)
        updateServiceButtons();
}

bool TForm1::waitForWorker(QThread* worker, int timeoutMs)
{
    if (!worker)
        return true;
    // The worker's report is a blocking call into this thread, so events must keep running
    // while we wait; the installer's input waits until the worker has ended.
    const QPointer<QThread> guard(worker);
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    while (guard && !guard->wait(QDeadlineTimer(5))) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    if (guard)
        workerFinished(guard);
    return true;
}

void TForm1::stopWorkers()
{
    m_closing = true;
    for (TProgThread* worker = progThread; worker; worker = nullptr) {
        worker->stopLink();
        worker->requestInterruption();
        waitForWorker(worker);
    }
    for (TReadThread* worker = readThread; worker; worker = nullptr) {
        worker->stopLink();
        worker->requestInterruption();
        waitForWorker(worker);
    }
    // The window is going: let go of the ended workers now, which closes their cables.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace k7t
