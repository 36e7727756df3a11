#pragma once
// The radio devices store: for every card slot, the last table of radio devices read from
// its device, kept in RadioSensors.K7T in the current directory (9000 tables of 120
// bytes one after another, the table of card slot k at byte 120 * k; no header).
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace k7t {

constexpr int kRadioSlots = 24;       // radio devices a device can hold
constexpr int kRadioSlotSize = 5;     // 4 code bytes and a type byte
constexpr int kRadioTableSize = kRadioSlots * kRadioSlotSize; // 120
constexpr int kRadioFirstNumber = 9;  // slot i is shown to the installer as device i + 9
constexpr int kRadioTypeCount = 9;    // named types 0..8
constexpr int kRadioStoreTables = 9000;
constexpr qint64 kRadioFileSize = qint64(kRadioStoreTables) * kRadioTableSize; // 1080000
extern const char kRadioDevicesFile[]; // "RadioSensors.K7T"

#pragma pack(push, 1)
// One slot of a device's radio table: the code as the device sent it (all four bytes 0 =
// a free slot) and the device type.
struct RadioSlot {
    uint8_t code[4];
    uint8_t type;
};
// A device's table of radio devices, byte for byte as on the wire and in the file.
struct RadioTable {
    RadioSlot slot[kRadioSlots];
};
#pragma pack(pop)
static_assert(sizeof(RadioSlot) == kRadioSlotSize);
static_assert(offsetof(RadioSlot, code) == 0);
static_assert(offsetof(RadioSlot, type) == 4);
static_assert(sizeof(RadioTable) == kRadioTableSize);
static_assert(offsetof(RadioTable, slot[1]) == 5);
static_assert(offsetof(RadioTable, slot[23]) == 115);
static_assert(kRadioFileSize == 1080000);

bool isFreeRadioSlot(const RadioSlot& slot);
bool isEmptyRadioTable(const RadioTable& table);

// The names of types 0..8 ("Не установлен" .. "Входной СМК").
extern const char* const RadioTypeNames[kRadioTypeCount];
// The name of a type byte; a type the list does not name reads "Тип N".
QString radioTypeName(uint8_t type);

// The 9000 tables of the store, all zero until a file is loaded.
class RadioTableStore {
public:
    RadioTableStore();

    RadioTable& table(int cardSlot) { return m_tables[std::size_t(cardSlot)]; }
    const RadioTable& table(int cardSlot) const { return m_tables[std::size_t(cardSlot)]; }
    static bool validSlot(int cardSlot) { return cardSlot >= 0 && cardSlot < kRadioStoreTables; }

    // Reads the file whole when it is a regular file of exactly kRadioFileSize bytes;
    // otherwise (no file, another size, a failed read, a FIFO or a device, which is never
    // waited on) the store is left as it was. True when the file was taken.
    bool load(const QString& fileName);
    // The start-up load. A file that is there but cannot be taken is kept aside first, once
    // (as the card database is); when even that fails, every save of this store is refused
    // for the run, so that a file that was not loaded is never replaced. Returns the text to
    // show the installer, empty when there is nothing to tell.
    QString loadAtStart(const QString& fileName);
    // Writes the whole store atomically (owner read/write only). On failure shows
    // "Ошибка записи на диск" / "Ошибка" and returns false; the previous file stays and
    // the store keeps what it holds.
    bool save(const QString& fileName) const;
    bool saveBlocked() const { return m_saveBlocked; }

private:
    bool read(const QString& fileName, QString* reason);

    std::unique_ptr<RadioTable[]> m_tables;
    bool m_saveBlocked = false;
};

} // namespace k7t
