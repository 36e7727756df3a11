#include "link/ftdi_controller.h"

#include "link/cable_driver.h"
#include "link/checksums.h"
#include "link/log_masking.h"
#include "main/text1251.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace k7t {
namespace {

constexpr int kReplyCapacity = 100;
constexpr uint32_t kWaitStepMs = 50; // a stop is noticed within one step of a long wait
constexpr int kEndFrameResends = 3;
constexpr int kEmptyFramesInARow = 3;

const char kLogName[] = "ProgLog.log";

// Why the log is refused when something other than a plain file stands in its place.
QString notAPlainFile(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("на его месте символическая ссылка");
    if (S_ISDIR(mode))
        return QStringLiteral("на его месте папка");
    return QStringLiteral("на его месте не обычный файл");
}

} // namespace

FTDI_Controller::FTDI_Controller(LinkClock& clockRef) : clock(clockRef)
{
    std::memset(deviceList, 0, sizeof deviceList);
    std::memset(sendBuffer, 0, sizeof sendBuffer);
    std::memset(replyBuffer, 0, sizeof replyBuffer);
    std::memset(dataBuffer, 0, sizeof dataBuffer);
    infoText = QStringLiteral("Н/Д");
    // Emptied at every connection; readable by its owner only. Only a plain file of our own is
    // taken: never through a symbolic link (whose target would be emptied), and never a FIFO
    // (which would block), a device or a folder; what stands there is left as it is.
    struct stat st {};
    if (::lstat(kLogName, &st) == 0 && !S_ISREG(st.st_mode)) { // not even opened: a device could act on it
        m_logError = notAPlainFile(st.st_mode);
        return;
    }
    const int fd = ::open(kLogName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        m_logError = ::lstat(kLogName, &st) == 0 && !S_ISREG(st.st_mode) ? notAPlainFile(st.st_mode)
                                                                          : QString::fromLocal8Bit(std::strerror(error));
        return;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_logError = notAPlainFile(st.st_mode);
        ::close(fd);
        return;
    }
    if (st.st_nlink > 1) { // a second name of another file, which emptying would destroy
        m_logError = QStringLiteral("это жёсткая ссылка на другой файл");
        ::close(fd);
        return;
    }
    if (::ftruncate(fd, 0) != 0) {
        m_logError = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::fchmod(fd, 0600);
    log = ::fdopen(fd, "wb");
    if (!log) {
        m_logError = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
    }
}

FTDI_Controller::~FTDI_Controller()
{
    close();
}

void FTDI_Controller::close()
{
    if (handle)
        FT_Close(handle);
    handle = nullptr;
    if (log)
        std::fclose(log);
    log = nullptr;
}

bool FTDI_Controller::logReady() const
{
    return log != nullptr;
}

void FTDI_Controller::setSerialNumber(const QString& serial)
{
    cableSerial = serial;
}

int FTDI_Controller::open(const uint8_t* data, int length)
{
    m_openError.clear();
    if (handle) { // a second open replaces the first cable
        FT_Close(handle);
        handle = nullptr;
    }
    DWORD count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK || count == 0)
        return 2;
    DWORD filled = DWORD(std::size(deviceList));
    std::memset(deviceList, 0, sizeof deviceList);
    if (FT_GetDeviceInfoList(deviceList, &filled) != FT_OK)
        return 1;
    if (filled == 0) // gone between the two calls
        return 2;
    QByteArray serial = cableSerial.toLatin1();
    if (serial.isEmpty())
        serial = QByteArray(deviceList[0].SerialNumber,
                            int(strnlen(deviceList[0].SerialNumber, sizeof deviceList[0].SerialNumber)));
    if (FT_OpenEx(serial.constData(), FT_OPEN_BY_SERIAL_NUMBER, &handle) != FT_OK) {
        handle = nullptr;
        m_openError = lastCableError();
        return 1;
    }
    // All four are made; any failure closes the cable again.
    FT_STATUS status = FT_SetBaudRate(handle, 115200);
    status |= FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    status |= FT_SetFlowControl(handle, FT_FLOW_NONE, 0, 0);
    status |= FT_SetLatencyTimer(handle, 100);
    if (status != FT_OK) {
        FT_Close(handle);
        handle = nullptr;
        m_openError = QStringLiteral("Не удалось настроить кабель %1.").arg(QString::fromLatin1(serial));
        return 1;
    }
    if (data && length > 0 && length < kLinkBufferSize) {
        std::memcpy(dataBuffer, data, size_t(length));
        dataLength = length;
    }
    return 0;
}

