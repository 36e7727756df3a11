#pragma once
// The programming and reading workers: one connection each, one exchange, then a report
// that runs in the window thread while the worker waits for it.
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
};

// Reason texts for the results of open and of the exchanges.
QString openFailureReason(int openResult, const QString& detail = QString());
QString exchangeFailureReason(int exchangeResult, bool programming);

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
    // Opens the cable and runs the exchange. Returns the exchange's result, or -1 when the
    // cable did not open; failures are written into the result state with their reason.
    int openAndExchange(const uint8_t* data, int length, bool programming);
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

protected:
    void run() override; // Execute

private:
    CardRecord m_card;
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
