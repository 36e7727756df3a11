// The journal's reading of rows, on rows whose every column holds what the input chooses (a
// hostile or damaged file can hold any type and any length in any column): the grid's texts,
// a row's block, the search, the card filter, the export to CSV, the origin of a block and the
// comparison of a row's block with a card, as the journal window and the read-data window
// take them.
//
// The input: a count of rows (1..3), then for every column of every row a type byte (null,
// integer, text, blob, real) and its value (8 bytes for a number; a length byte and that many
// bytes for a text or blob, a length byte of 255 making it a long one of about 1,100 bytes,
// or 300 bytes for a block).
//
// Invariants (a violation traps, so libFuzzer keeps the input):
// - no sanitizer report;
// - no text shown is longer than kTextCap characters;
// - a row shows "Успешно" only when its kind and result are integers (result 0);
// - a row's block is 300 bytes or none;
// - every row comes out in the CSV, or the export says why not.
#include "journal/compare.h"
#include "journal/journal.h"
#include "journal/journal_model.h"
#include "journal/journal_store.h"
#include "main/card_record.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace k7t;
using namespace k7t::journal;

namespace {

constexpr const char* kColumns[] = {"uuid",      "host",        "local_time",   "utc_time", "kind",      "result",
                                    "reason",    "slot",        "device_code",  "card_number", "object_name",
                                    "cable_serial", "firmware", "image_crc",    "prog_id",  "block"};
constexpr int kColumnsCount = int(sizeof kColumns / sizeof kColumns[0]);

void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_pos >= m_size; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    QByteArray bytes(size_t n)
    {
        QByteArray out;
        while (n-- > 0)
            out.append(char(byte()));
        return out;
    }
    qint64 number()
    {
        quint64 v = 0;
        for (int i = 0; i < 8; ++i)
            v = v << 8 | byte();
        return qint64(v);
    }
    // One column's value, of the type the input chooses.
    QVariant value()
    {
        const uint8_t type = byte();
        switch (type % 6) {
        case 0:
            return QVariant(QMetaType(QMetaType::QString));
        case 1:
            return QVariant(type & 8 ? qint64(type >> 4) : number());
        case 2: {
            const uint8_t n = byte();
            QByteArray text = n == 255 ? bytes(16).repeated(70) : bytes(n);
            return QVariant(QString::fromUtf8(text));
        }
        case 3: {
            const uint8_t n = byte();
            return QVariant(n == 255 ? bytes(16).repeated(70) : bytes(n));
        }
        case 4: {
            const qint64 bits = number();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return QVariant(d);
        }
        default:
            return QVariant(bytes(300)); // a block
        }
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "journal_row_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Lets the search's thread answer.
void waitForSearch(JournalModel& model)
{
    while (model.searching())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    app();
    static QTemporaryDir folder;
    static const QString path = QDir(folder.path()).filePath(QString::fromLatin1(kFileName));
    static const bool made = recordRun({Entry{}}, folder.path()).isEmpty();
    check(made, "the journal is made");
    if (size < 1)
        return 0;
    Input in(data, size);
    const int rows = 1 + in.byte() % 3;

    // The rows as a hostile file holds them, written past the program's own writing.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fuzz-writer"));
        db.setDatabaseName(path);
        check(db.open(), "the journal opens");
        QSqlQuery q(db);
        q.exec(QStringLiteral("PRAGMA synchronous=OFF"));
        db.transaction();
        q.exec(QStringLiteral("DELETE FROM exchanges"));
        QString columns;
        QString marks;
        for (int c = 0; c < kColumnsCount; ++c) {
            columns += (c ? QStringLiteral(", ") : QString()) + QLatin1String(kColumns[c]);
            marks += c ? QStringLiteral(", ?") : QStringLiteral("?");
        }
        for (int r = 0; r < rows; ++r) {
            q.prepare(QStringLiteral("INSERT INTO exchanges (%1) VALUES (%2)").arg(columns, marks));
            for (int c = 0; c < kColumnsCount; ++c)
                q.addBindValue(in.value());
            q.exec(); // NOT NULL and UNIQUE may refuse a row: then it is not there
        }
        q.finish();
        db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fuzz-writer"));

    // The types as stored, to tell a true success from one a file would fake.
    std::vector<bool> integerResult;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fuzz-reader"));
        db.setDatabaseName(path);
        check(db.open(), "the journal opens");
        QSqlQuery q(QStringLiteral("SELECT typeof(kind) = 'integer' AND typeof(result) = 'integer' AND result = 0"
                                   " FROM exchanges ORDER BY id DESC"),
                    db);
        while (q.next())
            integerResult.push_back(q.value(0).toBool());
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fuzz-reader"));

    JournalModel model;
    QString error;
    check(model.open(path, &error), "the journal's schema is the program's");
    check(model.rowCount() == int(integerResult.size()), "every row is listed");
    CardRecord card{};
    for (int r = 0; r < model.rowCount(); ++r) {
        for (int c = 0; c < kColumnCount; ++c)
            check(model.cellText(r, c).size() <= 2 * kTextCap, "no text longer than the cap");
        if (model.cellText(r, ColResult) == QStringLiteral("Успешно"))
            check(integerResult[std::size_t(r)], "success only from integer columns");
        const QByteArray block = model.rowBlock(r);
        check(block.isEmpty() || block.size() == int(kConfigBlockSize), "a block is 300 bytes or none");
        if (!block.isEmpty()) {
            const auto* b = reinterpret_cast<const uint8_t*>(block.constData());
            compareWithCard(card, b);
            originLine(path, b);
        }
    }
    model.setSearchText(QString::fromUtf8(in.bytes(in.byte() % 8)));
    waitForSearch(model);
    model.setCardFilter(true, in.number(), QString::fromUtf8(in.bytes(in.byte() % 12)));
    waitForSearch(model);
    for (int r = 0; r < model.rowCount(); ++r)
        model.cellText(r, ColObject);
    model.setCardFilter(false);
    model.setSearchText(QString());
    const QString csv = QDir(folder.path()).filePath(QStringLiteral("journal.csv"));
    if (model.exportCsv(csv, &error)) {
        QFile file(csv);
        check(file.open(QIODevice::ReadOnly), "the export exists");
        check(file.readAll().count("\r\n") >= model.rowCount() + 1, "every row in the export");
    } else {
        check(!error.isEmpty(), "a failed export says why");
    }
    QCoreApplication::processEvents();
    return 0;
}