bool FTDI_Controller::startRunning()
{
    if (!handle)
        return false;
    running = true;
    if (m_stopRequested) // stop() came while the cable was being opened
        running = false;
    return true;
}

int FTDI_Controller::runExchange()
{
    return startRunning() ? exchange() : 1;
}

int FTDI_Controller::runReadingExchange()
{
    return startRunning() ? readingExchange() : 1;
}

void FTDI_Controller::stop()
{
    m_stopRequested = true;
    running = false;
}

FT_STATUS FTDI_Controller::readReply(int capacity, int* count)
{
    capacity = std::clamp(capacity, 0, kLinkBufferSize);
    std::memset(replyBuffer, 0, size_t(capacity));
    DWORD waiting = 0, txQueue = 0, events = 0;
    FT_STATUS status = FT_GetStatus(handle, &waiting, &txQueue, &events);
    if (status == FT_OK && waiting > 0 && waiting < DWORD(capacity)) {
        DWORD got = 0;
        status = FT_Read(handle, replyBuffer, waiting, &got);
        if (got > 0) {
            // Whatever the device sends: any frame in it (a data frame, or an echo of ours) is
            // logged with its secret bytes masked, placed at the frame expected now.
            const bool framed = std::find(replyBuffer, replyBuffer + got, uint8_t(0x3A)) != replyBuffer + got;
            const QString text = framed ? maskedFrameText(replyBuffer, int(got), m_rxFrameOffset)
                                        : hexText(replyBuffer, int(got));
            logLine(text, false);
        }
    } else if (status == FT_OK && waiting >= DWORD(std::max(capacity, 1))) {
        // Too much for one reply (boot text, noise): read and dropped, so that these stale bytes
        // cannot hide every later reply. The reply stays empty and matches nothing.
        uint8_t scratch[kLinkBufferSize];
        DWORD dropped = 0;
        while (status == FT_OK && dropped < waiting) {
            DWORD got = 0;
            status = FT_Read(handle, scratch, std::min<DWORD>(waiting - dropped, sizeof scratch), &got);
            if (got == 0)
                break;
            dropped += got;
        }
        logLine(QStringLiteral("%1 байт пропущено").arg(dropped), false);
    }
    m_lastWaiting = int(waiting);
    if (count)
        *count = int(waiting);
    return status;
}

void FTDI_Controller::logLine(const QString& text, bool tx)
{
    if (!log)
        return;
    const int32_t sinceStart = int32_t(clock.tickMs() - startTick);
    const QString line = clock.timeOfDay().toString(QStringLiteral("hh:mm:ss")) + QLatin1Char('(')
                         + QString::number(sinceStart) + QLatin1Char(')')
                         + (tx ? QLatin1String(" > [TX] ") : QLatin1String(" > [RX] ")) + text
                         + QLatin1String("\r\n");
    const QByteArray bytes = toCp1251(line);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), log);
    std::fflush(log);
}

bool FTDI_Controller::replyIs(const char* word) const
{
    const size_t length = std::strlen(word);
    return m_lastWaiting == int(length) && std::memcmp(replyBuffer, word, length) == 0;
}

FT_STATUS FTDI_Controller::writeWord(const char* word, DWORD* written)
{
    return FT_Write(handle, word, DWORD(std::strlen(word)), written);
}

void FTDI_Controller::waitWhileRunning(uint32_t ms)
{
    while (ms > 0 && running) {
        const uint32_t step = std::min(ms, kWaitStepMs);
        clock.sleepMs(step);
        ms -= step;
    }
}

