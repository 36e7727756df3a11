#include "prog/prog.h"

#include "link/checksums.h"
#include "main/text1251.h"

#include <QMutexLocker>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

namespace k7t {

namespace {

constexpr char kWakeWord[] = "HOXHD_KLUDY_B0S";
constexpr int kWakeWordLength = 15;
constexpr int kWakeReplyCapacity = 100;
constexpr int kReceiveCapacity = 4096;
constexpr int kMaxPayload = int(sizeof(t_ftdi_data::data));
constexpr int kMaxPacket = kMaxPayload + 3;
constexpr uint32_t kOpenRetryMs = 3000;
constexpr uint32_t kOpenRetryStepMs = 100;
constexpr uint32_t kWakeWaitMs = 200;
constexpr uint32_t kErrorWaitMs = 100;
constexpr uint32_t kIdleStepMs = 10;
// The longest a serving pass waits for input: short enough that queued commands and stop
// are seen promptly, long enough that an idle link costs next to nothing.
constexpr uint32_t kInputWaitMs = 5;
// Sleeps of the link thread are cut into steps of this much, so stop is seen promptly.
constexpr uint32_t kSleepStepMs = 50;
// A device that has not answered the wake-up word for this long is named in the log.
constexpr uint32_t kSilentDeviceMs = 3000;
// A device that sends at least half of what the line carries (115200 baud: 11,520 bytes
// a second) for a whole second floods the link; a reception that does not fall silent for
// a second is ended there.
constexpr uint32_t kFloodBytesPerSecond = 5760;
constexpr uint32_t kLongestReceptionMs = 1000;

constexpr uint8_t kStatusRetries = 3;
constexpr uint32_t kStatusTimeoutMs = 200;
constexpr uint32_t kTableTimeoutMs = 3000;
constexpr uint32_t kLinkTimeoutMs = 30000;
constexpr char kCablePulledText[] = "Кабель FTDI отключён.";
constexpr int kMaxTableWrite = 253; // the count byte holds n + 2

const char* const kServiceErrorTexts[4] = {
    "Неверный заголовок, ошибка контрольной суммы, неверная длина командного пакета",
    "Нет такого кода команды",
    "Не допустимый параметр команды",
    "Код устройства уже есть в таблице",
};

t_ftdi_data blankRecord()
{
    t_ftdi_data record;
    std::memset(&record, 0, sizeof record);
    return record;
}

// The total length of the packet that begins with bytes (at least 3 of them), by its kind;
// 0 while it cannot be told yet or the reception is not to be cut.
size_t packetTotal(const std::vector<uint8_t>& bytes, bool awake)
{
    switch (bytes[1]) {
    case service::kStatus: return 12;
    case service::kKeyCode: return 7;
    case service::kReadTable: return size_t(bytes[2]) + 4;
    case service::kGsmLine: return bytes.size() >= 4 ? size_t(bytes[3]) + 6 : 0;
    case service::kLink: return 9;
    case service::kDeviceData: return 7;
    case service::kError: return 4;
    default: return awake ? 3 : 0;
    }
}

QString fromUtf8(const char* text) { return QString::fromUtf8(text); }

bool isBlank(QChar c) { return c.unicode() <= 0x20 || c.unicode() == 0x7F; }

// The text of a GSM line: from payload byte 2 to the first zero byte, trimmed of spaces
// and control characters at both ends.
QString gsmLineText(const t_ftdi_data& record)
{
    const char* text = reinterpret_cast<const char*>(record.data + 2);
    const size_t room = sizeof record.data - 2;
    QString line = fromCp1251(text, ::strnlen(text, room));
    int begin = 0;
    int end = int(line.size());
    while (begin < end && isBlank(line[begin]))
        ++begin;
    while (end > begin && isBlank(line[end - 1]))
        --end;
    return line.mid(begin, end - begin);
}

QString rawRecordText(const char* prefix, const t_ftdi_data& record)
{
    const int length = std::clamp(int(record.length), 0, kMaxPayload);
    return QLatin1String(prefix) + QString::number(uint32_t(record.length)) + QLatin1String("): ")
           + hexText(record.data, length);
}

} // namespace

// --- Reply queue -------------------------------------------------------------------------

ReplyQueue::Rank ReplyQueue::rankOf(uint8_t code)
{
    switch (code) {
    case service::kTxRecord:
    case service::kRxRecord:
        return Raw;
    case 0:
    case service::kDeviceData:
    case service::kGsmLine:
        return Unasked;
    default:
        return Answer;
    }
}

void ReplyQueue::push_back(const t_ftdi_data& record)
{
    const Rank rank = rankOf(record.code);
    if (size() >= kLimit) {
        // The oldest record of the lowest rank goes; a record ranking below everything
        // held is itself the one dropped.
        ++m_dropped;
        int lane = Raw;
        while (lane < rank && m_lanes[lane].empty())
            ++lane;
        if (m_lanes[lane].empty())
            return;
        m_lanes[lane].pop_front();
    }
    m_lanes[rank].push_back(Entry{m_order++, record});
}

bool ReplyQueue::take(t_ftdi_data& record)
{
    std::deque<Entry>* oldest = nullptr;
    for (std::deque<Entry>& lane : m_lanes)
        if (!lane.empty() && (!oldest || lane.front().order < oldest->front().order))
            oldest = &lane;
    if (!oldest)
        return false;
    record = oldest->front().record;
    oldest->pop_front();
    return true;
}

void ReplyQueue::clear()
{
    for (std::deque<Entry>& lane : m_lanes)
        lane.clear();
}

bool ReplyQueue::empty() const
{
    return size() == 0;
}

size_t ReplyQueue::size() const
{
    size_t n = 0;
    for (const std::deque<Entry>& lane : m_lanes)
        n += lane.size();
    return n;
}

uint64_t ReplyQueue::takeDropped()
{
    return std::exchange(m_dropped, 0);
}

// --- Link ------------------------------------------------------------------------------

FTDI_MorvekCtrl::FTDI_MorvekCtrl(LinkClock& clock) : m_clock(clock)
{
    std::memset(deviceList, 0, sizeof deviceList);
    std::memset(&currentCommand, 0, sizeof currentCommand);
    std::memset(&urgentCommand, 0, sizeof urgentCommand);
    std::memset(wakeReply, 0, sizeof wakeReply);
    QThread::start();
}

FTDI_MorvekCtrl::~FTDI_MorvekCtrl()
{
    running = false;
    requestInterruption();
    wait();
}

// --- Window thread -------------------------------------------------------------------

void FTDI_MorvekCtrl::setSerialNumber(const QString& serial)
{
    QMutexLocker locker(&lock);
    cableSerial = serial;
}

void FTDI_MorvekCtrl::start()
{
    clearExchange();
    awake = 0; // also after a stop the thread had not yet seen: a new start wakes the device
    running = true;
}

void FTDI_MorvekCtrl::stop()
{
    running = false;
}

bool FTDI_MorvekCtrl::isRunning() const
{
    return running;
}

void FTDI_MorvekCtrl::clearExchange()
{
    QMutexLocker locker(&lock);
    std::memset(&currentCommand, 0, sizeof currentCommand);
    sentTick = 0;
    linking = false;
    commandQueue.clear();
    replyQueue.clear();
    ++m_exchangeGeneration;
}

int FTDI_MorvekCtrl::pendingCount()
{
    QMutexLocker locker(&lock);
    return int(commandQueue.size()) + (sentTick != 0 ? 1 : 0);
}

void FTDI_MorvekCtrl::enqueueCommand(const t_ftdi_data& command)
{
    QMutexLocker locker(&lock);
    commandQueue.push_back(command);
}

void FTDI_MorvekCtrl::putUrgentCommand(const t_ftdi_data& command)
{
    QMutexLocker locker(&lock);
    urgentCommand = command;
}

bool FTDI_MorvekCtrl::takeReplyRecord(t_ftdi_data& record)
{
    QMutexLocker locker(&lock);
    return replyQueue.take(record);
}

uint8_t FTDI_MorvekCtrl::currentCommandCode()
{
    QMutexLocker locker(&lock);
    return currentCommand.code;
}

uint8_t FTDI_MorvekCtrl::currentCommandFirstByte()
{
    QMutexLocker locker(&lock);
    return currentCommand.data[0];
}

// --- Service commands ------------------------------------------------------------------

void FTDI_MorvekCtrl::setDeviceCode(quint32 code)
{
    m_deviceCode = code;
}

namespace {

t_ftdi_data command(uint8_t code, uint8_t retries, uint32_t timeoutMs)
{
    t_ftdi_data record = blankRecord();
    record.code = code;
    record.retries = retries;
    record.timeoutMs = timeoutMs;
    return record;
}

void putCode(t_ftdi_data& record, quint32 code)
{
    for (int i = 0; i < 4; ++i)
        record.data[i] = uint8_t(code >> (8 * i));
    record.length = 4;
}

} // namespace

void FTDI_MorvekCtrl::requestStatus()
{
    enqueueCommand(command(service::kStatus, kStatusRetries, kStatusTimeoutMs));
}

void FTDI_MorvekCtrl::setOutput(int bit, bool on)
{
    if (bit < 0 || bit > 7)
        return;
    const uint8_t mask = uint8_t(1u << bit);
    uint8_t bits = outputBits;
    bits = on ? uint8_t(bits | mask) : uint8_t(bits & ~mask);
    outputBits = bits;
    t_ftdi_data record = command(service::kOutputs, 0, kStatusTimeoutMs);
    record.data[0] = bits;
    record.length = 1;
    enqueueCommand(record);
}

void FTDI_MorvekCtrl::selectSim(bool on)
{
    setOutput(7, on);
}

void FTDI_MorvekCtrl::setGsmLog(bool on)
{
    t_ftdi_data record = command(service::kGsmLogMode, kStatusRetries, kStatusTimeoutMs);
    record.data[0] = on ? 1 : 0;
    record.length = 1;
    enqueueCommand(record);
}

void FTDI_MorvekCtrl::requestKeyCode()
{
    enqueueCommand(command(service::kKeyCode, kStatusRetries, kStatusTimeoutMs));
}

void FTDI_MorvekCtrl::readDeviceTable()
{
    t_ftdi_data record = command(service::kReadTable, kStatusRetries, kTableTimeoutMs);
    putCode(record, m_deviceCode);
    enqueueCommand(record);
}

void FTDI_MorvekCtrl::writeDeviceTable(const uint8_t* table, int n)
{
    if (n < 0 || n > kMaxTableWrite || (!table && n > 0))
        return;
    t_ftdi_data record = command(service::kWriteTable, 0, kTableTimeoutMs);
    putCode(record, m_deviceCode);
    record.data[4] = uint8_t(n + 2);
    if (n > 0)
        std::memcpy(record.data + 5, table, size_t(n));
    const uint16_t crc = crc16(table, n);
    record.data[5 + n] = uint8_t(crc & 0xFF);
    record.data[6 + n] = uint8_t(crc >> 8);
    record.length = n + 7;
    enqueueCommand(record);
}

void FTDI_MorvekCtrl::linkDevice(int mode, int slot, int type)
{
    if (mode != 0 && mode != 1)
        return;
    t_ftdi_data record = command(service::kLink, 0, mode == 1 ? kLinkTimeoutMs : 0);
    putCode(record, m_deviceCode);
    record.data[4] = uint8_t(mode);
    record.data[5] = mode == 1 ? uint8_t(slot) : 0;
    record.data[6] = mode == 1 ? uint8_t(type) : 0;
    record.length = 7;
    if (mode == 1) {
        linking = true;
        enqueueCommand(record);
    } else {
        putUrgentCommand(record);
    }
}

bool FTDI_MorvekCtrl::isLinking() const
{
    return linking;
}

int FTDI_MorvekCtrl::pollReply(t_ftdi_data& record, QString& text)
{
    // The error is cleared only once its text is made and its action taken: the link thread
    // waits while it is set, and must not send the next command before the device is to be
    // woken again, nor replace the command the time-out text names.
    int32_t error = linkError.load();
    if (error != 0) {
        // The cable failed while open: its failure is named, whatever status it gave.
        if (m_lostNotice.exchange(false)) {
            text = fromUtf8(kCablePulledText);
            linkError.compare_exchange_strong(error, 0);
            return service::kFailure;
        }
        // After a pull, the openings that fail until the cable is back are not told again.
        const bool gone = m_cableGone;
        switch (error) {
        case 1:
            text = gone ? QString()
                        : fromUtf8("Драйвер FTDI не отвечает. Проверьте наличие драйвера и перезапустите программу.");
            break;
        case 2:
            text = pendingCount() > 0 && !gone ? fromUtf8("Кабель FTDI не найден.") : QString();
            break;
        case 3:
            text = fromUtf8("Подключено более одного кабеля FTDI. Программирование возможно только через "
                            "один подключенный кабель");
            break;
        case service::kLinkErrorTimeout:
            text = fromUtf8("Таймаут ожидания ответа, cmd = ") + QString::number(currentCommandCode());
            awake = 0;
            break;
        default:
            text.clear();
            break;
        }
        linkError.compare_exchange_strong(error, 0);
        return service::kFailure;
    }

    if (m_lostNotice.exchange(false)) {
        text = fromUtf8(kCablePulledText);
        return service::kFailure;
    }
    if (m_connectedNotice.exchange(false)) {
        QMutexLocker locker(&lock);
        text = fromUtf8("Кабель FTDI подключён: ") + m_connectedSerial;
        return service::kNotice;
    }
    if (m_silenceNotice.exchange(false)) {
        text = fromUtf8("Устройство не отвечает. Проверьте кабель и режим программирования.");
        return service::kFailure;
    }
    if (m_floodNotice.exchange(false)) {
        text = fromUtf8("Устройство передаёт без остановки");
        return service::kFailure;
    }
    t_ftdi_data taken;
    if (!takeReplyRecord(taken)) {
        // Records dropped from a full queue are told once the window has caught up.
        uint64_t dropped = 0;
        {
            QMutexLocker locker(&lock);
            dropped = replyQueue.takeDropped();
        }
        if (dropped == 0)
            return service::kNothing;
        text = fromUtf8("Очередь ответов переполнена, пропущено записей: ") + QString::number(dropped);
        return service::kFailure;
    }
    int result = taken.code;
    const uint8_t* p = taken.data;
    switch (taken.code) {
    case service::kKeyCode:
        text = fromUtf8("Получен код радиоустройства");
        break;
    case service::kOutputs: {
        const uint8_t bits = outputBits;
        text = fromUtf8("Установлено значение выходов: ") + hexText(&bits, 1);
        break;
    }
    case service::kWriteTable:
        text = fromUtf8("Данные устройств записаны успешно");
        break;
    case service::kReadTable:
        if (crc16(p, std::clamp(int(taken.length), 0, kMaxPayload)) == 0) {
            text = fromUtf8("Получена таблица устройств");
        } else {
            text = fromUtf8("Ошибка: неверная контрольная сумма таблицы");
            result = service::kFailure;
        }
        break;
    case service::kLink:
        if (p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0)
            text = fromUtf8("Процедура привязки прервана");
        else
            text = fromUtf8("Привязано новое радио-устройство N") + QString::number(p[0] + 9) + fromUtf8(" тип ")
                   + QString::number(p[5]) + fromUtf8(" код ") + hexText(p + 1, 4);
        break;
    case service::kDeviceData:
        text = fromUtf8("Получены данные устройства: код ") + hexText(p, 4);
        break;
    case service::kGsmLogMode:
        text = currentCommandFirstByte() == 1 ? fromUtf8("Режим лога GSM включен") : fromUtf8("Режим лога GSM выключен");
        break;
    case service::kGsmLine:
        text = (p[0] != 0 ? QStringLiteral("TX: ") : QStringLiteral("RX: ")) + gsmLineText(taken);
        break;
    case service::kCodeMismatch:
        clearExchange();
        text = fromUtf8("Ошибка: несоответствие кода УОО");
        break;
    case service::kTxRecord:
        text = rawRecordText("TX(", taken);
        break;
    case service::kRxRecord:
        if (p[1] != service::kGsmLine)
            text = rawRecordText("RX(", taken);
        else
            text.clear();
        break;
    case service::kError:
        clearExchange();
        text = fromUtf8("Ошибка: ") + fromUtf8(kServiceErrorTexts[p[0] & 3]);
        break;
    default:
        text.clear();
        break;
    }
    record = taken;
    return result;
}

// --- Packets ---------------------------------------------------------------------------

int FTDI_MorvekCtrl::buildPacket(const t_ftdi_data& command, uint8_t* packet) const
{
    const int length = std::clamp(int(command.length), 0, kMaxPayload);
    packet[0] = service::kCommandStart;
    packet[1] = command.code;
    std::memcpy(packet + 2, command.data, size_t(length));
    packet[length + 2] = negSum8(packet, length + 2);
    return length + 3;
}

bool FTDI_MorvekCtrl::parsePacket(const uint8_t* bytes, int n, t_ftdi_data& reply)
{
    std::memset(&reply, 0, sizeof reply);
    if (!bytes || n < 3 || bytes[0] != service::kReplyStart || negSum8(bytes, n - 1) != bytes[n - 1])
        return false;
    const uint8_t kind = bytes[1];
    int total = 0;   // the packet's whole length, by its kind
    int first = 2;   // the first packet byte kept in the record
    int length = 0;  // the number of bytes kept
    switch (kind) {
    case 0:
    case service::kOutputs:
    case service::kWriteTable:
    case service::kGsmLogMode:
    case service::kCodeMismatch:
        total = 3;
        break;
    case service::kKeyCode:
    case service::kDeviceData:
        total = 7;
        length = 4;
        break;
    case service::kStatus:
        total = 12;
        length = 9;
        break;
    case service::kReadTable:
        total = bytes[2] + 4;
        first = 3;
        length = bytes[2];
        break;
    case service::kLink:
        total = 9;
        length = 6;
        break;
    case service::kGsmLine:
        if (n < 4)
            return false;
        total = bytes[3] + 6;
        length = bytes[3] + 3;
        break;
    case service::kError:
        total = 4;
        length = 1;
        break;
    default:
        return false;
    }
    // A packet cut short, or with bytes behind it, is not taken apart.
    if (n != total)
        return false;
    std::memcpy(reply.data, bytes + first, size_t(length));
    reply.length = length;
    if (kind == service::kStatus)
        outputBits = bytes[2];
    if (kind == service::kLink)
        linking = false;
    reply.code = kind;
    return true;
}

// --- Link thread -----------------------------------------------------------------------

void FTDI_MorvekCtrl::run()
{
    Execute();
}

void FTDI_MorvekCtrl::Execute()
{
    while (!isInterruptionRequested()) {
        runLink();
        m_clock.sleepMs(kIdleStepMs);
    }
    closeCable();
}

void FTDI_MorvekCtrl::sleepWhileRunning(uint32_t ms, uint32_t step)
{
    while (ms > 0 && running) {
        const uint32_t now = std::min(ms, step);
        m_clock.sleepMs(now);
        ms -= now;
    }
}

void FTDI_MorvekCtrl::closeCable()
{
    if (handle)
        FT_Close(handle);
    handle = nullptr;
    awake = 0;
    m_cableFailed = false;
    // A silent device is timed from the wake-up on an open cable only.
    m_wakeWaiting = false;
}

void FTDI_MorvekCtrl::loseCable(FT_STATUS status, bool setError)
{
    m_cableFailed = true;
    m_reopening = true;
    // The notice before the error, so the window finds both together.
    if (!m_cableGone.exchange(true))
        m_lostNotice = true;
    if (setError)
        linkError = int32_t(status);
}

int FTDI_MorvekCtrl::openCable()
{
    DWORD count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK || count == 0)
        return 2;
    // Room for 10: with more cables attached only the first 10 are listed.
    DWORD listed = DWORD(std::size(deviceList));
    std::memset(deviceList, 0, sizeof deviceList);
    if (FT_GetDeviceInfoList(deviceList, &listed) != FT_OK)
        return 1;
    QByteArray serial;
    {
        QMutexLocker locker(&lock);
        serial = cableSerial.toLatin1();
    }
    if (serial.isEmpty()) {
        if (listed == 0)
            return 2;
        serial = QByteArray(deviceList[0].SerialNumber,
                            int(::strnlen(deviceList[0].SerialNumber, sizeof deviceList[0].SerialNumber)));
    }
    FT_HANDLE opened = nullptr;
    if (FT_OpenEx(serial.constData(), FT_OPEN_BY_SERIAL_NUMBER, &opened) != FT_OK)
        return 1;
    handle = opened;
    const FT_STATUS baud = FT_SetBaudRate(handle, 115200);
    const FT_STATUS characteristics = FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    const FT_STATUS flow = FT_SetFlowControl(handle, FT_FLOW_NONE, 0, 0);
    const FT_STATUS timeouts = FT_SetTimeouts(handle, 50, 20);
    if (baud != FT_OK || characteristics != FT_OK || flow != FT_OK || timeouts != FT_OK) {
        FT_Close(handle);
        handle = nullptr;
        return 1;
    }
    m_openedSerial = serial;
    return 0;
}

