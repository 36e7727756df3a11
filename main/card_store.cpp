#include "main/card_store.h"

#include "main/atomic_file.h"
#include "main/messages.h"
#include "main/radio_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace k7t {

const char kCardDatabaseFile[] = "ProgInfo_10.K7T";

namespace {

constexpr qint64 kRec = qint64(kCardRecordSize);
// A damaged database is copied aside as "ProgInfo_10.K7T.unreadable-<date and time>".
const QLatin1String kKeptAsideMarker(".unreadable-");

// Saves and copies aside that were killed midway leave their temporary files behind (those
// of the card database hold PIN and PUK codes). Every file the program saves in its folder
// is named here; the lock keeps every other copy of the program away from them.
void removeLeftoverSaves()
{
    const QString cards = QString::fromLatin1(kCardDatabaseFile);
    for (const QString& file : {cards, cards + kKeptAsideMarker + QLatin1Char('*'), QString::fromLatin1(kRadioDevicesFile)})
        removeLeftoverTempFiles(file);
}

// Reads up to size bytes; returns how many arrived (short only at end of file or on error).
qint64 readFully(int fd, void* buffer, qint64 size, int* err)
{
    auto* p = static_cast<char*>(buffer);
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, p + done, std::size_t(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            break;
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

} // namespace

LoadReport loadCardDatabaseReport(const QString& fileName, CardRecord* table, int count, CardRecord* cardTemplate)
{
    LoadReport report;
    const QByteArray name = QFile::encodeName(fileName);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) {
        const int err = errno;
        // A link that leads nowhere is not a missing file: its save would replace the link.
        if (::lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
            report.outcome = LoadOutcome::OpenFailed;
            report.error = QString::fromLocal8Bit(std::strerror(err));
            return report;
        }
        report.outcome = LoadOutcome::NoFile;
        return report;
    }
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = fd < 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        if (fd >= 0)
            ::close(fd);
        report.outcome = LoadOutcome::OpenFailed;
        report.error = QString::fromLocal8Bit(std::strerror(err));
        return report;
    }
    const qint64 size = st.st_size;
    report.fileSize = size;
    if (size <= 0 || (size - kRec) % kRec != 0) {
        ::close(fd);
        report.outcome = LoadOutcome::Rejected;
        return report;
    }
    const qint64 inFile = (size - kRec) / kRec;
    const qint64 toRead = std::min<qint64>(inFile, std::max(count, 0));
    report.recordsIgnored = inFile > toRead;

    int err = 0;
    if (toRead > 0) {
        // One read for all slots; only whole records count as read.
        const qint64 got = readFully(fd, table, toRead * kRec, &err);
        report.slotsRead = int(got / kRec);
        if (got < toRead * kRec) {
            // The torn record is not part of the table.
            std::memset(reinterpret_cast<char*>(table) + report.slotsRead * kRec, 0, std::size_t(got % kRec));
            ::close(fd);
            report.outcome = LoadOutcome::Short;
            report.error = QString::fromLocal8Bit(std::strerror(err ? err : EIO));
            return report;
        }
    }
    // The template is the record right behind the slots read, even when more follow.
    CardRecord next;
    const qint64 got = readFully(fd, &next, kRec, &err);
    ::close(fd);
    if (got < kRec) {
        report.outcome = LoadOutcome::Short;
        report.error = QString::fromLocal8Bit(std::strerror(err ? err : EIO));
        return report;
    }
    *cardTemplate = next;
    report.outcome = LoadOutcome::Loaded;
    return report;
}

bool loadCardDatabase(const QString& fileName, CardRecord* table, int count, CardRecord* cardTemplate)
{
    return loadCardDatabaseReport(fileName, table, count, cardTemplate).outcome == LoadOutcome::Loaded;
}

namespace {

bool writeCardDatabase(const QString& fileName, const CardRecord* table, int count, const CardRecord* cardTemplate,
                       QString* error)
{
    return atomicWriteFile(fileName, {{table, std::size_t(std::max(count, 0)) * kCardRecordSize},
                                      {cardTemplate, kCardRecordSize}},
                           error);
}

void showWriteFailure()
{
    showMessage(QStringLiteral("Ошибка записи на диск"), QStringLiteral("Ошибка"));
}

} // namespace

