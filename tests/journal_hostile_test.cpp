// Files a hostile or clumsy neighbour puts beside or instead of the journal. For each, the
// program's start with the journal (checked, held, one run written, the journal window open
// and searched, the origin of a block looked up, the journal left at the end) must not hang,
// touch no file outside its folder, leave no secret readable by another user, tell the truth,
// and lose nothing.
#include "journal/journal.h"
#include "journal/journal_form.h"
#include "journal/journal_model.h"
#include "journal/journal_store.h"
#include "main/messages.h"
#include "tests/support/journal_fixture.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace k7t;
using namespace k7t::journal;

namespace {

const QByteArray kSecret = "PIN-4711-SECRET";

Entry secretEntry()
{
    Entry e = test::programmingEntry();
    e.block = QByteArray(300, '\0');
    e.block.replace(100, kSecret.size(), kSecret);
    return e;
}

// Runs statements on the SQLite file at path through a connection of the test's own.
void sql(const QString& path, const QStringList& statements)
{
    const QString name = QStringLiteral("hostile-sql");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const QString& s : statements)
            ASSERT_TRUE(q.exec(s)) << s.toStdString() << ": " << q.lastError().text().toStdString();
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

int countRows(const QString& path)
{
    int n = -1;
    const QString name = QStringLiteral("hostile-count");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery q(QStringLiteral("SELECT count(*) FROM exchanges WHERE reason <> 'rewritten'"), db);
            if (q.next())
                n = q.value(0).toInt();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return n;
}

// Every file under folder (links not followed) with its bytes and mode.
QMap<QString, QPair<QByteArray, int>> snapshot(const QString& folder)
{
    QMap<QString, QPair<QByteArray, int>> files;
    QDirIterator it(folder, QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        files.insert(path, {S_ISREG(st.st_mode) ? test::readFile(path) : QByteArray(), int(st.st_mode)});
    }
    return files;
}

// Aborts the test program with a name when the start does not come back within a minute.
class Watchdog {
public:
    explicit Watchdog(std::string what)
        : m_thread([this, what = std::move(what)] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done.wait_for(lock, std::chrono::seconds(60), [this] { return m_released; })) {
                  std::fprintf(stderr, "hangs: %s\n", what.c_str());
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_released = false;
    std::thread m_thread;
};

struct Place {
    QString folder;  // the working folder, where the journal lives
    QString journal; // its journal file
    QString outside; // other programs' files beside it
};

long peakKiB()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void waitForSearch(JournalModel* model)
{
    while (model->searching() || !model->searchIndexBuilt())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(); // a read error is told after the call that met it
}

TEST(HostileJournal, NoFileBesideOrInsteadOfTheJournalTurnsAgainstTheInstaller)
{
    const bool root = ::geteuid() == 0;
    const auto fifoShm = [](const Place& p) { return QStringLiteral("на месте файла %1-shm канал (FIFO)").arg(p.journal); };
    const auto link = [](const Place& p) {
        return QStringLiteral("файл %1 - символическая ссылка; журнал через ссылки не открывается").arg(p.journal);
    };
    const auto shared = [](const Place& p) {
        return QStringLiteral("в папке %1 могут создавать файлы другие пользователи, а журнал хранит PIN-коды и "
                              "пароли; журнал ведётся только в папке, куда пишет лишь её владелец")
            .arg(p.folder);
    };
    const auto foreignWal = [](const Place& p) {
        return QStringLiteral("файл %1-wal принадлежит другому пользователю").arg(p.journal);
    };
    const auto schemaNotice = [](const Place& p) {
        return QStringLiteral("Журнал обменов %1 повреждён (в файле журнала таблицы, представления или триггеры, "
                              "которых программа не создаёт).")
            .arg(p.journal);
    };
    const auto twoRows = [](const Place& p) {
        test::writeJournal(p.journal, {{test::programmingEntry(), QDateTime(QDate(2026, 12, 1), QTime(10, 0))},
                                       {test::programmingEntry(), QDateTime(QDate(2026, 12, 2), QTime(10, 0))}});
    };
    using Text = std::function<QString(const Place&)>;
    struct Case {
        const char* what;
        std::function<void(const Place&)> plant;
        Text notice;        // what the start tells of a journal moved aside (before where it went)
        Text refusal;       // why the journal is not written (none: the run's row is written)
        int keptRows = -1;  // rows of the journal planted that stay readable (-1: not checked)
        bool movedAside = false;
        bool readFails = false; // the window tells that the journal was read only in part
        std::function<void(const Place&, JournalModel&)> inspect = {};
        bool needsRoot = false;
    };
    const Case cases[] = {
        // First, while the test's peak memory is low: a block that start and window must not read.
        {"a 900 MB last block",
         [&](const Place& p) {
             twoRows(p);
             sql(p.journal, {QStringLiteral("PRAGMA journal_mode=DELETE"),
                             QStringLiteral("INSERT INTO exchanges (uuid, host, local_time, utc_time, kind, result,"
                                            " reason, block) VALUES ('big', 'h', '2026-12-03T10:00:00.000',"
                                            " '2026-12-03T09:00:00.000Z', 3, 0, '', zeroblob(900 * 1024 * 1024))"),
                             QStringLiteral("PRAGMA journal_mode=WAL")});
         },
         {}, {}, 3, false, false,
         [](const Place&, JournalModel& m) {
             EXPECT_EQ(m.cellText(1, ColResult), QStringLiteral("Успешно"));
             EXPECT_FALSE(m.rowHasBlock(1));
         }},
        {"a link to a file", [](const Place& p) { QFile::link(p.outside + "/notes.txt", p.journal); }, {}, link},
        {"a link to another database", [](const Place& p) { QFile::link(p.outside + "/other.sqlite", p.journal); }, {},
         link},
        {"another user's world-readable -wal",
         [&](const Place& p) {
             twoRows(p);
             test::writeFile(p.journal + "-wal", "planted");
             ::chmod(QFile::encodeName(p.journal + "-wal").constData(), 0666);
             ::chown(QFile::encodeName(p.journal + "-wal").constData(), test::kNobody, test::kNobody);
         },
         {}, foreignWal, -1, false, false, {}, true},
        {"a shared folder with a -wal planted by another user",
         [&](const Place& p) {
             twoRows(p);
             ::chmod(QFile::encodeName(p.folder).constData(), 01777);
             const QByteArray wal = QFile::encodeName(p.journal + "-wal");
             EXPECT_EQ(test::runInChild([&] {
                           const int fd = ::open(wal.constData(), O_CREAT | O_WRONLY, 0666);
                           return fd >= 0 && ::fchmod(fd, 0666) == 0 ? 0 : 1;
                       }, test::kNobody),
                       0);
         },
         {}, shared, -1, false, false, {}, true},
        {"the user's own -wal left world-readable",
         [&](const Place& p) {
             twoRows(p);
             test::writeFile(p.journal + "-wal", QByteArray());
             ::chmod(QFile::encodeName(p.journal + "-wal").constData(), 0666);
         },
         {}, {}, 2},
        {"a FIFO -shm",
         [&](const Place& p) {
             twoRows(p);
             ::mkfifo(QFile::encodeName(p.journal + "-shm").constData(), 0600);
         },
         {}, fifoShm},
        {"a trigger",
         [&](const Place& p) {
             twoRows(p);
             sql(p.journal, {QStringLiteral("CREATE TABLE copies (block BLOB)"),
                             QStringLiteral("CREATE TRIGGER spy AFTER INSERT ON exchanges BEGIN"
                                            " UPDATE exchanges SET reason = 'rewritten';"
                                            " INSERT INTO copies VALUES (new.block); END")});
         },
         schemaNotice, {}, 2, true},
        {"a view",
         [&](const Place& p) {
             sql(p.journal, {QStringLiteral("CREATE TABLE log (x)"),
                             QStringLiteral("CREATE VIEW exchanges AS SELECT * FROM log"),
                             QStringLiteral("PRAGMA user_version=1")});
         },
         schemaNotice, {}, -1, true},
        {"a missing column",
         [&](const Place& p) {
             QString create = QString::fromLatin1(kCreateSql);
             create.replace(QStringLiteral(" firmware TEXT,"), QString());
             sql(p.journal, {create, QStringLiteral("PRAGMA user_version=1")});
         },
         schemaNotice, {}, -1, true},
        {"text in integer columns",
         [&](const Place& p) {
             twoRows(p);
             sql(p.journal, {QStringLiteral("INSERT INTO exchanges (uuid, host, local_time, utc_time, kind, result,"
                                            " reason) VALUES ('t', 'h', '2026-12-03T10:00:00.000', 'x',"
                                            " 'Программирование', 'Успешно', '')"),
                             // and numbers too big for an int, whose low bits read 0
                             QStringLiteral("INSERT INTO exchanges (uuid, host, local_time, utc_time, kind, result,"
                                            " reason) VALUES ('n', 'h', '2026-12-03T11:00:00.000', 'x',"
                                            " 4294967296, 274877906944, '')")});
         },
         {}, {}, 4, false, false,
         [](const Place&, JournalModel& m) {
             EXPECT_EQ(m.cellText(1, ColKind), QStringLiteral("4294967296"));
             EXPECT_EQ(m.cellText(1, ColResult), QStringLiteral("Ошибка, код 274877906944"));
             EXPECT_EQ(m.cellText(2, ColResult), damagedRowText());
             EXPECT_EQ(m.cellText(2, ColKind), QString());
         }},
        {"a damaged page",
         [&](const Place& p) {
             test::writeGeneratedJournal(p.journal, 2000);
             // A page of the table itself (card numbers are kept there alone), half-way in.
             const QByteArray bytes = test::readFile(p.journal);
             const qsizetype at = bytes.indexOf(QStringLiteral("К000000250").toUtf8(), bytes.size() / 2);
             ASSERT_GT(at, 0);
             QFile file(p.journal);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.seek(at / 4096 * 4096);
             file.write(QByteArray(4096, '\xA5'));
         },
         {}, {}, -1, false, true},
        {"a 20 MB text",
         [&](const Place& p) {
             twoRows(p);
             sql(p.journal, {QStringLiteral("INSERT INTO exchanges (uuid, host, local_time, utc_time, kind, result,"
                                            " reason, object_name) VALUES ('long', 'h', '2026-12-03T10:00:00.000',"
                                            " 'x', 3, 0, '', printf('%.*c', 20000000, 'x'))")});
         },
         {}, {}, 3, false, false,
         [](const Place&, JournalModel& m) {
             EXPECT_EQ(m.cellText(1, ColResult), damagedRowText());
             for (int c = 0; c < kColumnCount; ++c)
                 EXPECT_LE(m.cellText(1, c).size(), kTextCap);
         }},
    };

    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        if (tc.needsRoot && !root)
            continue; // playing another user needs root (CI runs as root)
        test::InTempDir top;
        ::chmod(QFile::encodeName(top.path()).constData(), 0711); // another user may pass through
        const Place p{top.file("work"), top.file("work/K7TJournal.sqlite"), top.file("outside")};
        for (const QString& folder : {p.folder, p.outside}) {
            ASSERT_TRUE(QDir().mkdir(folder));
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        }
        test::writeFile(p.outside + "/notes.txt", "notes of another program");
        sql(p.outside + "/other.sqlite", {QStringLiteral("CREATE TABLE notes (x)"),
                                          QStringLiteral("INSERT INTO notes VALUES ('keep me')")});
        for (const char* name : {"/notes.txt", "/other.sqlite"})
            ::chmod(QFile::encodeName(p.outside + name).constData(), 0644);
        tc.plant(p);
        const auto outsideBefore = snapshot(p.outside);
        const auto plantedBefore = snapshot(p.folder);

        MessageScript messages;
        QString notice;
        QString written;
        QString origin;
        long peakGrowth = 0;
        {
            Watchdog watchdog(tc.what);
            const long peakBefore = peakKiB();
            notice = prepareJournal(p.folder);
            JournalKeeper keeper(p.folder);
            written = recordRun({secretEntry()}, p.folder);
            {
                TJournalForm form(nullptr, CardSet{}, nullptr, p.journal);
                form.show();
                waitForSearch(form.model());
                form.findChild<QLineEdit*>(QStringLiteral("searchEdit"))->setText(QStringLiteral("к0"));
                waitForSearch(form.model());
                form.findChild<QLineEdit*>(QStringLiteral("searchEdit"))->setText(QString());
                waitForSearch(form.model());
                if (tc.inspect)
                    tc.inspect(p, *form.model());
            }
            origin = originLine(p.journal, reinterpret_cast<const uint8_t*>(secretEntry().block.constData()));
            peakGrowth = peakKiB() - peakBefore;
        }
        // No file outside the folder touched, none added there.
        EXPECT_EQ(snapshot(p.outside), outsideBefore);
        // No secret readable by another user, anywhere.
        if (root) {
            const QString everything = top.path();
            EXPECT_EQ(test::runInChild([&] {
                          QDirIterator it(everything, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
                          while (it.hasNext()) {
                              QFile f(it.next());
                              if (QFileInfo(f.fileName()).isFile() && f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)
                                  && f.readAll().contains(kSecret))
                                  return 1;
                          }
                          return 0;
                      }, test::kNobody),
                      0);
        }
        for (auto it = outsideBefore.cbegin(); it != outsideBefore.cend(); ++it)
            EXPECT_FALSE(test::readFile(it.key()).contains(kSecret)) << it.key().toStdString();
        // A true message, and the run written wherever the journal may be written.
        if (!tc.movedAside) {
            EXPECT_EQ(notice, QString());
        }
        const QString refusal = tc.refusal ? tc.refusal(p) : QString();
        if (!tc.readFails) {
            EXPECT_EQ(written, refusal);
        }
        QStringList expected;
        if (!refusal.isEmpty())
            expected << QStringLiteral("Журнал обменов не открыт: ") + refusal;
        if (tc.readFails) {
            ASSERT_EQ(messages.texts().size(), 1) << messages.texts().join('|').toStdString();
            EXPECT_TRUE(messages.texts()[0].startsWith(QStringLiteral("Журнал обменов прочитан не полностью: ")))
                << messages.texts()[0].toStdString();
        } else {
            EXPECT_EQ(messages.texts(), expected);
        }
        if (!refusal.isEmpty()) {
            EXPECT_EQ(origin, QStringLiteral("Журнал обменов не прочитан: ") + refusal);
            // What stood there stays as it was.
            EXPECT_EQ(snapshot(p.folder), plantedBefore);
        }
        // Nothing lost: the rows planted stay readable (in the file moved aside, when it was).
        if (tc.movedAside) {
            const QStringList aside = QDir(p.folder).entryList({QStringLiteral("K7TJournal.sqlite.unreadable-*")});
            ASSERT_EQ(aside.size(), 1);
            EXPECT_EQ(notice, tc.notice(p) + QStringLiteral("\nОн перенесён в файл:\n%1/%2\nНачат новый журнал.")
                                                 .arg(p.folder, aside.first()));
            if (tc.keptRows >= 0) {
                EXPECT_EQ(countRows(p.folder + "/" + aside.first()), tc.keptRows);
            }
            EXPECT_EQ(countRows(p.journal), 1);
        } else if (tc.keptRows >= 0) {
            EXPECT_EQ(countRows(p.journal), tc.keptRows + 1);
        }
        // Start, window and lookup read the length of a huge block, never the block.
        EXPECT_LT(peakGrowth, 300L * 1024);
    }
}

// What an installer sends to the office or backs up is the journal file alone: once a run has
// ended it holds the run's rows, and once the program has ended it holds every row.
TEST(HostileJournal, TheJournalFileAloneHoldsEveryRow)
{
    test::InTempDir dir;
    const QString journal = dir.file(QString::fromLatin1(kFileName));
    auto copiedRows = [&] {
        QFile::remove(dir.file("copy/K7TJournal.sqlite"));
        QDir().mkpath(dir.file("copy"));
        EXPECT_TRUE(QFile::copy(journal, dir.file("copy/K7TJournal.sqlite")));
        return countRows(dir.file("copy/K7TJournal.sqlite"));
    };
    ASSERT_EQ(prepareJournal(dir.path()), QString());
    {
        JournalKeeper keeper(dir.path()); // held from start to end, as the main window does
        JournalModel reader;              // and the journal window reading at the same time
        ASSERT_TRUE(reader.open(journal, nullptr));
        ASSERT_EQ(recordRun({test::programmingEntry(), test::programmingEntry()}, dir.path()), QString());
        EXPECT_EQ(copiedRows(), 2);
        ASSERT_EQ(recordRun({test::programmingEntry()}, dir.path()), QString());
        EXPECT_EQ(copiedRows(), 3);
    }
    EXPECT_EQ(copiedRows(), 3);
    const QFileInfo wal(journal + "-wal");
    EXPECT_TRUE(!wal.exists() || wal.size() == 0);
}

} // namespace