FT_STATUS FTDI_MorvekCtrl::receivePacket(uint8_t* buffer, int capacity, int* count, int* received)
{
    std::memset(buffer, 0, size_t(capacity));
    *count = 0;
    std::vector<uint8_t> bytes; // the reception's first capacity bytes
    int total = 0;
    DWORD waiting = 0;
    DWORD txQueue = 0;
    DWORD events = 0;
    FT_STATUS status = FT_GetStatus(handle, &waiting, &txQueue, &events);
    if (status == FT_OK && waiting > 0) {
        uint32_t began = 0;
        while (running) {
            uint8_t byte = 0;
            DWORD got = 0;
            status = FT_Read(handle, &byte, 1, &got);
            if (status != FT_OK || got == 0)
                break;
            ++total;
            if (bytes.size() < size_t(capacity))
                bytes.push_back(byte);
            if (total >= capacity) {
                // It does not fit: read on to its silence and drop it, so its rest is not
                // taken for new receptions. One that never falls silent ends after a second.
                if (total == capacity)
                    began = m_clock.tickMs();
                else if (total % 256 == 0 && m_clock.tickMs() - began >= kLongestReceptionMs) {
                    m_floodNotice = !m_floodNamed;
                    m_floodNamed = true;
                    break;
                }
                continue;
            }
            if (bytes.size() >= 3) {
                const size_t packet = packetTotal(bytes, awake == 1);
                if (packet != 0 && bytes.size() >= packet)
                    break;
            }
        }
    }
    if (!bytes.empty())
        std::memcpy(buffer, bytes.data(), bytes.size());
    if (total > 0 && total < capacity)
        *count = total;
    if (received)
        *received = total;
    return status;
}