// Attention: "RJGV_S1N" every 200 ms until the device answers "READY" (then 0), or the
// exchange's result: 1 cable failure, 2 stopped, 3 "ERROR".
int FTDI_Controller::attention()
{
    DWORD written = 0;
    int waiting = 0;
    while (running) {
        const FT_STATUS status = writeWord("RJGV_S1N", &written);
        logLine(QStringLiteral("RJGV_S1N"), true);
        if (status != FT_OK)
            return 1;
        waitWhileRunning(200);
        if (readReply(kReplyCapacity, &waiting) != FT_OK)
            return 1;
        if (replyIs("ERROR"))
            return 3;
        if (replyIs("READY"))
            return 0;
    }
    return 2;
}

// The programming exchange: attention, write request, then the image in frames of up to
// 32 bytes, each sent when the device asks with "NEXT", and the end frame.
int FTDI_Controller::exchange()
{
    const int imageLength = std::clamp(dataLength, 0, kLinkBufferSize);
    std::memcpy(sendBuffer, dataBuffer, size_t(imageLength));
    DWORD written = 0;
    int waiting = 0;

    startTick = clock.tickMs();
    logLine(QStringLiteral("==== START PROGRAMMING ===="), true);

    if (const int result = attention())
        return result;

    // Write request: "WRITE" every 51 polls of 10 ms until "READY" or "READYNEXT".
    bool framePending = false;
    bool ready = false;
    for (int k = 0; running;) {
        if (k == 0) {
            if (writeWord("WRITE", &written) != FT_OK || written < 5)
                return 1;
            logLine(QStringLiteral("WRITE"), true);
        }
        clock.sleepMs(10);
        if (++k > 50)
            k = 0;
        if (readReply(kReplyCapacity, &waiting) != FT_OK)
            return 1;
        if (replyIs("ERROR"))
            return 3;
        if (replyIs("READY") || replyIs("READYNEXT")) {
            framePending = replyIs("READYNEXT");
            ready = true;
            break;
        }
    }
    if (!ready)
        return 2;

    // Transfer.
    uint8_t frame[32 + 3];
    int frameLength = 32;
    int offset = 0;
    int frameOffset = 0;
    auto buildFrame = [&](int length) {
        frame[0] = 0x3A;
        frame[1] = uint8_t(length);
        std::memcpy(frame + 2, sendBuffer + offset, size_t(length));
        frame[2 + length] = negSum8(frame, 2 + length);
        frameLength = length;
        frameOffset = offset;
    };
    buildFrame(32);
    int endFramesSent = 0;
    for (int w = 0; running;) {
        if (framePending) {
            const FT_STATUS status = FT_Write(handle, frame, DWORD(frameLength + 3), &written);
            logLine(maskedFrameText(frame, frameLength + 3, frameOffset), true);
            if (status != FT_OK || written < DWORD(frameLength + 3))
                return 1;
            if (frameLength == 0)
                ++endFramesSent;
            offset += 32;
            framePending = false;
            w = 0;
        } else {
            m_rxFrameOffset = frameOffset; // a device or cable may echo the frame just sent
            const FT_STATUS status = readReply(kReplyCapacity, &waiting);
            m_rxFrameOffset = 0;
            if (status != FT_OK)
                return 1;
            if (replyIs("NEXT")) {
                if (offset < imageLength) {
                    buildFrame(std::min(32, imageLength - offset));
                } else {
                    // The end frame 3A 00 C6, sent again at most three times to a device
                    // that keeps asking.
                    if (endFramesSent > kEndFrameResends)
                        return 3;
                    buildFrame(0);
                }
                framePending = true;
            } else if (replyIs("OK")) {
                // Only the end frame can be answered with "OK": before it, the device has not
                // received the whole image, whatever it says.
                return endFramesSent > 0 ? 0 : 3;
            } else if (replyIs("ERROR")) {
                return 3;
            }
        }
        if (!framePending) {
            clock.sleepMs(10);
            if (++w > 400)
                return 3;
        }
    }
    return 2;
}

