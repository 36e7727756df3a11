#pragma once
// The configuration card of one device: 829 bytes, byte for byte as in the card
// database file. Bytes 0..299 are the configuration block that goes into the device.
#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <type_traits>

namespace k7t {

// A little-endian number stored at any byte offset. Reads and writes go through memcpy,
// so no misaligned access or reference to a packed member ever happens.
template <typename T>
struct Unaligned {
    uint8_t bytes[sizeof(T)];
    operator T() const
    {
        T v;
        std::memcpy(&v, bytes, sizeof v);
        return v;
    }
    Unaligned& operator=(T v)
    {
        std::memcpy(bytes, &v, sizeof v);
        return *this;
    }
    T value() const { return *this; }
    friend std::ostream& operator<<(std::ostream& os, const Unaligned& u) { return os << u.value(); }
};

static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the card layout is little-endian and read in place");

#pragma pack(push, 1)
struct CardRecord {
    uint8_t imageHeader[18];   // zero in a stored card; filled in the programming image
    Unaligned<int32_t> deviceCode;        // "Код УО", 0..31999
    char pin1[5];
    char pin2[5];
    char serverAddress1[25];
    char serverAddress2[25];
    char serverPort1[6];
    char serverPort2[6];
    char apn1[25];
    char apn2[25];
    char gsmLogin1[20];
    char gsmLogin2[20];
    char gsmPassword1[20];
    char gsmPassword2[20];
    uint8_t loop1Type;
    uint8_t buzzerProfile;
    uint8_t entryDelay;
    uint8_t modeFlags;
    uint8_t radioSupport;
    uint8_t smsFlags;
    char smsNumber1[12];
    char smsNumber2[12];
    char smsObjectName[11];
    char updateServer[19];
    char paramsPort[6];
    char updatePort[6];
    uint8_t imageRandom[2];    // zero in a stored card
    Unaligned<uint16_t> imageCrc;         // zero in a stored card
    uint8_t reserved300[95];
    uint8_t reserved395[4];
    char cardNumber[11];
    char objectName[100];
    char objectAddress[100];
    char remark[40];
    char puk1[20];
    char simPhone1[15];
    char simId1[25];
    Unaligned<double> changedAt;          // OLE date of the last save; decides whether the slot is empty
    Unaligned<double> programmedAt;       // OLE date of the last successful programming, 0 = never
    Unaligned<uint16_t> progId;
    Unaligned<uint16_t> prevProgId;
    uint8_t reserved730;
    char puk2[20];
    char simPhone2[15];
    char simId2[25];
    uint8_t firmwareVersion;   // 0 = "56.00 и выше", the only value written
    uint8_t reserved792[2];
    uint8_t reserved794;
    uint8_t reserved795[34];
};
#pragma pack(pop)

constexpr std::size_t kCardRecordSize = 829;
constexpr std::size_t kConfigBlockSize = 300;

static_assert(sizeof(CardRecord) == kCardRecordSize);
static_assert(alignof(CardRecord) == 1);
static_assert(std::is_trivially_copyable_v<CardRecord> && std::is_standard_layout_v<CardRecord>);
static_assert(offsetof(CardRecord, imageHeader) == 0);
static_assert(offsetof(CardRecord, deviceCode) == 18);
static_assert(offsetof(CardRecord, pin1) == 22);
static_assert(offsetof(CardRecord, pin2) == 27);
static_assert(offsetof(CardRecord, serverAddress1) == 32);
static_assert(offsetof(CardRecord, serverAddress2) == 57);
static_assert(offsetof(CardRecord, serverPort1) == 82);
static_assert(offsetof(CardRecord, serverPort2) == 88);
static_assert(offsetof(CardRecord, apn1) == 94);
static_assert(offsetof(CardRecord, apn2) == 119);
static_assert(offsetof(CardRecord, gsmLogin1) == 144);
static_assert(offsetof(CardRecord, gsmLogin2) == 164);
static_assert(offsetof(CardRecord, gsmPassword1) == 184);
static_assert(offsetof(CardRecord, gsmPassword2) == 204);
static_assert(offsetof(CardRecord, loop1Type) == 224);
static_assert(offsetof(CardRecord, buzzerProfile) == 225);
static_assert(offsetof(CardRecord, entryDelay) == 226);
static_assert(offsetof(CardRecord, modeFlags) == 227);
static_assert(offsetof(CardRecord, radioSupport) == 228);
static_assert(offsetof(CardRecord, smsFlags) == 229);
static_assert(offsetof(CardRecord, smsNumber1) == 230);
static_assert(offsetof(CardRecord, smsNumber2) == 242);
static_assert(offsetof(CardRecord, smsObjectName) == 254);
static_assert(offsetof(CardRecord, updateServer) == 265);
static_assert(offsetof(CardRecord, paramsPort) == 284);
static_assert(offsetof(CardRecord, updatePort) == 290);
static_assert(offsetof(CardRecord, imageRandom) == 296);
static_assert(offsetof(CardRecord, imageCrc) == 298);
static_assert(offsetof(CardRecord, reserved300) == 300);
static_assert(offsetof(CardRecord, reserved395) == 395);
static_assert(offsetof(CardRecord, cardNumber) == 399);
static_assert(offsetof(CardRecord, objectName) == 410);
static_assert(offsetof(CardRecord, objectAddress) == 510);
static_assert(offsetof(CardRecord, remark) == 610);
static_assert(offsetof(CardRecord, puk1) == 650);
static_assert(offsetof(CardRecord, simPhone1) == 670);
static_assert(offsetof(CardRecord, simId1) == 685);
static_assert(offsetof(CardRecord, changedAt) == 710);
static_assert(offsetof(CardRecord, programmedAt) == 718);
static_assert(offsetof(CardRecord, progId) == 726);
static_assert(offsetof(CardRecord, prevProgId) == 728);
static_assert(offsetof(CardRecord, reserved730) == 730);
static_assert(offsetof(CardRecord, puk2) == 731);
static_assert(offsetof(CardRecord, simPhone2) == 751);
static_assert(offsetof(CardRecord, simId2) == 766);
static_assert(offsetof(CardRecord, firmwareVersion) == 791);
static_assert(offsetof(CardRecord, reserved792) == 792);
static_assert(offsetof(CardRecord, reserved794) == 794);
static_assert(offsetof(CardRecord, reserved795) == 795);

// Bits of modeFlags.
enum ModeFlag : uint8_t {
    ModeBatteryCheckOff = 1u << 0,
    ModePowerCheckOff = 1u << 1,
    ModeRedIndicGuard = 1u << 2,
    ModeAllowUpdate = 1u << 4,
    ModeAllowParamsUpdate = 1u << 5,
};

// Bits of smsFlags.
enum SmsFlag : uint8_t {
    SmsToNumber1 = 1u << 0,
    SmsToNumber2 = 1u << 1,
    SmsGuardMode = 1u << 2,
    SmsFire = 1u << 3,
    SmsKtc = 1u << 4,
    SmsAlarm = 1u << 5,
    SmsSaveInPhone = 1u << 7,
};

// A slot is empty when changedAt is below 0.001; NaN counts as below.
inline bool isEmptySlot(const CardRecord& card)
{
    const double changed = card.changedAt;
    return !(changed >= 0.001);
}

// Sets all 829 bytes to zero.
void clearCard(CardRecord& card);

inline const uint8_t* cardBytes(const CardRecord& card) { return reinterpret_cast<const uint8_t*>(&card); }
inline uint8_t* cardBytes(CardRecord& card) { return reinterpret_cast<uint8_t*>(&card); }

} // namespace k7t
