#include "main/card_store.h"

#include "main/atomic_file.h"
#include "main/messages.h"
#include "main/radio_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHashFunctions>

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

// Saves and copies aside that were killed midway leave their temporary files behind (those
// of the card database hold PIN and PUK codes). Every file the program saves in its folder
// is named here; the lock keeps every other copy of the program away from them.
void removeLeftoverSaves()
{
    const QString asideCopies = QLatin1String(kKeptAsideMarker) + QLatin1Char('*');
    for (const QString& file : {QString::fromLatin1(kCardDatabaseFile), QString::fromLatin1(kRadioDevicesFile)}) {
        removeLeftoverTempFiles(file);
        removeLeftoverTempFiles(file + asideCopies);
    }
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
    // A FIFO or a device in its place is refused, and never waited on.
    const int fd = openRegularFile(fileName, &report.error);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        report.outcome = LoadOutcome::OpenFailed;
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

LoadOutcome CardDatabase::takeLock()
{
    if (m_lockFd >= 0)
        return LoadOutcome::Loaded;
    const QByteArray path = QFile::encodeName(lockFilePath());
    // Read access is all flock needs, so the file is made readable by all (it holds nothing):
    // users who share the folder then all reach the lock, and each program keeps the others
    // out. Never through a link (a planted one would make or open a file elsewhere), and never
    // waiting on a FIFO. An existing file is opened as it is, so a file another user may not
    // replace in a shared folder is still taken.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        fd = ::open(path.constData(), kFlags);
        if (fd < 0 && errno == ENOENT)
            fd = ::open(path.constData(), kFlags | O_CREAT | O_EXCL, 0644);
        if (fd < 0 && errno != EEXIST && errno != ENOENT)
            break;
    }
    struct stat st {};
    const auto fail = [this](const QString& reason) {
        m_lockError = reason;
        return LoadOutcome::LockFailed;
    };
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP && ::lstat(path.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail(QStringLiteral("на его месте символическая ссылка"));
        return fail(QString::fromLocal8Bit(std::strerror(err)));
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(notARegularFile(st.st_mode));
    }
    // The umask, or an earlier version of the program, may have kept the other users out.
    if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0644)
        ::fchmod(fd, 0644);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return LoadOutcome::InUse;
        return fail(QString::fromLocal8Bit(std::strerror(err)));
    }
    m_lockFd = fd;
    return LoadOutcome::Loaded;
}

LoadReport CardDatabase::load()
{
    const QString name = QString::fromLatin1(kCardDatabaseFile);
    const LoadOutcome lock = takeLock();
    if (lock != LoadOutcome::Loaded) {
        m_inUse = lock == LoadOutcome::InUse;
        m_lockFailed = lock == LoadOutcome::LockFailed;
        m_openFailed = true;
        LoadReport refused;
        refused.outcome = lock;
        refused.error = m_lockError;
        return refused;
    }
    removeLeftoverSaves();
    const LoadReport report = loadCardDatabaseReport(name, m_table.get(), kCardSlots, &m_template);
    m_openFailed = report.outcome == LoadOutcome::OpenFailed;
    m_openError = report.error;
    m_diskKnown = report.outcome == LoadOutcome::Loaded && !report.recordsIgnored;
    if (m_diskKnown)
        m_diskFingerprint = fingerprint();
    const bool damaged = report.outcome == LoadOutcome::Rejected || report.outcome == LoadOutcome::Short ||
                         (report.outcome == LoadOutcome::Loaded && report.recordsIgnored);
    if (!damaged)
        return report;

    // Keep the file aside before any save could replace it.
    QString reason;
    bool earlier = false;
    if (keepAsideOnce(name, &m_keptAside, &earlier, &reason)) {
        m_notice = QStringLiteral("Файл базы карточек %1 прочитан не полностью или имеет неверный размер.\n"
                                  "Чтобы его данные не были потеряны, копия файла сохранена%2:\n%3")
                       .arg(name, earlier ? QStringLiteral(" при одном из прошлых запусков") : QString(), m_keptAside);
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
    if (!writeCardDatabase(QString::fromLatin1(kCardDatabaseFile), m_table.get(), kCardSlots, &m_template, reason))
        return false;
    m_diskKnown = true;
    m_diskFingerprint = fingerprint();
    return true;
}

std::size_t CardDatabase::fingerprint() const
{
    const std::size_t seed = qHashBits(&m_template, kCardRecordSize);
    return qHashBits(m_table.get(), std::size_t(kCardSlots) * kCardRecordSize, seed);
}

bool CardDatabase::tableOnDisk() const
{
    return m_diskKnown && fingerprint() == m_diskFingerprint;
}

QString CardDatabase::openFailureText() const
{
    if (m_lockFailed)
        return QStringLiteral("Не удалось проверить, не открыта ли база карточек %1 другой копией программы: "
                              "файл блокировки %2 недоступен (%3).\n"
                              "Исправьте права на этот файл или удалите его и запустите программу снова.\n"
                              "Две копии программы не могут работать с одной базой, иначе карточки будут потеряны.")
            .arg(QDir::toNativeSeparators(QFileInfo(QString::fromLatin1(kCardDatabaseFile)).absoluteFilePath()),
                 QDir::toNativeSeparators(lockFilePath()), m_lockError);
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