void FTDI_MorvekCtrl::appendReply(const t_ftdi_data& record)
{
    QMutexLocker locker(&lock);
    replyQueue.push_back(record);
}

void FTDI_MorvekCtrl::appendRawRecord(uint8_t code, const uint8_t* bytes, int count)
{
    t_ftdi_data record = blankRecord();
    record.code = code;
    record.length = std::clamp(count, 0, kMaxPayload);
    std::memcpy(record.data, bytes, size_t(record.length));
    appendReply(record);
}

bool FTDI_MorvekCtrl::wakeUp()
{
    while (running) {
        DWORD written = 0;
        // A cable that fails here has failed for good: it is opened afresh.
        const FT_STATUS wrote = FT_Write(handle, kWakeWord, kWakeWordLength, &written);
        if (wrote != FT_OK) {
            loseCable(wrote, false);
            break;
        }
        sleepWhileRunning(kWakeWaitMs, kSleepStepMs);
        if (!running)
            break;
        int count = 0;
        int received = 0;
        const FT_STATUS status =
            receivePacket(reinterpret_cast<uint8_t*>(wakeReply), kWakeReplyCapacity, &count, &received);
        if (status != FT_OK) {
            loseCable(status, false);
            break;
        }
        countReceived(received);
        // A device may talk on in the burst of its answer (boot text, a status of its own):
        // the answer counts, what follows it is dropped.
        if (received >= 5 && std::memcmp(wakeReply, "READY", 5) == 0) {
            awake = 1;
            noteAnswered();
            break;
        }
        noteUnanswered();
        if (count == 5 && std::memcmp(wakeReply, "ERROR", 5) == 0)
            break;
    }
    return awake == 1;
}