bool saveCardDatabase(const QString& fileName, const CardRecord* table, int count, const CardRecord* cardTemplate)
{
    const bool ok = writeCardDatabase(fileName, table, count, cardTemplate, nullptr);
    if (!ok)
        showWriteFailure();
    return ok;
}

CardDatabase::CardDatabase()
    : m_table(new CardRecord[kCardSlots]())
{
}

CardDatabase::~CardDatabase()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString CardDatabase::lockFilePath()
{
    const QString name = QString::fromLatin1(kCardDatabaseFile);
    // Beside the file the saves write, so that links to one database share one lock.
    QString target = writeTarget(name);
    if (target.isEmpty())
        target = QFileInfo(name).absoluteFilePath();
    const QFileInfo info(target);
    return info.absoluteDir().absoluteFilePath(QLatin1Char('.') + info.fileName() + QStringLiteral(".lock"));
}

bool CardDatabase::takeLock()
{
    if (m_lockFd >= 0)
        return true;
    const int fd = ::open(QFile::encodeName(lockFilePath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return true; // a folder that takes no lock file takes no save either
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return err != EWOULDBLOCK; // only another holder refuses the start
    }
    m_lockFd = fd;
    return true;
}

LoadReport CardDatabase::load()
{
    const QString name = QString::fromLatin1(kCardDatabaseFile);
    if (!takeLock()) {
        m_inUse = true;
        m_openFailed = true;
        LoadReport busy;
        busy.outcome = LoadOutcome::InUse;
        return busy;
    }
    if (m_lockFd >= 0)
        removeLeftoverSaves();
    const LoadReport report = loadCardDatabaseReport(name, m_table.get(), kCardSlots, &m_template);
    m_openFailed = report.outcome == LoadOutcome::OpenFailed;
    m_openError = report.error;
    const bool damaged = report.outcome == LoadOutcome::Rejected || report.outcome == LoadOutcome::Short ||
                         (report.outcome == LoadOutcome::Loaded && report.recordsIgnored);
    if (!damaged)
        return report;

    // Keep the file aside before any save could replace it.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = name + kKeptAsideMarker + stamp;
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = name + kKeptAsideMarker + stamp + QLatin1Char('-') + QString::number(n);
    QString reason;
    if (atomicCopyFile(name, aside, &reason)) {
        m_keptAside = QFileInfo(aside).absoluteFilePath();
        m_notice = QStringLiteral("Файл базы карточек %1 прочитан не полностью или имеет неверный размер.\n"
                                  "Чтобы его данные не были потеряны, копия файла сохранена:\n%2")
                       .arg(name, m_keptAside);
    } else {
        m_saveBlocked = true;
        m_notice = QStringLiteral("Файл базы карточек %1 прочитан не полностью или имеет неверный размер, "
                                  "и сохранить его копию не удалось (%2).\n"
                                  "Запись базы отключена, чтобы не затереть этот файл.")
                       .arg(name, reason);
    }
    return report;
}

bool CardDatabase::save()
{
    if (saveQuietly(nullptr))
        return true;
    showWriteFailure();
    return false;
}

bool CardDatabase::saveQuietly(QString* reason)
{
    if (m_saveBlocked) {
        if (reason)
            *reason = QStringLiteral("запись отключена при запуске, чтобы не затереть повреждённый файл");
        return false;
    }
    return writeCardDatabase(QString::fromLatin1(kCardDatabaseFile), m_table.get(), kCardSlots, &m_template, reason);
}

QString CardDatabase::openFailureText() const
{
    if (m_inUse)
        return QStringLiteral("База карточек %1 уже открыта другой копией программы.\n"
                              "Закройте ту копию программы и запустите программу снова.\n"
                              "Две копии программы не могут работать с одной базой, иначе карточки будут потеряны.")
            .arg(QDir::toNativeSeparators(QFileInfo(QString::fromLatin1(kCardDatabaseFile)).absoluteFilePath()));
    return QStringLiteral("Не удалось открыть файл базы карточек %1: %2.\n"
                          "Программа будет закрыта, чтобы не затереть этот файл.")
        .arg(QString::fromLatin1(kCardDatabaseFile), m_openError);
}

} // namespace k7t
