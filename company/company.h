#pragma once
// The company store: one PostgreSQL server shared by all of a company's laptops, so that every
// card is on every laptop, no two live cards anywhere share a device code, and every exchange
// of every laptop lands in one journal on the server.
//
// The laptop's ProgInfo_10.K7T stays the working copy: the windows and programming use its
// 9000 slots, online or not, and never wait for the network. A small owner-only SQLite file
// beside it (K7TCompany.sqlite) maps each slot to its card's UUID and the revision and bytes
// last agreed with the server. The sync engine runs in a thread of its own with its own
// connection; it pushes cards saved or deleted here (with the revision they were based on),
// pulls cards changed on the server (LISTEN/NOTIFY tells it at once), sends the journal's new
// rows (idempotently by UUID) and keeps a card changed on both sides as a conflict with both
// versions until the installer chooses. Who changed a card is the server's session_user.
//
// CompanyStore is the face the windows see: it lives in the window thread, never blocks, and
// reports through signals. Everything here is Qt Core and Qt SQL; no widgets.
#include "journal/journal.h"
#include "main/card_record.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVector>
#include <memory>

namespace k7t::company {

// The slot map beside the card database.
constexpr const char* kSlotMapFile = "K7TCompany.sqlite";
// QSettings key of the connection URI (never holds a password).
constexpr const char* kUriSetting = "company/uri";

// Where the laptop stands with the server.
enum class Link {
    Off,           // no company store set: the program works on its files alone
    Connecting,    // the first attempt of this run is under way
    Online,        // connected; lastSync tells when laptop and server were last in step
    Offline,       // the server cannot be reached (reason says why); retried in the background
    NeedsPassword, // libpq found no password: ask once (setPassword), kept in memory for the run
    Refused,       // the connection is refused for good until the URI changes (reason: not
                   // encrypted, no schema, wrong password, no such database, ...)
};

struct CompanyState {
    Link link = Link::Off;
    QString reason;          // Russian, why not online (empty when online)
    QDateTime lastSync;      // local time of the last sync that left nothing to do
    QDateTime offlineSince;  // local time the connection was lost (valid while Offline)
    int unsent = 0;          // local cards the server does not have yet (conflicts not counted)
    int conflicts = 0;       // cards waiting for the installer's choice
    int notFitted = 0;       // server cards that found no free slot on this laptop
    bool syncing = false;    // a sync is running
    int progressDone = 0;    // cards sent and received so far in a long sync (first connection)
    int progressTotal = 0;   // 0 when not known
    QString serverVersion;   // "15.4" once connected
    QString database;        // "k7t"
    QString user;            // the login role, the server's session_user
};

// The status line's text for a state: "Общая база не подключена", "Общая база: синхронизировано
// в 14:02", "Общая база: нет связи с 13:40, не отправлено изменений: 3", "Общая база:
// расхождений: 2 — нажмите, чтобы разобрать", ...
QString statusText(const CompanyState& state);

// The mark of a slot in the grid.
enum class SlotMark : quint8 {
    None = 0,
    NotOnServer = 1, // saved or deleted here, not yet taken by the server
    Conflict = 2,    // changed on both sides, or its code is held by another card on the server
};
// "Не отправлена в общую базу", "Расхождение с общей базой"; empty for None.
QString slotMarkText(SlotMark mark);

// One card the installer must decide about. Both versions are kept until then, on both sides.
struct Conflict {
    enum Kind {
        Changed, // the card changed here and on the server since they last agreed
        Code,    // the server refused the card: another live card holds its device code
    };
    Kind kind = Changed;
    int slot = -1;
    QUuid uuid;              // the card's identity on the server
    QByteArray mine;         // 829 bytes as in this laptop's slot (all zero: deleted here)
    QByteArray theirs;       // Changed: the server's version, 829 bytes; Code: the card holding
                             // the code
    bool theirsDeleted = false; // Changed: the server's version is a deletion (theirs = last record)
    qint64 theirsRevision = 0;
    QString changedBy;       // server role of the last change of theirs
    QDateTime changedAt;     // server time of it, local time
    QUuid holder;            // Code: the UUID of the card holding the code
    QString text;            // Russian, one line, as shown to the installer; for Code:
                             // "Такой код УО уже есть в общей базе: карточка N «объект», изменена
                             // <кем> <когда>"
};

// What a connection test found.
struct ConnectionTest {
    enum Failure { None, NoPassword, WrongPassword, NoDatabase, NoSchema, OldSchema, NotEncrypted, Unreachable, Other };
    Failure failure = Other;
    QString text;            // Russian: "Соединение установлено: PostgreSQL 15.4, база k7t,
                             // пользователь anna" or the reason
    QString serverVersion;
    QString database;
    QString user;
};

// The counts before a first connection of a laptop that has cards.
struct FirstCounts {
    bool ok = false;         // false: the server could not be asked (reason)
    QString reason;
    bool firstConnection = true; // this laptop's slot map knows no server card yet
    int localCards = 0;      // live cards here that the server does not have
    int serverCards = 0;     // live cards on the server
};

// The answer of the code check on save.
struct CodeCheck {
    bool taken = false;
    QString text;            // "Такой код УО уже есть в общей базе: карточка N «объект», изменена
                             // <кем> <когда>" when taken
};

// One row of the server's journal: the laptop's row plus what the server added.
struct ServerJournalRow {
    qint64 arrival = 0;      // the server's arrival order; pages are keyed on it
    QUuid uuid;
    QString host;            // the computer that wrote the row
    QString role;            // the server role that sent it
    QDateTime arrivedAt;     // local time
    journal::Entry entry;    // entry.time: the exchange's time as the laptop recorded it
};

// A page request on the server's journal. Rows come newest first by arrival; the next page
// starts below the last arrival of the previous one (keyset, no OFFSET).
struct JournalQuery {
    qint64 before = 0;       // 0: from the newest; else only rows with arrival < before
    int limit = 200;         // at most 1000
    QString search;          // matched against card number, object name, host, role, device code
    int deviceCode = -1;     // -1: any
    QString cardNumber;      // empty: any
    int imageCrc = -1;       // -1: any (the origin of a read block)
};

struct JournalPage {
    bool ok = false;
    QString reason;          // Russian, when not ok
    QVector<ServerJournalRow> rows;
    bool more = false;       // rows below the last one exist
};

// The laptop's card table as the store sees it. Called only in the thread that owns the
// table (the window thread); the store never touches the table from its engine.
class LocalCards {
public:
    virtual ~LocalCards() = default;
    virtual const CardRecord& card(int slot) const = 0;
    // True while the installer edits slot (a pull waits until the edit is saved or dropped).
    virtual bool isEditing(int slot) const = 0;
    // Writes the cards into their slots and the file, whole and atomically: on failure nothing
    // changes (memory included) and reason says why.
    virtual bool storeCards(const QVector<QPair<int, CardRecord>>& cards, QString* reason) = 0;
};

// Timings; the defaults are the program's, tests make them short.
struct EngineOptions {
    int periodMs = 60000;      // a sync at least this often
    int retryMs = 5000;        // the first retry after the server was lost; doubles up to periodMs
    int connectTimeoutS = 5;   // libpq's connect_timeout, at most 5
};

class CompanyStore : public QObject {
    Q_OBJECT
public:
    // cards: the table (outlives the store); folder: where the slot map and the journal live
    // (the current folder when empty).
    explicit CompanyStore(LocalCards* cards, const QString& folder = QString(), QObject* parent = nullptr);
    ~CompanyStore() override;