void FTDI_MorvekCtrl::sendUrgent()
{
    t_ftdi_data urgent;
    {
        QMutexLocker locker(&lock);
        if (urgentCommand.code == 0)
            return;
        urgent = urgentCommand;
        std::memset(&urgentCommand, 0, sizeof urgentCommand);
    }
    uint8_t packet[kMaxPacket];
    const int n = buildPacket(urgent, packet);
    DWORD written = 0;
    FT_Write(handle, packet, DWORD(n), &written);
    appendRawRecord(service::kTxRecord, packet, int(std::min<DWORD>(written, DWORD(n))));
}

bool FTDI_MorvekCtrl::sendStep()
{
    t_ftdi_data next;
    uint64_t generation = 0;
    const uint32_t now = m_clock.tickMs(); // never read under the lock: a test clock may stop here
    {
        QMutexLocker locker(&lock);
        const uint32_t sent = sentTick;
        if (sent != 0 && now - sent <= currentCommand.timeoutMs)
            return true; // still waiting for the reply
        if (sent != 0) {
            if (currentCommand.retries == 0) {
                sentTick = 0;
                linkError = service::kLinkErrorTimeout;
                return false;
            }
            commandQueue.push_front(currentCommand);
        }
        if (commandQueue.empty())
            return true;
        // A window may have cleared the wake-up since this pass looked at it: the command
        // then waits at the head of the queue, and the next pass wakes the device first
        // (its reply would otherwise be taken for an answer to the wake-up word).
        if (awake != 1) {
            sentTick = 0;
            return false;
        }
        currentCommand = commandQueue.front();
        commandQueue.pop_front();
        if (currentCommand.retries > 0)
            --currentCommand.retries;
        next = currentCommand;
        generation = m_exchangeGeneration;
    }
    uint8_t packet[kMaxPacket];
    const int n = buildPacket(next, packet);
    DWORD written = 0;
    const FT_STATUS status = FT_Write(handle, packet, DWORD(n), &written);
    if (status != FT_OK) {
        loseCable(status, true);
        return false;
    }
    appendRawRecord(service::kTxRecord, packet, int(std::min<DWORD>(written, DWORD(n))));
    const uint32_t tick = m_clock.tickMs();
    QMutexLocker locker(&lock);
    // A window that cleared the exchange meanwhile awaits nothing.
    if (generation == m_exchangeGeneration)
        sentTick = tick != 0 ? tick : 1;
    return true;
}

