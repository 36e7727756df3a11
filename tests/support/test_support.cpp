/*
 * Implements the shared test fixtures: a scoped change of the current directory, sample card and
 * journal data, whole-file input and output, and fork-based helpers. The forked helpers return
 * results only through a pipe or the exit status, so anything the child loads or changes stays out
 * of the test process. journalRows reads the journal through a read-only connection of its own,
 * apart from any connection the program under test holds.
 */
#include "tests/support/test_support.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>

#include "main/card_store.h"
#include "main/messages.h"
#include "main/ole_date.h"
#include "main/text1251.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <cerrno>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace k7t::test {

// m_previous is captured in the initializer before the directory changes, so the destructor
// restores whatever folder was current when the object was made.
InTempDir::InTempDir()
    : m_previous(QDir::currentPath())
{
    // A folder that could not be created is only a non-fatal expectation, so construction goes on.
    EXPECT_TRUE(m_dir.isValid());
    QDir::setCurrent(m_dir.path());
}

InTempDir::~InTempDir()
{
    QDir::setCurrent(m_previous);
}

// The fields derived from deviceCode keep cards apart: for 31999 the card number becomes
// К000031999 and the SMS object name ends in 99.
CardRecord fullCard(int deviceCode)
{
    CardRecord c{};
    c.deviceCode = deviceCode;
    const QString n = QString::number(deviceCode);
    setText(c.pin1, QStringLiteral("1234"));
    setText(c.pin2, QStringLiteral("5678"));
    setText(c.serverAddress1, QStringLiteral("192.168.100.101"));
    setText(c.serverAddress2, QStringLiteral("192.168.100.102"));
    setText(c.serverPort1, QStringLiteral("10001"));
    setText(c.serverPort2, QStringLiteral("10002"));
    setText(c.apn1, QStringLiteral("internet.apn.one"));
    setText(c.apn2, QStringLiteral("internet.apn.two"));
    setText(c.gsmLogin1, QStringLiteral("login1"));
    setText(c.gsmLogin2, QStringLiteral("login2"));
    setText(c.gsmPassword1, QStringLiteral("secret1"));
    setText(c.gsmPassword2, QStringLiteral("secret2"));
    c.loop1Type = 4;
    c.buzzerProfile = 2;
    c.entryDelay = 30;
    c.modeFlags = ModeBatteryCheckOff | ModeRedIndicGuard | ModeAllowUpdate;
    c.radioSupport = 2;
    c.smsFlags = SmsToNumber1 | SmsFire | SmsSaveInPhone;
    setText(c.smsNumber1, QStringLiteral("79001234567"));
    setText(c.smsNumber2, QStringLiteral("79007654321"));
    setText(c.smsObjectName, QStringLiteral("Склад №") + n.right(2));
    setText(c.updateServer, QStringLiteral("update.example.net"));
    setText(c.paramsPort, QStringLiteral("25002"));
    setText(c.updatePort, QStringLiteral("25001"));
    setText(c.cardNumber, QStringLiteral("К") + n.rightJustified(9, QLatin1Char('0')));
    setText(c.objectName, QStringLiteral("Магазин «Продукты» на углу улиц Ленина и Мира, павильон ") + n);
    setText(c.objectAddress, QStringLiteral("г. Энск, ул. Ленина, д. ") + n);
    setText(c.remark, QStringLiteral("Ключи у охранника"));
    setText(c.puk1, QStringLiteral("12345678"));
    setText(c.simPhone1, QStringLiteral("+79001112233"));
    setText(c.simId1, QStringLiteral("8970101234567890123"));
    setText(c.puk2, QStringLiteral("87654321"));
    setText(c.simPhone2, QStringLiteral("+79004445566"));
    setText(c.simId2, QStringLiteral("8970109876543210987"));
    c.changedAt = toOleDate(QDateTime(QDate(2026, 12, 14), QTime(13, 5, 9)));
    c.programmedAt = 0;
    c.progId = 0x1234;
    c.prevProgId = 0;
    return c;
}

// An ASSERT inside a void helper returns only from this helper. The calling test keeps running
// unless it checks HasFatalFailure().
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// A missing or unreadable file gives an empty array, the same result an empty file gives.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

long keepAsidePeakGrowthKiB()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // Peak memory is the process's own: only a child measures the start alone.
        MessageScript quiet;
        // The load runs with a MessageScript alive for its whole duration, between two readings of
        // the child's own resource usage.
        rusage before {};
        ::getrusage(RUSAGE_SELF, &before);
        CardDatabase db;
        db.load();
        rusage after {};
        ::getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is the peak resident size in KiB on Linux. With before 20000 and after 26500,
        // grown is 6500. If load kept nothing aside, -1 is sent instead.
        const long grown = db.keptAsidePath().isEmpty() ? -1 : after.ru_maxrss - before.ru_maxrss;
        ::_exit(::write(fds[1], &grown, sizeof grown) == ssize_t(sizeof grown) ? 0 : 1);
    }
    ::close(fds[1]);
    // The parent closed its write end first, so if the child exits without writing, read returns 0
    // rather than blocking. A short read resets grown to -1.
    long grown = -1;
    if (::read(fds[0], &grown, sizeof grown) != ssize_t(sizeof grown))
        grown = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The value counts only when the child exited with status 0, which it does only after writing
    // every byte of grown.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? grown : -1;
}

int runInChild(const std::function<int()>& body, int uid)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    // _exit skips the static destructors and atexit handlers the child inherited from the test
    // process. Masking keeps the result in 0..255, so a body returning 256 reports 0.
    if (child == 0) {
        ::alarm(20);
        // Groups are dropped and the gid set before the uid, because a process that is no longer
        // root cannot change its groups. Any failure exits with 255, the same code a body
        // returning 255 gives.
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid_t(uid)) != 0))
            ::_exit(255);
        ::_exit(body() & 0xFF);
    }
    int status = 0;
    // A wait interrupted by a signal is retried. Any other failure leaves status at 0, which reads
    // as a normal exit with 0.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The object name carries quotes and SQL text, and block holds 300 bytes of 0x5A, so every column
// is filled.
journal::Entry programmingEntry()
{
    journal::Entry e;
    e.kind = journal::Kind::Programming;
    e.slot = 4;
    e.deviceCode = 31999;
    e.cardNumber = QStringLiteral("0007");
    e.objectName = QStringLiteral("Склад \"Север\"'); DROP TABLE exchanges;--");
    e.cableSerial = QStringLiteral("FT12AB");
    e.firmware = QStringLiteral("2.10.0");
    e.imageCrc = 0xBEEF;
    e.progId = 0xBEEF;
    e.block = QByteArray(300, '\x5A');
    return e;
}

QVector<QVariantMap> journalRows(const QString& folder)
{
    QVector<QVariantMap> rows;
    // The inner scope destroys db and query before removeDatabase runs. Qt needs this so that no
    // handle still refers to the named connection when it is removed.
    const QString name = QStringLiteral("test-journal-reader");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QDir(folder.isEmpty() ? QDir::currentPath() : folder).filePath(QStringLiteral("K7TJournal.sqlite")));
        // The connection is read-only, so reading can neither create nor change the journal. With
        // a missing file, open fails and no rows come back.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery query(QStringLiteral("SELECT * FROM exchanges ORDER BY id"), db);
            while (query.next()) {
                QVariantMap row;
                const QSqlRecord record = query.record();
                for (int i = 0; i < record.count(); ++i)
                    row.insert(record.fieldName(i), query.isNull(i) ? QVariant() : query.value(i));
                rows << row;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

} // namespace k7t::test
