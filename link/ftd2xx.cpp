// The D2XX-shaped calls: listing goes to the active driver, every other call to the
// connection behind the handle. Handles are checked against the set of open ones, so a
// stale or foreign handle gives FT_INVALID_HANDLE instead of touching freed memory.
#include "link/cable_driver.h"
#include "link/ftd2xx.h"

#include <QMutex>
#include <QMutexLocker>
#include <QByteArrayList>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

namespace k7t {
namespace {

// Null means the serial-port driver; exchange() lets setCableDriver return the replaced driver,
// which ScopedCableDriver restores.
std::atomic<CableDriver*> g_driver{nullptr};

QMutex& registryLock()
{
    static QMutex lock;
    return lock;
}
// Every connection FT_OpenEx handed out and FT_Close has not removed; a handle is valid only while
// it is here, guarded by registryLock().
std::set<CableConnection*>& registry()
{
    static std::set<CableConnection*> open;
    return open;
}

CableConnection* connectionOf(FT_HANDLE handle)
{
    if (!handle)
        return nullptr;
    QMutexLocker locker(&registryLock());
    auto* connection = static_cast<CableConnection*>(handle);
    // The handle is only looked up as a pointer value, never dereferenced, so an unknown one gives
    // null.
    return registry().count(connection) ? connection : nullptr;
}

QMutex& errorLock()
{
    static QMutex lock;
    return lock;
}
QString& errorText()
{
    static QString text;
    return text;
}

// The list node carries 15 characters of a serial number. A longer one is listed as its first
// 14 characters and '~', which no cable's own serial number holds, so that it can never be
// taken for another cable's name.
constexpr int kNodeSerialLength = 15;
constexpr char kCutMark = '~';

QByteArray listedSerial(const QByteArray& serial)
{
    if (serial.size() <= kNodeSerialLength)
        return serial;
    // A 17-character ABCDEFGHIJKLMNOPQ is listed as ABCDEFGHIJKLMN~, leaving the terminator in the
    // 16-byte node field; 15 characters or fewer stay as they are.
    return serial.left(kNodeSerialLength - 1) + kCutMark;
}

// The whole serial number of the cable listed as serial: itself, or for a shortened one the
// one attached cable it stands for. False, with the reason set, when it stands for none or
// for several.
bool wholeSerial(const QByteArray& serial, QByteArray* whole)
{
    // Only a 15-character name ending in the mark is resolved; any other passes through for the
    // driver to accept or refuse.
    if (serial.size() != kNodeSerialLength || !serial.endsWith(kCutMark)) {
        *whole = serial;
        return true;
    }
    std::vector<CableInfo> cables;
    activeCableDriver().listCables(cables);
    QByteArrayList matches;
    // Only cables longer than 15 characters can have been shortened, and they are listed afresh,
    // so the name resolves against what is attached now.
    for (const CableInfo& cable : cables)
        if (cable.serialNumber.size() > kNodeSerialLength && listedSerial(cable.serialNumber) == serial)
            matches << cable.serialNumber;
    // Two attached cables sharing their first 14 characters shorten to the same name, so the open
    // is refused rather than guessed.
    if (matches.size() == 1) {
        *whole = matches.first();
        return true;
    }
    const QString shown = QString::fromLatin1(serial.left(kNodeSerialLength - 1));
    setLastCableError(matches.isEmpty()
                          ? QStringLiteral("Кабель с серийным номером %1… не найден.").arg(shown)
                          : QStringLiteral("Серийные номера нескольких кабелей начинаются с %1 и длиннее 15 знаков: "
                                           "их не различить. Оставьте подключённым один из них.")
                                .arg(shown));
    return false;
}

} // namespace

CableDriver* setCableDriver(CableDriver* driver)
{
    return g_driver.exchange(driver);
}

CableDriver& activeCableDriver()
{
    CableDriver* driver = g_driver.load();
    return driver ? *driver : serialCableDriver();
}

QString lastCableError()
{
    QMutexLocker locker(&errorLock());
    return errorText();
}

void setLastCableError(const QString& text)
{
    QMutexLocker locker(&errorLock());
    errorText() = text;
}

FT_STATUS FT_CreateDeviceInfoList(DWORD* count)
{
    if (!count)
        return FT_INVALID_PARAMETER;
    std::vector<CableInfo> cables;
    // On a failed listing the count is 0 and the driver's status is returned.
    const FT_STATUS status = activeCableDriver().listCables(cables);
    *count = status == FT_OK ? DWORD(cables.size()) : 0;
    return status;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count)
{
    if (!list || !count)
        return FT_INVALID_PARAMETER;
    std::vector<CableInfo> cables;
    const FT_STATUS status = activeCableDriver().listCables(cables);
    if (status != FT_OK) {
        *count = 0;
        return status;
    }
    // Room for 4 with 6 cables fills 4 nodes and sets *count to 4.
    const DWORD filled = std::min<DWORD>(*count, DWORD(cables.size()));
    for (DWORD i = 0; i < filled; ++i) {
        FT_DEVICE_LIST_INFO_NODE& node = list[i];
        // Zeroing leaves Flags, Type, LocId and ftHandle at 0 and terminates both strings; the
        // UTF-8 description is cut to 63 bytes for that.
        std::memset(&node, 0, sizeof node);
        node.ID = cables[i].usbId;
        const QByteArray serial = listedSerial(cables[i].serialNumber);
        std::memcpy(node.SerialNumber, serial.constData(), size_t(serial.size()));
        const QByteArray description = cables[i].description.toUtf8();
        std::memcpy(node.Description, description.constData(),
                    std::min<size_t>(size_t(description.size()), sizeof node.Description - 1));
    }
    *count = filled;
    return FT_OK;
}

FT_STATUS FT_OpenEx(const void* arg, DWORD flags, FT_HANDLE* handle)
{
    // Once handle is present it is nulled before any other check, so every later failure leaves it
    // null.
    if (!handle)
        return FT_INVALID_PARAMETER;
    *handle = nullptr;
    if (!arg || flags != FT_OPEN_BY_SERIAL_NUMBER)
        return FT_INVALID_PARAMETER;
    // Cleared first, so a success leaves lastCableError() empty and a failure carries only its own
    // reason.
    setLastCableError(QString());
    QByteArray serial(static_cast<const char*>(arg));
    // serial is replaced in place by the whole serial number a shortened name stands for.
    if (!wholeSerial(serial, &serial))
        return FT_DEVICE_NOT_FOUND;
    CableConnection* connection = nullptr;
    const FT_STATUS status = activeCableDriver().open(serial, &connection);
    if (status != FT_OK || !connection) {
        // A connection returned with a failing status is deleted; FT_OK without one becomes
        // FT_DEVICE_NOT_OPENED.
        delete connection;
        return status != FT_OK ? status : FT_DEVICE_NOT_OPENED;
    }
    {
        QMutexLocker locker(&registryLock());
        // Registered only after a successful open, so the handle passes connectionOf from here on.
        registry().insert(connection);
    }
    *handle = connection;
    return FT_OK;
}

// Declares the local connection used by the call below it and returns FT_INVALID_HANDLE for a
// handle not in the registry.
#define K7T_CONNECTION_OR_FAIL(handle)               \
    CableConnection* connection = connectionOf(handle); \
    if (!connection)                                    \
        return FT_INVALID_HANDLE

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, DWORD baud)
{
    K7T_CONNECTION_OR_FAIL(handle);
    return connection->setBaudRate(baud);
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits, uint8_t parity)
{
    K7T_CONNECTION_OR_FAIL(handle);
    return connection->setDataCharacteristics(wordLength, stopBits, parity);
}

FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff)
{
    K7T_CONNECTION_OR_FAIL(handle);
    return connection->setFlowControl(flow, xon, xoff);
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms)
{
    K7T_CONNECTION_OR_FAIL(handle);
    return connection->setLatencyTimer(ms);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD readMs, DWORD writeMs)
{
    K7T_CONNECTION_OR_FAIL(handle);
    return connection->setTimeouts(readMs, writeMs);
}

FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written)
{
    // Zeroed before the handle check, so every failure reports 0 written; a null buffer passes
    // only with a count of 0.
    if (written)
        *written = 0;
    K7T_CONNECTION_OR_FAIL(handle);
    if (!written || (!buffer && count > 0))
        return FT_INVALID_PARAMETER;
    return connection->write(static_cast<const uint8_t*>(buffer), count, written);
}

FT_STATUS FT_GetStatus(FT_HANDLE handle, DWORD* rxQueue, DWORD* txQueue, DWORD* events)
{
    if (rxQueue)
        *rxQueue = 0;
    if (txQueue)
        *txQueue = 0;
    if (events)
        *events = 0;
    K7T_CONNECTION_OR_FAIL(handle);
    // Only rxQueue goes to the driver; txQueue and events stay 0.
    if (!rxQueue)
        return FT_INVALID_PARAMETER;
    return connection->bytesWaiting(rxQueue);
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* read)
{
    if (read)
        *read = 0;
    K7T_CONNECTION_OR_FAIL(handle);
    if (!read || (!buffer && count > 0))
        return FT_INVALID_PARAMETER;
    return connection->read(static_cast<uint8_t*>(buffer), count, read);
}

FT_STATUS FT_WaitForInput(FT_HANDLE handle, DWORD ms)
{
    K7T_CONNECTION_OR_FAIL(handle);
    // The connection's default returns FT_OK at once for drivers that cannot wait.
    return connection->waitForInput(ms);
}

FT_STATUS FT_Close(FT_HANDLE handle)
{
    auto* connection = static_cast<CableConnection*>(handle);
    {
        QMutexLocker locker(&registryLock());
        // erase returns how many it removed, so a null, unknown or already closed handle gives
        // FT_INVALID_HANDLE and nothing is deleted twice.
        if (!connection || !registry().erase(connection))
            return FT_INVALID_HANDLE;
    }
    // Deleted outside the lock, after removal, so later lookups no longer find it.
    delete connection;
    return FT_OK;
}

#undef K7T_CONNECTION_OR_FAIL

} // namespace k7t
