// The card database loader, and every reader of a loaded record, on fuzzed files. The input
// is the file itself; with its first byte odd it is first padded with zero bytes to whole
// records, so that records of any content get loaded and read. No sanitizer report may come
// from any of it.
#include "link/device_image.h"
#include "main/card_store.h"
#include "main/editor_rules.h"
#include "main/grid_model.h"
#include "main/ole_date.h"
#include "main/text1251.h"
#include "read_frm/read_image.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>

using namespace k7t;

namespace {

constexpr int kSlotsTouched = 4; // the fuzz inputs are far smaller than this many records

// Every text field and number of a record, read as the windows read them.
void readRecord(const CardRecord& card)
{
    QString all;
#define K7T_READ(field) all += getText(card.field)
    K7T_READ(pin1); K7T_READ(pin2); K7T_READ(serverAddress1); K7T_READ(serverAddress2);
    K7T_READ(serverPort1); K7T_READ(serverPort2); K7T_READ(apn1); K7T_READ(apn2);
    K7T_READ(gsmLogin1); K7T_READ(gsmLogin2); K7T_READ(gsmPassword1); K7T_READ(gsmPassword2);
    K7T_READ(smsNumber1); K7T_READ(smsNumber2); K7T_READ(smsObjectName); K7T_READ(updateServer);
    K7T_READ(paramsPort); K7T_READ(updatePort); K7T_READ(cardNumber); K7T_READ(objectName);
    K7T_READ(objectAddress); K7T_READ(remark); K7T_READ(puk1); K7T_READ(simPhone1); K7T_READ(simId1);
    K7T_READ(puk2); K7T_READ(simPhone2); K7T_READ(simId2);
#undef K7T_READ
    all += oleDateText(card.changedAt);
    all += oleDateText(card.programmedAt);
    all += fromOleDate(card.changedAt).toString();
    all += buzzerProfileText(card.buzzerProfile);
    all += progIdText(card.progId) + progIdText(card.prevProgId);
    (void)isEmptySlot(card);
    const CardRecord prefilled = makeCardTemplate(card);
    (void)prefilled;
    uint8_t image[kImageSize];
    uint16_t crc = 0;
    (void)buildDeviceImage(&card, image, &crc);
    const CardRecord block = cardFromReadImage(cardBytes(card));
    all += readImageCardNumber(block) + readImageTimeText(block) + readImageDeviceCode(block);
    (void)all.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "card_db_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static QTemporaryDir folder;
    static const bool inFolder = QDir::setCurrent(folder.path());
    static CardDatabase cards;
    static CardGridModel grid(cards);
    (void)inFolder;

    QByteArray file(reinterpret_cast<const char*>(data), int(size));
    if (size > 0 && (data[0] & 1) && size % kCardRecordSize != 0)
        file.append(QByteArray(int(kCardRecordSize - size % kCardRecordSize), '\0'));
    {
        QFile out(QStringLiteral("fuzzed.K7T"));
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(file) != file.size())
            return 0;
    }
    std::memset(cards.table(), 0, sizeof(CardRecord) * kSlotsTouched);
    const LoadReport report =
        loadCardDatabaseReport(QStringLiteral("fuzzed.K7T"), cards.table(), kCardSlots, &cards.cardTemplate());
    const int loaded = std::min(report.slotsRead, kSlotsTouched);
    grid.reloadAll();
    for (int slot = 0; slot < loaded; ++slot) {
        readRecord(cards.slot(slot));
        for (int column = 0; column < grid.columnCount(); ++column)
            (void)grid.cellText(slot, column).size();
        (void)grid.gridMatch(slot, QStringLiteral("а"));
        (void)grid.cardMatch(slot, QByteArray("1"));
    }
    readRecord(cards.cardTemplate());
    return 0;
}