bool FTDI_MorvekCtrl::receiveStep()
{
    uint8_t buffer[kReceiveCapacity];
    int count = 0;
    int received = 0;
    const FT_STATUS status = receivePacket(buffer, kReceiveCapacity, &count, &received);
    if (status != FT_OK) {
        loseCable(status, true);
        return false;
    }
    countReceived(received);
    if (received >= kReceiveCapacity) {
        // Too long for any packet: one RX record of its beginning, and no reply.
        appendRawRecord(service::kRxRecord, buffer, kReceiveCapacity);
        return true;
    }
    if (count == 0)
        return true;
    appendRawRecord(service::kRxRecord, buffer, count);
    t_ftdi_data reply;
    if (!parsePacket(buffer, count, reply))
        return true;
    QMutexLocker locker(&lock);
    replyQueue.push_back(reply);
    if (reply.code == currentCommand.code || reply.code == service::kError)
        sentTick = 0;
    return true;
}

// The pass's yield: a wait for input while nothing else is due, bounded so that queued
// commands and stop are seen within a few milliseconds; a zero sleep otherwise.
void FTDI_MorvekCtrl::waitForWork()
{
    const uint32_t wait = inputWaitMs();
    if (wait > 0)
        FT_WaitForInput(handle, wait);
    else
        m_clock.sleepMs(0);
}

