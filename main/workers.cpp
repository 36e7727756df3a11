/*
 * Runs one cable session per worker thread. The worker opens the cable and runs its exchanges over
 * its own controller. It turns what came back into journal rows, stores them, then blocks until
 * the window thread's report has run, and only then closes the cable. Results reach the window
 * through a WorkResults it shares with the worker. Programming can read the device before writing
 * and read it back afterwards to compare it with the image; reading takes the block only when its
 * CRC checks.
 */
#include "main/workers.h"

#include "journal/journal_store.h"
#include "link/checksums.h"
#include "main/text1251.h"

#include <QDateTime>

#include <cstring>

namespace k7t {

QString openFailureReason(int openResult, const QString& detail)
{
    // Result 2 names a missing cable alone; every other result reads as the driver not answering.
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
    // Result 1 is a failure at the cable; any other result reads as an error reported by the
    // device, worded for programming or for reading.
    if (exchangeResult == 1)
        return QStringLiteral("Ошибка при обращении к устройству FTDI.");
    return programming ? QStringLiteral("УОО вернул ошибку при программировании")
                       : QStringLiteral("УОО вернул ошибку при считывании");
}

QString stoppedReason(bool programming)
{
    return programming ? QStringLiteral("Программирование ОСТАНОВЛЕНО!") : QStringLiteral("Считывание ОСТАНОВЛЕНО!");
}

namespace {

const QString kBadData = QStringLiteral("Получены неверные данные от УОО.");

// The reason a journal row keeps for an exchange's result.
QString resultReason(int result, bool programming)
{
    // Result 0 leaves the reason empty, 2 is a stop, and any other result is an exchange failure.
    if (result == 0)
        return QString();
    return result == 2 ? stoppedReason(programming) : exchangeFailureReason(result, programming);
}

QByteArray bytesOf(const uint8_t* data, int length)
{
    return QByteArray(reinterpret_cast<const char*>(data), length);
}

// The CRC a 300-byte block carries in its last two bytes.
int storedCrc(const QByteArray& block)
{
    // The low byte is at 298 and the high byte at 299. A block of any other size, such as the
    // empty block a failed reading leaves, gives -1.
    return block.size() == kImageSize ? int(uint8_t(block[298])) | int(uint8_t(block[299])) << 8 : -1;
}

} // namespace

LinkWorker::LinkWorker(FTDI_Controller& connection, const QString& serial, WorkResults& results, QObject* reportTo,
                       std::function<void()> report)
    : m_connection(connection), m_serial(serial), m_results(results), m_reportTo(reportTo), m_report(std::move(report))
{
}

bool LinkWorker::openCable()
{
    // The flags and check fields of the previous run are cleared before anything else.
    // failureReason is not cleared, but every place that sets workFailed writes it too.
    m_results.workSucceeded = false;
    m_results.workFailed = false;
    m_results.check = WorkResults::Check::Off;
    m_results.differentBytes = 0;
    m_results.checkFailure.clear();
    m_results.journalError.clear();
    m_connection.setSerialNumber(m_serial);
    const int opened = m_connection.open(nullptr, 0);
    if (opened == 0)
        return true;
    m_results.workFailed = true;
    m_results.failureReason = openFailureReason(opened, m_connection.openError());
    return false;
}

QString LinkWorker::openedSerial() const
{
    // With no serial set, the name reported is that of the first listed device, read up to its
    // first zero byte or the end of the field.
    if (!m_serial.isEmpty())
        return m_serial;
    const auto& first = m_connection.deviceList[0].SerialNumber;
    return QString::fromLatin1(first, int(strnlen(first, sizeof first)));
}

journal::Entry LinkWorker::readDevice(journal::Kind kind, bool* valid)
{
    const int result = m_connection.runReadingExchange();
    journal::Entry row;
    row.kind = kind;
    row.result = result;
    row.reason = resultReason(result, false);
    row.cableSerial = openedSerial();
    row.firmware = m_connection.infoText;
    if (result == 0 && m_connection.dataLength == kImageSize)
        row.block = bytesOf(m_connection.dataBuffer, kImageSize);
    row.imageCrc = storedCrc(row.block);
    *valid = !row.block.isEmpty() && crc16(m_connection.dataBuffer, kImageSize) == 0;
    // valid needs the CRC over all 300 bytes, the two stored ones included, to come out 0. A
    // successful exchange whose block is short or fails that check is journalled as result 3 with
    // the bad-data reason.
    if (result == 0 && !*valid) {
        row.result = 3;
        row.reason = kBadData;
    }
    row.time = QDateTime::currentDateTime();
    return row;
}

void LinkWorker::recordAndReport(const QVector<journal::Entry>& rows)
{
    m_results.journalError = journal::recordRun(rows);
    reportAndWait();
}

void LinkWorker::reportAndWait()
{
    // The report runs in the window's thread, and this call returns only after it has finished, so
    // the window reads WorkResults while the worker still holds the cable. reportTo must live in
    // another thread, or a blocking queued call deadlocks.
    QMetaObject::invokeMethod(m_reportTo, m_report, Qt::BlockingQueuedConnection);
    // The worker ends here: the cable and the log are free for the next connection.
    m_connection.close();
}

// The base stores a reference to link, which is built only after the base; the base constructor
// only stores it, so nothing touches the controller before it exists.
TProgThread::TProgThread(const CardRecord& card, const QString& serial, WorkResults& results, QObject* reportTo,
                         std::function<void()> report, LinkClock& clock)
    : LinkWorker(link, serial, results, reportTo, std::move(report)), link(clock), m_card(card)
{
}

void TProgThread::run()
{
    uint8_t image[kImageSize] = {};
    // The lastImageCrc that the build leaves is the CRC every row of this run carries as imageCrc,
    // even when the cable never opens.
    const int length = buildDeviceImage(&m_card, image, &m_results.lastImageCrc);
    // Every row of the run names the card.
    const auto ofCard = [this](journal::Entry row) {
        row.slot = m_slot;
        row.deviceCode = m_card.deviceCode;
        row.cardNumber = getText(m_card.cardNumber);
        row.objectName = getText(m_card.objectName);
        return row;
    };
    QVector<journal::Entry> rows;
    journal::Entry programming = ofCard({});
    programming.kind = journal::Kind::Programming;
    programming.imageCrc = m_results.lastImageCrc;
    // A cable that does not open gives a single row, kNotOpened, with the open failure's text.
    if (!openCable()) {
        programming.result = journal::kNotOpened;
        programming.reason = m_results.failureReason;
        rows << programming;
        recordAndReport(rows);
        return;
    }
    programming.cableSerial = openedSerial();
    // Starting at 2, the stopped result, means a run stopped during the reading before is
    // journalled as stopped, with nothing written.
    int result = 2;
    bool valid = false;
    if (m_verify) {
        // What the device held before: a blank or unreadable device is no reason to stop. The
        // row names the card its block holds, as a plain reading does, not the card about to
        // be written.
        rows << readDevice(journal::Kind::Before, &valid);
        programming.firmware = rows.last().firmware;
    }
    // rows.last() is read only when m_verify is set, and it is then the Before row. A failed
    // before-reading (1 or 3) still lets the write go ahead.
    if (!m_verify || rows.last().result != 2) {
        std::memcpy(link.dataBuffer, image, size_t(length));
        link.dataLength = length;
        result = link.runExchange();
    }
    programming.result = result;
    programming.reason = resultReason(result, true);
    programming.time = QDateTime::currentDateTime();
    // Only results 1 and 3 mark the run failed; a stop leaves both flags false.
    if (result == 1 || result == 3) {
        m_results.workFailed = true;
        m_results.failureReason = programming.reason;
    }
    if (result == 0) {
        m_results.workSucceeded = true;
        programming.progId = m_results.lastImageCrc;
        programming.block = bytesOf(image, length);
    }
    rows << programming;
    // The read-back runs only after a confirmed write, and its row is tagged with the card, unlike
    // the Before row.
    if (result == 0 && m_verify)
        rows << ofCard(verify(image));
    recordAndReport(rows);
}

journal::Entry TProgThread::verify(const uint8_t* image)
{
    bool valid = false;
    journal::Entry row = readDevice(journal::Kind::Verification, &valid);
    row.imageCrc = m_results.lastImageCrc;
    // A whole block is compared even when its CRC failed: the result 3 from readDevice is then
    // replaced by 0 or kDifferent, by byte count. imageCrc becomes the written image's CRC, not
    // the CRC stored in the block.
    if (row.block.size() == kImageSize) {
        // The whole block arrived: what counts is whether it is the image, byte for byte.
        const int different = journal::differingBytes(row.block, bytesOf(image, kImageSize));
        m_results.differentBytes = different;
        m_results.check = different == 0 ? WorkResults::Check::Equal : WorkResults::Check::Different;
        row.result = different == 0 ? 0 : journal::kDifferent;
        row.reason = different == 0 ? QString()
                                    : QStringLiteral("Прочитанные настройки отличаются от записанных (%1 байт).")
                                          .arg(different);
        if (different == 0)
            row.progId = m_results.lastImageCrc;
    } else {
        // No whole block arrived, so the check failed, and the row keeps the reading's result and
        // reason.
        m_results.check = WorkResults::Check::Failed;
        m_results.checkFailure = row.reason;
    }
    return row;
}

TReadThread::TReadThread(const QString& serial, WorkResults& results, QObject* reportTo, std::function<void()> report,
                         LinkClock& clock)
    : LinkWorker(link, serial, results, reportTo, std::move(report)), link(clock)
{
}

void TReadThread::run()
{
    // readImage is zeroed first so that a failed reading never leaves an earlier device's image
    // behind.
    std::memset(m_results.readImage, 0, sizeof m_results.readImage);
    journal::Entry row;
    row.kind = journal::Kind::Reading;
    if (!openCable()) {
        row.result = journal::kNotOpened;
        row.reason = m_results.failureReason;
        recordAndReport({row});
        return;
    }
    bool valid = false;
    row = readDevice(journal::Kind::Reading, &valid);
    // Success needs both the CRC check and acceptReadImage, which is given readImage to fill. A
    // block that passes its CRC but is refused there keeps result 0 and sets neither flag, and so
    // does a stop.
    if (valid && acceptReadImage(link.dataBuffer, link.dataLength, m_results.readImage)) {
        m_results.readVersion = link.infoText;
        m_results.workSucceeded = true;
    } else if (row.result == 1 || row.result == 3) {
        m_results.workFailed = true;
        m_results.failureReason = row.reason;
    }
    recordAndReport({row});
}

} // namespace k7t