FTDI_ReadCtrl::FTDI_ReadCtrl(LinkClock& clockRef) : FTDI_Controller(clockRef)
{
    infoText = QStringLiteral("Н/Д");
}

int FTDI_ReadCtrl::exchange()
{
    return readingExchange();
}

// The reading exchange: attention, the version query, the read request, then one data
// frame per "NEXT" until the end frame; "OK" or "ERROR" tells the device how it ended.
int FTDI_Controller::readingExchange()
{
    dataLength = 0; // only a reading that ends well leaves a block here
    DWORD written = 0;
    int waiting = 0;

    startTick = clock.tickMs();
    logLine(QStringLiteral("==== START READING ===="), true);
    infoText = QStringLiteral("Н/Д");

    if (const int result = attention())
        return result;

    // Version query: at most four attempts; without an answer the version stays "Н/Д".
    for (int attempt = 0; attempt < 4 && running; ++attempt) {
        const FT_STATUS status = writeWord("DEVICE", &written);
        logLine(QStringLiteral("DEVICE"), true);
        if (status != FT_OK)
            return 1;
        waitWhileRunning(500);
        if (readReply(kReplyCapacity, &waiting) != FT_OK)
            return 1;
        if (!replyIs("ERROR") && waiting == 6 && replyBuffer[0] == 0x3A && replyBuffer[1] == 3
            && replyBuffer[5] == negSum8(replyBuffer, 5)) {
            infoText = QString::asprintf("%d.%d.%d", replyBuffer[2], replyBuffer[3], replyBuffer[4]);
            break;
        }
    }

    bool ready = false;
    while (running) {
        const FT_STATUS status = writeWord("READ", &written);
        logLine(QStringLiteral("READ"), true);
        if (status != FT_OK)
            return 1;
        waitWhileRunning(500);
        if (readReply(kReplyCapacity, &waiting) != FT_OK)
            return 1;
        if (replyIs("ERROR"))
            return 3;
        if (replyIs("READY")) {
            ready = true;
            break;
        }
    }
    if (!ready)
        return 2;

    static const uint8_t next[4] = {'N', 'E', 'X', 'T'};
    bool sendPending = true, done = false, failed = false;
    int received = 0;
    int emptyFrames = 0; // in a row: an end frame with other bytes behind it counts as one
    for (int w = 0; running && !done && !failed;) {
        if (sendPending) {
            const FT_STATUS status = FT_Write(handle, next, 4, &written);
            logLine(hexText(next, 4), true);
            if (status != FT_OK || written < 4)
                return 1;
            sendPending = false;
            w = 0;
        } else {
            m_rxFrameOffset = received;
            const FT_STATUS status = readReply(kReplyCapacity, &waiting);
            m_rxFrameOffset = 0;
            if (status != FT_OK)
                return 1;
            if (replyBuffer[0] == 0x3A) {
                const int n = replyBuffer[1];
                if (n == 0 && replyBuffer[2] == 0xC6 && waiting == 3) {
                    done = true;
                    break;
                }
                if (n < 36) {
                    // A frame must arrive whole: a part of one is never completed with the
                    // zero bytes behind it in the buffer.
                    if (waiting < n + 3 || replyBuffer[n + 2] != negSum8(replyBuffer, n + 2))
                        failed = true;
                    else if (received + n > kLinkBufferSize)
                        failed = true;
                    else if (n == 0 && ++emptyFrames > kEmptyFramesInARow)
                        failed = true; // a device that never ends the reading cleanly
                    else {
                        if (n > 0)
                            emptyFrames = 0;
                        std::memcpy(dataBuffer + received, replyBuffer + 2, size_t(n));
                        received += n;
                        sendPending = true;
                    }
                }
            }
        }
        if (!sendPending) {
            clock.sleepMs(10);
            if (++w > 200)
                failed = true;
        }
    }
    if (!running)
        return 2;
    if (failed) {
        FT_Write(handle, "ERROR", 5, &written);
        return 3;
    }
    FT_Write(handle, "OK", 2, &written);
    dataLength = received;
    return 0;
}

} // namespace k7t
