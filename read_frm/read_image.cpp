/*
 * Turns a configuration block read back from a device into a CardRecord and formats its header
 * fields for display. kSettings binds each window control, by object name, to a CardRecord field
 * with a kind, byte offset, width, bit mask and, for selectors, a list of entry texts. settingCode
 * decodes a field's raw value from the record's bytes, and settingText turns it into the text a
 * control or comparison shows.
 */
#include "read_frm/read_image.h"

#include "main/text1251.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace k7t {

CardRecord cardFromReadImage(const uint8_t* image)
{
    // The record starts zeroed, so a null image, and every byte past kConfigBlockSize, reads as
    // zero.
    CardRecord block{};
    if (image)
        std::memcpy(cardBytes(block), image, kConfigBlockSize);
    return block;
}

QString readImageCardNumber(const CardRecord& block)
{
    // The image carries the card number in bytes 0..10; all 11 may be characters.
    return readTextField(reinterpret_cast<const char*>(block.imageHeader), 11);
}

QString readImageTimeText(const CardRecord& block)
{
    const uint8_t* h = block.imageHeader;
    // Bytes 12 to 17 of the header are printed as plain decimals with no zero padding: bytes 5, 3,
    // 24, 9, 7, 0 give "5.3.24 9:7:0".
    return QStringLiteral("%1.%2.%3 %4:%5:%6")
        .arg(unsigned(h[12]))
        .arg(unsigned(h[13]))
        .arg(unsigned(h[14]))
        .arg(unsigned(h[15]))
        .arg(unsigned(h[16]))
        .arg(unsigned(h[17]));
}

QString readImageDeviceCode(const CardRecord& block)
{
    // Passing through int32_t and then uint32_t shows the code's 32 bits as an unsigned number, so
    // a value of -1 shows as 4294967295.
    return QString::number(uint32_t(int32_t(block.deviceCode)));
}

QString progIdText(uint16_t id)
{
    // Four hex digits, zero-padded and in upper case: 0x1a gives "001A", and any 16-bit id fits.
    return QStringLiteral("%1").arg(unsigned(id), 4, 16, QLatin1Char('0')).toUpper();
}

// ---------------------------------------------------------------------------- settings

