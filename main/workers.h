#pragma once
// The programming and reading workers: one connection each, one exchange, then a report
// that runs in the window thread while the worker waits for it.
#include "journal/journal.h"
#include "link/device_image.h"
#include "link/ftdi_controller.h"
#include "main/card_record.h"

#include <QObject>
#include <QString>
#include <QThread>
#include <functional>

namespace k7t {

// Written by the worker before its report, read by the report in the window thread.
struct WorkResults {
    bool workSucceeded = false;
    bool workFailed = false;
    QString failureReason;
    uint16_t lastImageCrc = 0;
    uint8_t readImage[kImageSize] = {};
    QString readVersion;
    // Programming with the check: what the device held after it (Off when not checked).
    enum class Check { Off, Equal, Different, Failed };
    Check check = Check::Off;
    int differentBytes = 0;   // Different: how many
    QString checkFailure;     // Failed: the reading's reason
    // Why the run's rows are not in the journal; empty when they are.
    QString journalError;
};

// Reason texts for the results of open and of the exchanges.
QString openFailureReason(int openResult, const QString& detail = QString());
QString exchangeFailureReason(int exchangeResult, bool programming);
QString stoppedReason(bool programming);

class LinkWorker : public QThread {
    Q_OBJECT
public:
    // report runs in the thread of reportTo (the window) while the worker waits.
    LinkWorker(FTDI_Controller& connection, const QString& serial, WorkResults& results, QObject* reportTo,
               std::function<void()> report);
    FTDI_Controller& connection() { return m_connection; }
    // Lowers the connection's running flag; the exchange ends at its next loop head.
    void stopLink() { m_connection.stop(); }

protected:
    // Opens the cable: true, or false with the failure and its reason in the result state.
    bool openCable();
    // The serial number of the cable opened.
    QString openedSerial() const;
    // Runs the reading exchange over the open cable: the journal row it leaves (result, reason,
    // firmware, the block when it arrived whole), valid when the block passed its check.
    journal::Entry readDevice(journal::Kind kind, bool* valid);
    // Adds the run's rows to the journal, then reports.
    void recordAndReport(const QVector<journal::Entry>& rows);
    void reportAndWait();
    FTDI_Controller& m_connection;
    QString m_serial;
    WorkResults& m_results;
    QObject* m_reportTo;
    std::function<void()> m_report;
};

class TProgThread : public LinkWorker {
    Q_OBJECT
public:
    TProgThread(const CardRecord& card, const QString& serial, WorkResults& results, QObject* reportTo,
                std::function<void()> report, LinkClock& clock = systemClock());
    FTDI_Controller link;
    // Reads the device before programming it and checks it after (off unless set).
    void setVerification(bool on) { m_verify = on; }
    // The card's slot, for the journal (-1: unknown).
    void setSlot(int slot) { m_slot = slot; }

protected:
    void run() override; // Execute

private:
    // After the device confirmed the image: reads it back and compares.
    journal::Entry verify(const uint8_t* image);
    CardRecord m_card;
    bool m_verify = false;
    int m_slot = -1;
};

class TReadThread : public LinkWorker {
    Q_OBJECT
public:
    TReadThread(const QString& serial, WorkResults& results, QObject* reportTo, std::function<void()> report,
                LinkClock& clock = systemClock());
    FTDI_ReadCtrl link;

protected:
    void run() override; // Execute
};

} // namespace k7t
