#include "main/workers.h"

#include "link/checksums.h"

#include <cstring>

namespace k7t {

QString openFailureReason(int openResult, const QString& detail)
{
    if (openResult == 2)
        return QStringLiteral("Кабель FTDI не найден.");
    QString text = QStringLiteral("Драйвер FTDI не отвечает.\nПроверьте наличие драйвера и перезапустите программу.");
    // The cable layer's own reason (which port, and what to do about it) when it has one.
    if (!detail.isEmpty())
        text += QLatin1Char('\n') + detail;
    return text;
}

QString exchangeFailureReason(int exchangeResult, bool programming)
{
    if (exchangeResult == 1)
        return QStringLiteral("Ошибка при обращении к устройству FTDI.");
    return programming ? QStringLiteral("УОО вернул ошибку при программировании")
                       : QStringLiteral("УОО вернул ошибку при считывании");
}

LinkWorker::LinkWorker(FTDI_Controller& connection, const QString& serial, WorkResults& results, QObject* reportTo,
                       std::function<void()> report)
    : m_connection(connection), m_serial(serial), m_results(results), m_reportTo(reportTo), m_report(std::move(report))
{
}

int LinkWorker::openAndExchange(const uint8_t* data, int length, bool programming)
{
    m_connection.setSerialNumber(m_serial);
    const int opened = m_connection.open(data, length);
    if (opened != 0) {
        m_results.workFailed = true;
        m_results.failureReason = openFailureReason(opened, m_connection.openError());
        return -1;
    }
    const int result = m_connection.runExchange();
    if (result == 1 || result == 3) {
        m_results.workFailed = true;
        m_results.failureReason = exchangeFailureReason(result, programming);
    }
    return result;
}

void LinkWorker::reportAndWait()
{
    QMetaObject::invokeMethod(m_reportTo, m_report, Qt::BlockingQueuedConnection);
    // The worker ends here: the cable and the log are free for the next connection.
    m_connection.close();
}

TProgThread::TProgThread(const CardRecord& card, const QString& serial, WorkResults& results, QObject* reportTo,
                         std::function<void()> report, LinkClock& clock)
    : LinkWorker(link, serial, results, reportTo, std::move(report)), link(clock), m_card(card)
{
}

void TProgThread::run()
{
    m_results.workSucceeded = false;
    m_results.workFailed = false;
    uint8_t image[kImageSize] = {};
    const int length = buildDeviceImage(&m_card, image, &m_results.lastImageCrc);
    if (openAndExchange(image, length, true) == 0)
        m_results.workSucceeded = true;
    reportAndWait();
}

TReadThread::TReadThread(const QString& serial, WorkResults& results, QObject* reportTo, std::function<void()> report,
                         LinkClock& clock)
    : LinkWorker(link, serial, results, reportTo, std::move(report)), link(clock)
{
}

void TReadThread::run()
{
    m_results.workSucceeded = false;
    m_results.workFailed = false;
    std::memset(m_results.readImage, 0, sizeof m_results.readImage);
    if (openAndExchange(nullptr, 0, false) == 0) {
        if (crc16(link.dataBuffer, link.dataLength) == 0 &&
            acceptReadImage(link.dataBuffer, link.dataLength, m_results.readImage)) {
            m_results.readVersion = link.infoText;
            m_results.workSucceeded = true;
        } else {
            m_results.workFailed = true;
            m_results.failureReason = QStringLiteral("Получены неверные данные от УОО.");
        }
    }
    reportAndWait();
}

} // namespace k7t