namespace {

const char* const kLoopEntries[] = {"Отключен", "Охранный шлейф", "Пожарный шлейф", "Шлейф КТС",
                                    "Входной охранный шлейф"};
const char* const kRadioEntries[] = {"Отключена", "Тип 1", "Тип 2", "Тип 3"};
const char* const kRedIndicEntries[] = {"Индикация вызова КТС", "Индикация режима охраны"};
const char* const kBuzzerEntries[] = {"Выключен", "Вход/Выход (моно)", "Вход/Выход (пульс)"};

// Text, secret and number settings span their whole field, taking its offset and size from
// CardRecord; entries and flags read one byte through a mask, and an entry's count comes from its
// list.
#define K7T_TEXT(control, name, field) {control, name, SettingKind::Text, int(offsetof(CardRecord, field)), int(sizeof(CardRecord::field)), 0, nullptr, 0}
#define K7T_SECRET(control, name, field) {control, name, SettingKind::Secret, int(offsetof(CardRecord, field)), int(sizeof(CardRecord::field)), 0, nullptr, 0}
#define K7T_NUMBER(control, name, field) {control, name, SettingKind::Number, int(offsetof(CardRecord, field)), int(sizeof(CardRecord::field)), 0, nullptr, 0}
#define K7T_ENTRY(control, name, field, mask, list) {control, name, SettingKind::Entry, int(offsetof(CardRecord, field)), 1, mask, list, int(std::size(list))}
#define K7T_FLAG(control, name, field, mask) {control, name, SettingKind::Flag, int(offsetof(CardRecord, field)), 1, mask, nullptr, 0}

// Each control name must match an object name in the window, since TForm2 finds its controls with
// findChild.
const BlockSetting kSettings[] = {
    K7T_NUMBER("CodeUoo", "Код УО", deviceCode),
    K7T_ENTRY("Cord1", "Шлейф 1", loop1Type, 0x0F, kLoopEntries),
    K7T_NUMBER("timePassEdit", "Время задержки на входной шлейф", entryDelay),
    K7T_ENTRY("radioCombo", "Поддержка радио-устройств", radioSupport, 0xFF, kRadioEntries),
    K7T_ENTRY("redIndicCombo", "Режим красного индикатора", modeFlags, ModeRedIndicGuard, kRedIndicEntries),
    K7T_FLAG("batCheck", "Выключить контроль батареи", modeFlags, ModeBatteryCheckOff),
    K7T_FLAG("powerCtrlOffCheck", "Выключить контроль 220В", modeFlags, ModePowerCheckOff),
    K7T_SECRET("Pin1Edit", "PIN1", pin1),
    K7T_TEXT("Ip1GsmEdit", "IP Адрес (WAN1) сервера", serverAddress1),
    K7T_TEXT("Port1GsmEdit", "Порт (WAN1) сервера", serverPort1),
    K7T_TEXT("APN1Edit", "Точка доступа 1", apn1),
    K7T_TEXT("LoginGsm1Edit", "Логин 1", gsmLogin1),
    K7T_SECRET("PassGsm1Edit", "Пароль 1", gsmPassword1),
    K7T_SECRET("Pin2Edit", "PIN2", pin2),
    K7T_TEXT("Ip2GsmEdit", "IP Адрес (WAN2) сервера", serverAddress2),
    K7T_TEXT("Port2GsmEdit", "Порт (WAN2) сервера", serverPort2),
    K7T_TEXT("APN2Edit", "Точка доступа 2", apn2),
    K7T_TEXT("LoginGsm2Edit", "Логин 2", gsmLogin2),
    K7T_SECRET("PassGsm2Edit", "Пароль 2", gsmPassword2),
    K7T_FLAG("sendSMS1Check", "Включить отправку SMS на номер (1)", smsFlags, SmsToNumber1),
    K7T_TEXT("smsNumber1Edit", "Номер 1 для отправки SMS", smsNumber1),
    K7T_FLAG("sendSMS2Check", "Включить отправку SMS на номер (2)", smsFlags, SmsToNumber2),
    K7T_TEXT("smsNumber2Edit", "Номер 2 для отправки SMS", smsNumber2),
    K7T_FLAG("smsGuardModeCheck", "Изменение режима охраны (Снятия / Постановки)", smsFlags, SmsGuardMode),
    K7T_FLAG("smsAlarmCheck", "Тревога", smsFlags, SmsAlarm),
    K7T_FLAG("smsFireCheck", "Пожар", smsFlags, SmsFire),
    K7T_FLAG("smsKtcCheck", "Вызов КТС", smsFlags, SmsKtc),
    K7T_TEXT("smsObjNameEdit", "Название объекта (опционально)", smsObjectName),
    K7T_FLAG("saveSMSCheck", "Сохранять SMS в памяти телефона", smsFlags, SmsSaveInPhone),
    K7T_FLAG("allowUpdateCheck", "Разрешить автоматическое обновление прошивки", modeFlags, ModeAllowUpdate),
    K7T_TEXT("ipUpdateEdit", "Адрес сервера обновлений", updateServer),
    K7T_TEXT("portUpdateEdit", "Порт сервера обновлений", updatePort),
    K7T_FLAG("allowParamsUpdate", "Разрешить удаленное управление параметрами", modeFlags, ModeAllowParamsUpdate),
    K7T_TEXT("portParamsEdit", "Порт сервера параметров", paramsPort),
    K7T_ENTRY("RelayComboBox1", "Профиль зуммера", buzzerProfile, 0xFF, kBuzzerEntries),
};

#undef K7T_TEXT
#undef K7T_SECRET
#undef K7T_NUMBER
#undef K7T_ENTRY
#undef K7T_FLAG

// Gives the shift that brings a mask's lowest set bit to bit 0: 0x0F gives 0 and 0x30 gives 4. A
// zero mask gives 0 rather than looping forever.
int lowestBit(uint8_t mask)
{
    int shift = 0;
    while (mask && !(mask & 1u)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

} // namespace

const BlockSetting* blockSettings(int* count)
{
    // count may be null when only the table is wanted.
    if (count)
        *count = int(std::size(kSettings));
    return kSettings;
}

unsigned settingCode(const BlockSetting& s, const CardRecord& block)
{
    const uint8_t* b = cardBytes(block) + s.offset;
    switch (s.kind) {
    case SettingKind::Entry:
        // The masked bits are shifted down to start at 0: with mask 0x30, byte 0x25 keeps 0x20 and
        // gives code 2.
        return unsigned(b[0] & s.mask) >> lowestBit(s.mask);
    case SettingKind::Flag:
        // A flag is 1 when any of its masked bits is set.
        return (b[0] & s.mask) ? 1u : 0u;
    case SettingKind::Number: {
        uint32_t v = 0;
        // At most the first 4 bytes are read, so a wider field is cut to its low 4 bytes, and a
        // narrower one leaves the high bytes zero.
        std::memcpy(&v, b, std::size_t(std::min(s.width, 4))); // little-endian
        return v;
    }
    case SettingKind::Text:
    case SettingKind::Secret:
        // Texts and secrets have no numeric code and give 0.
        break;
    }
    return 0;
}

QString unknownEntryText(unsigned code)
{
    return QStringLiteral("Неизвестный код: %1").arg(code);
}

QString settingText(const BlockSetting& s, const CardRecord& block)
{
    switch (s.kind) {
    case SettingKind::Text:
    case SettingKind::Secret:
        // A secret is returned in clear like any text; masking is left to the caller.
        return readTextField(reinterpret_cast<const char*>(cardBytes(block)) + s.offset, std::size_t(s.width));
    case SettingKind::Number:
        return QString::number(settingCode(s, block));
    case SettingKind::Entry: {
        const unsigned code = settingCode(s, block);
        // A negative entry means the code is not in the list, and the unknown-code text shows the
        // raw value instead.
        const int entry = selectorEntry(code, s.entryCount);
        return entry < 0 ? unknownEntryText(code) : QString::fromUtf8(s.entries[entry]);
    }
    case SettingKind::Flag:
        return settingCode(s, block) ? QStringLiteral("вкл.") : QStringLiteral("выкл.");
    }
    return {};
}

} // namespace k7t