uint32_t FTDI_MorvekCtrl::inputWaitMs()
{
    if (!handle || linkError != 0 || awake != 1 || m_cableFailed)
        return 0;
    const uint32_t now = m_clock.tickMs();
    QMutexLocker locker(&lock);
    if (urgentCommand.code != 0)
        return 0;
    const uint32_t sent = sentTick;
    if (sent == 0)
        return commandQueue.empty() ? kInputWaitMs : 0;
    const uint32_t elapsed = now - sent;
    if (elapsed > currentCommand.timeoutMs)
        return 0;
    return std::min<uint32_t>(kInputWaitMs, currentCommand.timeoutMs - elapsed + 1);
}

void FTDI_MorvekCtrl::runLink()
{
    while (running) {
        // Opening, retried every 3 s.
        while (running) {
            const int opened = openCable();
            if (opened == 0) {
                // A cable plugged in (again) while the window is open is named.
                if (m_reopening) {
                    {
                        QMutexLocker locker(&lock);
                        m_connectedSerial = QString::fromLatin1(m_openedSerial);
                    }
                    m_connectedNotice = true;
                }
                m_reopening = false;
                m_cableGone = false;
                break;
            }
            m_reopening = true;
            linkError = opened;
            sleepWhileRunning(kOpenRetryMs, kOpenRetryStepMs);
        }
        // Serving, until stopped or the cable failed.
        while (running) {
            waitForWork();
            if (linkError != 0) {
                sleepWhileRunning(kErrorWaitMs, kErrorWaitMs);
                continue;
            }
            if (m_cableFailed) {
                // The window has taken the error: open the cable afresh, after the same pause
                // as a failed opening, so a cable that opens but fails every write is not
                // reopened in a tight loop.
                closeCable();
                sleepWhileRunning(kOpenRetryMs, kOpenRetryStepMs);
                break;
            }
            if (awake == 0) {
                noteUnanswered();
                if (!wakeUp())
                    continue;
            }
            sendUrgent();
            if (!sendStep())
                continue;
            receiveStep();
        }
    }
    closeCable();
    // A window shown again names a silent device, a missing cable and a pull again.
    m_silenceNamed = false;
    m_reopening = false;
    m_cableGone = false;
    m_lostNotice = false;
    m_connectedNotice = false;
}