    // The URI saved in the user's settings (empty: none), and saving one. A URI holding a
    // password is refused (false, reason) and not saved.
    static QString savedUri();
    static bool saveUri(const QString& uri, QString* reason = nullptr);

    // Starts the engine on uri in the background (empty: stops it; the program works on its
    // files alone). Returns at once.
    void start(const QString& uri, const EngineOptions& options = EngineOptions());
    void stop();
    bool started() const;
    QString uri() const;
    // The password for this run, kept in memory only; the engine retries at once.
    void setPassword(const QString& password);

    CompanyState state() const;
    SlotMark mark(int slot) const;
    QVector<Conflict> conflicts() const;

    // The main window's calls. A card was saved, deleted or stamped in slot.
    void cardChanged(int slot);
    // A run added rows to the local journal.
    void exchangeRecorded();
    void syncNow();
    // The code check on save, instant: against the server's live codes as last seen, only while
    // online. slot is the card being saved.
    CodeCheck checkCode(int deviceCode, int slot) const;

    // The installer's choice for the conflict of slot: send this laptop's version over the
    // server's, or take the server's into the slot. The losing version is kept aside.
    void keepMine(int slot);
    void takeTheirs(int slot);

    // Asynchronous requests; each answer comes with its ticket.
    // A connection test on uri (the store's own connection is not touched); password may be
    // empty (libpq's own means).
    void testConnection(quint64 ticket, const QString& uri, const QString& password = QString());
    // The counts for a first connection of this laptop, on uri.
    void requestFirstCounts(quint64 ticket, const QString& uri, const QString& password = QString());
    void requestJournalPage(quint64 ticket, const JournalQuery& query);

    // True when the engine is online and has nothing left to do: no unsent card, no card or
    // journal row waiting to go either way (conflicts and cards that did not fit aside).
    bool idle() const;

Q_SIGNALS:
    void stateChanged(const k7t::company::CompanyState& state);
    // Marks of these slots changed (or their cards were replaced by a pull: rows to refresh).
    void slotsChanged(const QVector<int>& slots);
    // Cards from the server were written into these slots (file already saved).
    void cardsArrived(const QVector<int>& slots);
    void conflictsChanged();
    void passwordNeeded();
    void connectionTested(quint64 ticket, const k7t::company::ConnectionTest& result);
    void firstCountsReady(quint64 ticket, const k7t::company::FirstCounts& counts);
    void journalPageReady(quint64 ticket, const k7t::company::JournalPage& page);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Sets up or migrates the schema on uri (with a role that owns the database). One line for the
// administrator in line; true when the schema is at the current version afterwards. Blocks: for
// the command line only.
bool setUpCompanyStore(const QString& uri, QString* line);

// The current version of the schema.
constexpr int kSchemaVersion = 1;

} // namespace k7t::company

Q_DECLARE_METATYPE(k7t::company::CompanyState)
Q_DECLARE_METATYPE(k7t::company::ConnectionTest)
Q_DECLARE_METATYPE(k7t::company::FirstCounts)
Q_DECLARE_METATYPE(k7t::company::JournalPage)
