#pragma once
// The USB-serial cable library as the program uses it: a D2XX-shaped C interface.
// Every call goes to the one active cable driver (the serial-port driver by default,
// the simulated driver in tests).
#include <cstdint>

namespace k7t {

using FT_STATUS = uint32_t;
using FT_HANDLE = void*;
using DWORD = uint32_t;

constexpr FT_STATUS FT_OK = 0;
constexpr FT_STATUS FT_INVALID_HANDLE = 1;
constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
constexpr FT_STATUS FT_IO_ERROR = 4;
constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
constexpr FT_STATUS FT_OTHER_ERROR = 18;

constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
constexpr uint8_t FT_BITS_8 = 8;
constexpr uint8_t FT_BITS_7 = 7;
constexpr uint8_t FT_STOP_BITS_1 = 0;
constexpr uint8_t FT_STOP_BITS_2 = 2;
constexpr uint8_t FT_PARITY_NONE = 0;
constexpr uint8_t FT_PARITY_ODD = 1;
constexpr uint8_t FT_PARITY_EVEN = 2;
constexpr uint16_t FT_FLOW_NONE = 0;
constexpr uint16_t FT_FLOW_RTS_CTS = 0x0100;

struct FT_DEVICE_LIST_INFO_NODE {
    DWORD Flags;
    DWORD Type;
    DWORD ID;
    DWORD LocId;
    char SerialNumber[16]; // zero-terminated
    char Description[64];  // zero-terminated
    FT_HANDLE ftHandle;
};

FT_STATUS FT_CreateDeviceInfoList(DWORD* count);
// list has room for *count entries on entry; *count receives the number filled.
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, DWORD* count);
FT_STATUS FT_OpenEx(const void* arg, DWORD flags, FT_HANDLE* handle);
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, DWORD baud);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits, uint8_t parity);
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms);
// Read time-out: FT_Read returns when the count arrived or this long passed (default 50 ms).
// Write time-out: FT_Write gives up after this long and reports what went out (default 1000 ms).
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD readMs, DWORD writeMs);
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD count, DWORD* written);
FT_STATUS FT_GetStatus(FT_HANDLE handle, DWORD* rxQueue, DWORD* txQueue, DWORD* events);
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* read);
FT_STATUS FT_Close(FT_HANDLE handle);
// Not a call of the vendor's library, where a link would wait on an event set up with
// FT_SetEventNotification (FT_EVENT_RXCHAR) instead: waits up to ms until received bytes
// are waiting (FT_GetStatus would report them) or the cable fails, and returns at once
// when they already are. Lets a link that serves a device sleep instead of polling.
FT_STATUS FT_WaitForInput(FT_HANDLE handle, DWORD ms);

} // namespace k7t