void FTDI_MorvekCtrl::noteUnanswered()
{
    const uint32_t now = m_clock.tickMs();
    if (!m_wakeWaiting) {
        m_wakeWaiting = true;
        m_wakeWaitSince = now;
    } else if (!m_silenceNamed && now - m_wakeWaitSince >= kSilentDeviceMs) {
        m_silenceNamed = true;
        m_silenceNotice = true;
    }
}

void FTDI_MorvekCtrl::noteAnswered()
{
    m_wakeWaiting = false;
    m_silenceNamed = false;
}

void FTDI_MorvekCtrl::countReceived(int bytes)
{
    if (bytes <= 0)
        return;
    const uint32_t now = m_clock.tickMs();
    if (now - m_rateSince >= 1000) {
        const bool flooding = m_rateBytes >= kFloodBytesPerSecond;
        if (flooding && !m_floodNamed)
            m_floodNotice = true;
        m_floodNamed = flooding;
        m_rateSince = now;
        m_rateBytes = 0;
    }
    m_rateBytes += uint32_t(bytes);
}

void pollReplies(FTDI_MorvekCtrl& link, int most,
                 const std::function<void(int, const t_ftdi_data&, const QString&)>& take)
{
    t_ftdi_data record;
    QString text;
    for (int n = 0; n < most; ++n) {
        std::memset(&record, 0, sizeof record);
        text.clear();
        const int r = link.pollReply(record, text);
        if (r == service::kNothing)
            return;
        take(r, record, text);
    }
}

} // namespace k7t
