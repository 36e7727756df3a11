/*
 * Keeps this laptop's card table in step with the shared card store on the server, and sends the
 * laptop's exchange journal there. Every sync, whether started by a kick, the retry or period
 * timers or a server notification, runs the same order: open the local map, connect, pull server
 * cards past the map's cursor into its incoming list, settle them against the slots here, push
 * local changes through k7t.push_cards, then send new journal rows. Cards to be written into the
 * table leave through onApply and come back through applied(). Conflicts wait for keepMine or
 * takeTheirs. The state is reported through onPublish. Nothing syncs until setLocal has given the
 * table and start has set the server.
 */
#include "company/engine.h"

#include "company/server.h"
#include "journal/journal.h"
#include "journal/journal_model.h"
#include "main/editor_rules.h"
#include "main/text1251.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>
#include <cstring>

namespace k7t::company {

namespace {

// The texts of a journal row as the program writes them: none longer than the journal's cap
// (they are read cut just past it) and none holding a zero character, which the server's texts
// cannot hold (one such row would stop every later row from being sent).
bool plainTexts(const QSqlQuery& r)
{
    // The text columns of the journal query in sendJournal: host, local_time, utc_time, reason,
    // card_number, object_name, cable_serial and firmware.
    for (int column : {2, 3, 4, 7, 10, 11, 12, 13}) {
        const QString text = r.value(column).toString();
        // The UTF-16 length is checked first because it is cheap; only a longer text has its code
        // points counted. A text of exactly kTextCap characters with one outside the BMP has size
        // kTextCap+1 but kTextCap code points, so it is kept. A text read cut at kTextCap+1
        // characters fails both checks and its row is skipped.
        if (text.contains(QChar(0)) || (text.size() > journal::kTextCap && text.toUcs4().size() > journal::kTextCap))
            return false;
    }
    return true;
}

// Server cards read per query in pull; the loop stops at the first page shorter than this.
constexpr int kPullPage = 2000;
// Local changes sent per call of k7t.push_cards.
constexpr int kPushBatch = 500;
// Journal rows read and sent per round in sendJournal.
constexpr int kJournalBatch = 1000;

// The one form every empty record takes, and the record a deleted server card is compared as.
const QByteArray& zeroRecord()
{
    static const QByteArray zero(int(kCardRecordSize), '\0');
    return zero;
}

// Cards are compared, hashed and stored as their raw bytes.
QByteArray bytesOf(const CardRecord& card)
{
    return QByteArray(reinterpret_cast<const char*>(&card), int(kCardRecordSize));
}

// Only valid for a byte array of exactly kCardRecordSize bytes; callers check the size first.
const CardRecord& recordOf(const QByteArray& bytes)
{
    return *reinterpret_cast<const CardRecord*>(bytes.constData());
}

// A byte array of the wrong size counts as empty, and the || keeps recordOf from reading it.
bool emptyRecord(const QByteArray& bytes)
{
    return bytes.size() != int(kCardRecordSize) || isEmptySlot(recordOf(bytes));
}

// Empty records compare equal whatever their other bytes.
QByteArray normal(const QByteArray& bytes)
{
    return emptyRecord(bytes) ? zeroRecord() : bytes;
}

// strnlen bounds the read, so a field that fills its whole array with no terminating zero is still
// read only to its size before decoding from cp1251.
QString textField(const char* field, std::size_t size)
{
    return fromCp1251(field, strnlen(field, size));
}

// Only a record of the wrong size gives an empty text; a right-sized empty record still has its
// number read.
QString cardNumberOf(const QByteArray& record)
{
    return emptyRecord(record) && record.size() != int(kCardRecordSize)
               ? QString()
               : textField(recordOf(record).cardNumber, sizeof(CardRecord::cardNumber));
}

QString objectOf(const QByteArray& record)
{
    return record.size() != int(kCardRecordSize) ? QString()
                                                 : textField(recordOf(record).objectName, sizeof(CardRecord::objectName));
}

// "name date" as used in the conflict and code-taken messages.
QString whoWhen(const QString& by, const QDateTime& at)
{
    return by + QLatin1Char(' ') + russianDateTimeText(at);
}

// Each engine gets its own base name, so its connections (plain, -map, -journal, -test, -count)
// never share Qt's named connections with another engine's. The counter is atomic so two engines
// built on different threads still get different numbers.
QString connectionCounterName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("k7t-company-%1").arg(++counter);
}

} // namespace

// The message for a device code already held by another card on the server; the code conflicts in
// push build their text with it.
QString codeTakenText(const CodeHolder& h)
{
    return QStringLiteral("Такой код УО уже есть в общей базе: карточка %1 «%2», изменена %3")
        .arg(h.cardNumber, h.objectName, whoWhen(h.changedBy, h.changedAt));
}

// The map gets a connection name of its own, derived from this engine's name. The three timers are
// children of the engine, so they stop with it.
SyncEngine::SyncEngine(const QString& folder, QObject* parent)
    : QObject(parent)
    , m_folder(folder)
    , m_name(connectionCounterName())
    , m_map(m_name + QStringLiteral("-map"))
    , m_period(this)
    , m_retry(this)
    , m_kick(this)
{
    // The table is given its full slot count at once, so slot indices are valid even before
    // setLocal; setLocal pads or cuts to the same count.
    m_local.resize(9000);
    // A zero-interval single shot: any number of kick() calls in one event-loop turn give one
    // sync.
    m_kick.setSingleShot(true);
    m_kick.setInterval(0);
    // Single shot; each start sets its own interval, the back-off from scheduleRetry or retryMs
    // after a refused batch.
    m_retry.setSingleShot(true);
    // All three timers lead to the same sync, which itself decides whether there is anything to
    // do.
    connect(&m_kick, &QTimer::timeout, this, &SyncEngine::sync);
    connect(&m_retry, &QTimer::timeout, this, &SyncEngine::sync);
    connect(&m_period, &QTimer::timeout, this, &SyncEngine::sync);
}

SyncEngine::~SyncEngine()
{
    closeServer(m_name);
    closeServer(m_name + QStringLiteral("-journal"));
}

// Marks the table as present, which sync needs before it does anything.
void SyncEngine::setLocal(const QVector<CardRecord>& table)
{
    m_local = table;
    m_local.resize(9000);
    m_haveLocal = true;
}

// An index outside the table is ignored. Before start the change is only recorded and goes out
// with the first sync.
void SyncEngine::localChanged(int slot, const CardRecord& card)
{
    if (slot < 0 || slot >= m_local.size())
        return;
    m_local[slot] = card;
    if (m_started)
        kick();
}

void SyncEngine::start(const QString& uri, const EngineOptions& options)
{
    // A restart first closes the old connection and resets the state, so nothing of the previous
    // server carries over.
    stop();
    m_uri = uri;
    m_options = options;
    // The connect timeout is held to 1–5 seconds: 30 becomes 5, and 0 becomes 1.
    m_options.connectTimeoutS = qBound(1, m_options.connectTimeoutS, 5);
    m_started = true;
    m_journalDirty = true; // rows may have been added while the store was off
    // The back-off starts again from the shortest delay.
    m_retryDelay = m_options.retryMs;
    m_state = CompanyState();
    m_state.link = Link::Connecting;
    m_period.start(m_options.periodMs);
    publish();
    kick();
}

// Only the server side is stopped. The map stays open, and a pending journal send stays marked for
// the next start.
void SyncEngine::stop()
{
    m_started = false;
    m_connected = false;
    m_period.stop();
    m_retry.stop();
    m_kick.stop();
    closeServer(m_name);
    m_state = CompanyState();
    publish();
}

void SyncEngine::setPassword(const QString& password)
{
    // Clearing the asked flag lets a later password failure call onPasswordNeeded again.
    m_password = password;
    m_passwordAsked = false;
    // A new password is tried at once only while the engine runs and is not yet connected.
    if (m_started && !m_connected)
        kick();
}

void SyncEngine::journalChanged()
{
    m_journalDirty = true;
    if (m_started)
        kick();
}

void SyncEngine::kick()
{
    // An active kick is left alone rather than restarted, so the sync already due is not put off.
    if (!m_kick.isActive())
        m_kick.start();
}

// The map is opened once per engine. A failure shows as Refused with the map's reason, and sync
// publishes it.
bool SyncEngine::openMap()
{
    if (m_mapOpen)
        return true;
    QString reason;
    if (!m_map.open(m_folder, &reason)) {
        setLink(Link::Refused, reason);
        return false;
    }
    m_mapOpen = true;
    return true;
}

// offlineSince is set only when the link first goes offline, so repeated failures keep the time of
// the first one. Any other state clears it.
void SyncEngine::setLink(Link link, const QString& reason)
{
    if (link == Link::Offline && m_state.link != Link::Offline)
        m_state.offlineSince = QDateTime::currentDateTime();
    if (link != Link::Offline)
        m_state.offlineSince = QDateTime();
    m_state.link = link;
    m_state.reason = reason;
}

// Doubles the delay after each use, capped at the period. With retryMs 1000 and periodMs 60000 the
// waits are 1, 2, 4, 8, 16, 32 and then 60 seconds. start and every successful connect reset it.
void SyncEngine::scheduleRetry()
{
    m_retry.start(m_retryDelay);
    m_retryDelay = qMin(m_retryDelay * 2, m_options.periodMs);
}

// Opens the server connection under the engine's name if it is not open, and sorts any failure
// into a link state. The opened connection is the one pull, push and journalPage then find by
// m_name.
bool SyncEngine::ensureConnected()
{
    if (m_connected)
        return true;
    QString storeId;
    ConnectionTest t = openServer(m_name, m_uri, m_password, m_options.connectTimeoutS, true, &storeId);
    if (t.failure != ConnectionTest::None) {
        switch (t.failure) {
        case ConnectionTest::NoPassword:
        case ConnectionTest::WrongPassword:
            // A wrong-password answer with no stored password is shown as a refusal rather than as
            // a request for a password.
            if (t.failure == ConnectionTest::WrongPassword && m_password.isEmpty()) {
                setLink(Link::Refused, t.text);
                break;
            }
            // The rejected password is dropped so periodic syncs do not keep offering it.
            // onPasswordNeeded fires once until setPassword is called again.
            m_password.clear();
            setLink(Link::NeedsPassword, t.text);
            if (!m_passwordAsked && onPasswordNeeded) {
                m_passwordAsked = true;
                onPasswordNeeded();
            }
            break;
        // Only an unreachable server gets the short back-off retry; the other failures wait for
        // the period timer.
        case ConnectionTest::Unreachable:
            setLink(Link::Offline, t.text);
            scheduleRetry();
            break;
        default:
            // Set-up or rights missing on the server, or an unencrypted connection: tried again
            // at the period, in case the administrator puts it right.
            setLink(Link::Refused, t.text);
            break;
        }
        publish();
        return false;
    }
    m_connected = true;
    m_retryDelay = m_options.retryMs;
    m_state.serverVersion = t.serverVersion;
    m_state.database = t.database;
    m_state.user = t.user;
    setLink(Link::Online, QString());
    // false: the connection openServer just opened is looked up, not opened again.
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    // Each notification on k7t_cards kicks a sync. UniqueConnection keeps reconnects from adding
    // the slot twice to the same driver.
    if (db.driver()->subscribeToNotification(QStringLiteral("k7t_cards")))
        connect(db.driver(), &QSqlDriver::notification, this, &SyncEngine::kick, Qt::UniqueConnection);
    if (m_map.storeId != storeId) {
        // Another store than before (or the first): what the map knew of the old one is forgotten,
        // and the laptop's cards are offered to this one as its own.
        m_map.begin();
        if (!m_map.storeId.isEmpty())
            m_map.forgetStore();
        m_map.setStoreId(storeId);
        m_map.commit();
        // Every journal row and the whole code list go out again for the new store.
        m_journalDirty = true;
        m_codesChanged = true;
    }
    return true;
}

// Any failure while talking to the server ends in this: the connection is closed so the next sync
// opens a fresh one, and the retry back-off starts.
void SyncEngine::lose(const QString& reason)
{
    m_connected = false;
    closeServer(m_name);
    m_state.syncing = false;
    setLink(Link::Offline, QStringLiteral("Сервер общей базы недоступен: ") + reason);
    scheduleRetry();
    publish();
}

// Prefers the server's own message and falls back to Qt's. It always returns false, so callers can
// write `return failed(...)`.
bool SyncEngine::failed(const QSqlError& err)
{
    m_lastError = err.databaseText().trimmed();
    if (m_lastError.isEmpty())
        m_lastError = err.text().trimmed();
    return false;
}

void SyncEngine::sync()
{
    // Nothing happens before setLocal or after stop, even if a timer still fires.
    if (!m_started || !m_haveLocal)
        return;
    if (!openMap()) {
        publish();
        return;
    }
    if (!ensureConnected())
        return;
    m_state.syncing = true;
    m_state.progressDone = m_state.progressTotal = 0;
    // The flag is cleared before the work, so a journalChanged arriving meanwhile sets it again.
    // On failure it is put back so no send is lost.
    const bool journalWanted = m_journalDirty;
    m_journalDirty = false;
    if (!pull()) {
        m_journalDirty = m_journalDirty || journalWanted;
        lose(m_lastError);
        return;
    }
    // Incoming cards are matched against the slots before local changes are pushed, so a slot the
    // server has changed is not pushed as a plain edit. Slots that settle sends for writing are in
    // flight and skipped by push.
    settle();
    if (!push() || (journalWanted && !pushJournal())) {
        m_journalDirty = m_journalDirty || journalWanted;
        lose(m_lastError);
        return;
    }
    m_state.syncing = false;
    m_state.progressDone = m_state.progressTotal = 0;
    // A batch refused meanwhile asks for another sync after retryMs.
    if (m_refused) {
        m_refused = false;
        m_retry.start(m_options.retryMs);
    }
    publish();
}

// The slot as this laptop has it, normalized so any empty slot compares equal to zeroRecord.
QByteArray SyncEngine::local(int slot) const
{
    return normal(bytesOf(m_local[slot]));
}

// The version last agreed with the server. A slot with no entry, or one reserved or pushed but
// never accepted (empty base), counts as empty.
QByteArray SyncEngine::base(int slot) const
{
    const auto it = m_map.entries.constFind(slot);
    return it == m_map.entries.constEnd() || it->base.isEmpty() ? zeroRecord() : normal(it->base);
}

// A slot waiting for its apply never counts as unsent. An unmapped slot is unsent only when it
// holds a card. A mapped one is unsent when it differs from its base.
bool SyncEngine::dirty(int slot) const
{
    if (m_inFlightSlots.contains(slot))
        return false;
    const auto it = m_map.entries.constFind(slot);
    if (it == m_map.entries.constEnd())
        return !isEmptySlot(m_local[slot]);
    return local(slot) != base(slot);
}

// Keeps, per server card, only its newest known revision, with its device code, number, object and
// who changed it last. An equal or older revision changes nothing. A record of the wrong size
// gives device code 0. Any change makes the next publish rebuild the code list.
void SyncEngine::noteKnown(const QUuid& uuid, const QByteArray& record, qint64 revision, bool deleted,
                           const QString& by, const QDateTime& at)
{
    KnownCard k;
    k.revision = revision;
    k.deviceCode = record.size() == int(kCardRecordSize) ? int(recordOf(record).deviceCode) : 0;
    k.cardNumber = cardNumberOf(record);
    k.objectName = objectOf(record);
    k.changedBy = by;
    k.changedAt = at;
    k.deleted = deleted;
    const auto old = m_map.known.constFind(uuid);
    if (old != m_map.known.constEnd() && old->revision >= revision)
        return;
    m_map.putKnown(uuid, k);
    m_codesChanged = true;
}

// After agreeing on a deleted card the slot has no entry at all. Otherwise the server's revision
// and record become the slot's base.
void SyncEngine::agree(int slot, const ServerCard& card)
{
    if (card.deleted)
        m_map.removeEntry(slot);
    else
        m_map.putEntry(slot, MapEntry{card.uuid, card.revision, card.record});
}

// The message names the card from this laptop's version unless it was emptied here; then the
// server's version gives the number and object.
Conflict SyncEngine::changedConflict(int slot, const QUuid& uuid, const QByteArray& mine, const ServerCard& theirs) const
{
    Conflict c;
    c.kind = Conflict::Changed;
    c.slot = slot;
    c.uuid = uuid;
    c.mine = mine;
    c.theirs = theirs.record;
    c.theirsDeleted = theirs.deleted;
    c.theirsRevision = theirs.revision;
    c.changedBy = theirs.changedBy;
    c.changedAt = theirs.changedAt;
    const QByteArray& named = emptyRecord(mine) ? theirs.record : mine;
    c.text = QStringLiteral("Карточка %1 «%2» изменена и здесь, и в общей базе (%3 %4)")
                 .arg(cardNumberOf(named), objectOf(named),
                      theirs.deleted ? QStringLiteral("удалена") : QStringLiteral("изменена"),
                      whoWhen(theirs.changedBy, theirs.changedAt));
    return c;
}

bool SyncEngine::pull()
{
    // Reads server cards in revision order from the map's cursor, one map transaction per page.
    // With 4500 new revisions it reads pages of 2000, 2000 and 500, publishing progress after the
    // first two and returning after the third.
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    for (;;) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.prepare(QStringLiteral("SELECT uuid, revision, record, deleted, changed_by, changed_at FROM k7t.cards"
                                      " WHERE revision > ? ORDER BY revision LIMIT %1")
                           .arg(kPullPage)))
            return failed(q.lastError());
        q.addBindValue(m_map.cursor);
        if (!q.exec())
            return failed(q.lastError());
        int rows = 0;
        qint64 cursor = m_map.cursor;
        m_map.begin();
        while (q.next()) {
            ++rows;
            ServerCard c{QUuid(q.value(0).toString()), q.value(1).toLongLong(), q.value(2).toByteArray(),
                         q.value(3).toBool(), q.value(4).toString(), q.value(5).toDateTime().toLocalTime()};
            // The cursor moves past every row read, even one skipped below, so no row is fetched
            // twice.
            cursor = qMax(cursor, c.revision);
            if (c.record.size() != int(kCardRecordSize) || c.uuid.isNull())
                continue; // the server's check keeps these out; nothing else could use them
            noteKnown(c.uuid, c.record, c.revision, c.deleted, c.changedBy, c.changedAt);
            const auto slot = m_map.slotOf.constFind(c.uuid);
            // An entry at this revision or newer already holds the row, whether from this laptop's
            // own push or an earlier pull.
            if (slot != m_map.slotOf.constEnd() && m_map.entries.value(*slot).revision >= c.revision)
                continue; // this laptop's own change, or one it has already
            // A deletion of a card no slot here holds has nothing to delete; any incoming version
            // of it is dropped. Everything else waits in incoming for settle.
            if (c.deleted && slot == m_map.slotOf.constEnd())
                m_map.removeIncoming(c.uuid);
            else
                m_map.putIncoming(c);
        }
        // An error while reading rolls the page back, cursor included, so the page is read again
        // at the next sync.
        if (q.lastError().isValid() && q.lastError().type() != QSqlError::NoError) {
            m_map.rollback();
            return failed(q.lastError());
        }
        m_map.setCursor(cursor);
        m_map.commit();
        if (rows < kPullPage)
            return true;
        // A long pull (the first one of a laptop) shows how far it has got.
        m_state.progressDone += rows;
        publish();
    }
}

// The first slot at or after from that is empty here, has no map entry and no conflict, and is not
// waiting for an apply; -1 when none is left.
int SyncEngine::freeSlot(int from) const
{
    for (int s = qMax(0, from); s < m_local.size(); ++s)
        if (isEmptySlot(m_local[s]) && !m_map.entries.contains(s) && !m_map.conflicts.contains(s) &&
            !m_inFlightSlots.contains(s))
            return s;
    return -1;
}

// Decides, for each incoming server card, whether it is already here, goes into its slot, goes
// into a free slot, becomes a conflict, or waits. The map changes are made in one transaction, and
// the cards to write are handed to onApply as one batch.
void SyncEngine::settle()
{
    QVector<ApplyItem> batch;
    int from = 0;
    // Cards here that the map does not know (a slot map lost, or a laptop's file copied to
    // another), by their bytes: a server card identical to one of them is that card.
    QHash<QByteArray, int> unknownHere;
    bool unknownBuilt = false;
    m_map.begin();
    const QList<QUuid> uuids = m_map.incoming.keys();
    // Oldest revisions first, so that cards fill free slots in the server's order.
    QList<QPair<qint64, QUuid>> order;
    for (const QUuid& u : uuids)
        order << qMakePair(m_map.incoming.value(u).revision, u);
    // Pairs sort by revision first; the uuid only breaks ties.
    std::sort(order.begin(), order.end());
    for (const auto& [revision, uuid] : order) {
        Q_UNUSED(revision);
        // A card already on its way into the table is left in incoming until applied reports on
        // it.
        if (m_inFlight.contains(uuid))
            continue;
        const ServerCard c = m_map.incoming.value(uuid);
        // A deletion is compared as an empty record, so a slot emptied here too simply agrees.
        const QByteArray theirs = c.deleted ? zeroRecord() : normal(c.record);
        const auto slotIt = m_map.slotOf.constFind(uuid);
        if (slotIt != m_map.slotOf.constEnd()) {
            const int s = *slotIt;
            const QByteArray mine = local(s);
            if (m_map.conflicts.contains(s)) {
                // Still undecided: the installer decides against the newest version.
                Conflict k = m_map.conflicts.value(s);
                // A code conflict is left as it is, and the card stays in incoming.
                if (k.kind == Conflict::Changed) {
                    m_map.putConflict(changedConflict(s, uuid, k.mine, c));
                    m_map.removeIncoming(uuid);
                }
                continue;
            }
            // Three cases. Same bytes: agreed at once. Here unchanged since the base: the server's
            // version is written. Both changed: a conflict. With base A, the server sending B and
            // this slot still at A, B is written; had this slot become C, it would be a conflict.
            if (mine == theirs) {
                agree(s, c);
                m_map.removeIncoming(uuid);
            } else if (mine == base(s)) {
                // The slot, the bytes to write (zero for a deletion), the slot's present bytes and
                // the server card being agreed on.
                ApplyItem item{s, c.deleted ? zeroRecord() : c.record, bytesOf(m_local[s]), c};
                batch << item;
                m_inFlight.insert(uuid, item);
                m_inFlightSlots.insert(s);
            } else {
                // Changed here and there: both are kept until the installer chooses.
                m_map.putConflict(changedConflict(s, uuid, mine, c));
                m_map.removeIncoming(uuid);
            }
            continue;
        }
        // A deleted card with no slot here needs nothing.
        if (c.deleted) {
            m_map.removeIncoming(uuid);
            continue;
        }
        // Built once per settle and only when needed. It is keyed by exact raw bytes, so only a
        // byte-for-byte identical card matches. Of two identical cards here, the later slot is the
        // one kept.
        if (!unknownBuilt) {
            unknownBuilt = true;
            for (int s = 0; s < m_local.size(); ++s)
                if (!isEmptySlot(m_local[s]) && !m_map.entries.contains(s) && !m_inFlightSlots.contains(s))
                    unknownHere.insert(bytesOf(m_local[s]), s);
        }
        const auto same = unknownHere.constFind(c.record);
        if (same != unknownHere.constEnd()) {
            agree(*same, c);
            m_map.removeIncoming(uuid);
            // Removed so that a second identical server card does not claim the same slot.
            unknownHere.erase(same);
            continue;
        }
        const int s = freeSlot(from);
        if (s < 0)
            continue; // no room: it waits for a free slot, and the state says how many
        // The next search starts after the slot just taken.
        from = s + 1;
        // The slot is reserved in the map before the card goes to it, so that a laptop killed in
        // between finds the card there and does not take it for one of its own.
        m_map.putEntry(s, MapEntry{uuid, 0, QByteArray()});
        ApplyItem item{s, c.record, bytesOf(m_local[s]), c};
        batch << item;
        m_inFlight.insert(uuid, item);
        m_inFlightSlots.insert(s);
    }
    // The reservations are stored before the main window is asked to write, as the comment above
    // requires.
    m_map.commit();
    if (!batch.isEmpty() && onApply) {
        // The batch is kept under its id until applied() says which of its slots were stored.
        const quint64 id = m_nextBatch++;
        m_batches.insert(id, batch);
        onApply(id, batch);
    }
}

// Finishes a batch the main window has written, or failed to write, slot by slot.
void SyncEngine::applied(quint64 batchId, const QVector<int>& stored)
{
    const QVector<ApplyItem> batch = m_batches.take(batchId);
    const QSet<int> ok(stored.begin(), stored.end());
    m_map.begin();
    for (const ApplyItem& item : batch) {
        m_inFlight.remove(item.card.uuid);
        m_inFlightSlots.remove(item.slot);
        if (ok.contains(item.slot)) {
            // The table here takes the written bytes at once, so the slot matches its new base
            // without waiting for localChanged.
            std::memcpy(&m_local[item.slot], item.bytes.constData(), kCardRecordSize);
            agree(item.slot, item.card);
            const auto in = m_map.incoming.constFind(item.card.uuid);
            // A newer revision pulled meanwhile stays in incoming for the next settle.
            if (in != m_map.incoming.constEnd() && in->revision == item.card.revision)
                m_map.removeIncoming(item.card.uuid);
        } else {
            m_refused = true;
            const auto e = m_map.entries.constFind(item.slot);
            // Only an entry that settle reserved (revision 0, no base) for this same card is
            // removed, so the card can look for another slot next time.
            if (e != m_map.entries.constEnd() && e->uuid == item.card.uuid && e->revision == 0 && e->base.isEmpty())
                m_map.removeEntry(item.slot); // the reserved free slot is taken here meanwhile
        }
    }
    m_map.commit();
    // A refusal is tried again after retryMs while the engine runs.
    if (m_refused && m_started)
        m_retry.start(m_options.retryMs);
    m_refused = false;
    publish();
}

// First scans every slot in one map transaction and decides what to send, giving unmapped cards a
// new uuid with a revision-0 entry. Then sends the list in batches to k7t.push_cards, matching
// each answer back by uuid.
bool SyncEngine::push()
{
    struct Push {
        int slot;
        QUuid uuid;
        qint64 base;
        QByteArray record;
        bool deleted;
    };
    QVector<Push> pushes;
    m_map.begin();
    for (int s = 0; s < m_local.size(); ++s) {
        if (m_inFlightSlots.contains(s))
            continue;
        const QByteArray mine = local(s);
        const auto e = m_map.entries.constFind(s);
        if (e == m_map.entries.constEnd()) {
            if (isEmptySlot(m_local[s]))
                continue;
            // The slot's old identity is gone, so its conflict goes with it and the card starts
            // over as a new one.
            if (m_map.conflicts.contains(s))
                m_map.removeConflict(s);
            const QUuid uuid = QUuid::createUuid();
            m_map.putEntry(s, MapEntry{uuid, 0, QByteArray()});
            pushes << Push{s, uuid, 0, mine, false};
            continue;
        }
        if (mine == base(s))
            continue;
        if (m_map.conflicts.contains(s)) {
            Conflict k = m_map.conflicts.value(s);
            // Unchanged since the conflict was recorded: still waiting for the installer.
            if (k.mine == mine)
                continue;
            if (k.kind == Conflict::Changed) {
                k.mine = mine; // edited again: the choice is still the installer's
                m_map.putConflict(k);
                continue;
            }
            m_map.removeConflict(s); // a new code: try again
        }
        // Revision 0: the server has never accepted this card, so it is pushed again as new, with
        // base 0.
        if (e->revision == 0) {
            if (isEmptySlot(m_local[s])) {
                m_map.removeEntry(s); // deleted before the server ever had it
                continue;
            }
            pushes << Push{s, e->uuid, 0, mine, false};
        } else if (isEmptySlot(m_local[s])) {
            pushes << Push{s, e->uuid, e->revision, base(s), true}; // the server keeps the last record
        } else {
            // A change is sent against the revision it was based on. An answer of "changed"
            // becomes a Changed conflict below.
            pushes << Push{s, e->uuid, e->revision, mine, false};
        }
    }
    m_map.commit();
    if (pushes.isEmpty())
        return true;
    m_state.progressTotal = pushes.size();
    m_state.progressDone = 0;
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    // 1200 pushes go as items 0–499, 500–999 and 1000–1199. Progress is published between batches,
    // and sync publishes after the last.
    for (int at = 0; at < pushes.size(); at += kPushBatch) {
        const int end = qMin(int(pushes.size()), at + kPushBatch);
        QByteArray json = "[";
        QHash<QUuid, int> index;
        for (int i = at; i < end; ++i) {
            const Push& p = pushes[i];
            index.insert(p.uuid, i);
            if (i > at)
                json += ',';
            // Every part is ASCII (uuid text, number, hex, true/false), so reading the array as
            // Latin-1 below gives the same text.
            json += "{\"uuid\":\"" + p.uuid.toString(QUuid::WithoutBraces).toLatin1() + "\",\"base\":" +
                    QByteArray::number(p.base) + ",\"record\":\"" + p.record.toHex() + "\",\"deleted\":" +
                    (p.deleted ? "true" : "false") + "}";
        }
        json += ']';
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.prepare(QStringLiteral("SELECT r_uuid, r_outcome, r_revision, r_record, r_deleted, r_changed_by,"
                                      " r_changed_at, r_holder FROM k7t.push_cards(CAST(? AS jsonb))")))
            return failed(q.lastError());
        q.addBindValue(QString::fromLatin1(json));
        if (!q.exec())
            return failed(q.lastError());
        m_map.begin();
        while (q.next()) {
            const QUuid uuid(q.value(0).toString());
            const auto it = index.constFind(uuid);
            // An answer for a uuid outside this batch is ignored.
            if (it == index.constEnd())
                continue;
            const Push& p = pushes[*it];
            const QString outcome = q.value(1).toString();
            const qint64 revision = q.value(2).toLongLong();
            const QByteArray record = q.value(3).toByteArray();
            const bool deleted = q.value(4).toBool();
            const QString by = q.value(5).toString();
            const QDateTime when = q.value(6).toDateTime().toLocalTime();
            // Accepted: the conflict is cleared, and the pushed record becomes the slot's base at
            // the server's new revision. A deletion removes the entry.
            if (outcome == QLatin1String("ok")) {
                m_map.removeConflict(p.slot);
                noteKnown(uuid, p.record, revision, p.deleted, by, when);
                if (p.deleted)
                    m_map.removeEntry(p.slot);
                else
                    m_map.putEntry(p.slot, MapEntry{uuid, revision, p.record});
            } else if (outcome == QLatin1String("changed") && record.size() == int(kCardRecordSize)) {
                noteKnown(uuid, record, revision, deleted, by, when);
                // The slot's side is zero when it asked to delete.
                m_map.putConflict(changedConflict(p.slot, uuid, p.deleted ? zeroRecord() : p.record,
                                                  ServerCard{uuid, revision, record, deleted, by, when}));
            } else if (outcome == QLatin1String("code") && record.size() == int(kCardRecordSize)) {
                // The card holding the code is noted as known, so the published code list includes
                // it. The conflict keeps both this slot's record and the holder's. Any other
                // answer, or a record of the wrong size, leaves the slot as the scan left it, so
                // it is pushed again at the next sync.
                const QUuid holder(q.value(7).toString());
                noteKnown(holder, record, revision, deleted, by, when);
                Conflict c;
                c.kind = Conflict::Code;
                c.slot = p.slot;
                c.uuid = uuid;
                c.mine = p.record;
                c.theirs = record;
                c.theirsRevision = revision;
                c.changedBy = by;
                c.changedAt = when;
                c.holder = holder;
                c.text = codeTakenText(CodeHolder{holder, cardNumberOf(record), objectOf(record), by, when});
                m_map.putConflict(c);
            }
        }
        m_map.commit();
        m_state.progressDone = end;
        if (end < pushes.size())
            publish();
    }
    return true;
}

bool SyncEngine::pushJournal()
{
    // The journal file in the engine's folder, or in the current directory when no folder is set.
    const QString path = QDir(m_folder.isEmpty() ? QDir::currentPath() : m_folder)
                             .filePath(QString::fromLatin1(journal::kFileName));
    // A connection of its own for each sending, only ever reading, checked as every reader of
    // the journal checks it (no link followed, its -wal and -shm files the user's own, the
    // program's schema and nothing else): a journal moved aside is never held, and a file put
    // in its place never reaches the company's journal.
    bool readFailed = false;
    // Stays true when the journal is neither open nor failed; nothing is sent then.
    bool sent = true;
    {
        // The block closes the journal connection before returning.
        journal::JournalConnection connection(path);
        if (connection.state() == journal::JournalConnection::Failed)
            readFailed = true;
        else if (connection.state() == journal::JournalConnection::Open) {
            QSqlDatabase j = QSqlDatabase::database(connection.name(), false);
            sent = sendJournal(j, &readFailed);
        }
    }
    // The journal's own trouble (it says so itself): tried again at the next sync.
    if (readFailed)
        m_journalDirty = true;
    // False only when the server refused a send; a journal read failure keeps the card sync from
    // being reported as lost.
    return sent;
}

// Sends journal rows after the last one the map records as sent, page by page, until a page finds
// no new row. It returns false only on a server error; a journal read error sets readFailed and
// returns true.
bool SyncEngine::sendJournal(QSqlDatabase& j, bool* readFailed)
{
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    if (m_map.journalSent > 0) {
        // A journal moved aside and begun anew numbers its rows from 1 again: then everything in
        // it goes (the server keeps each row once).
        QSqlQuery c(j);
        // The stored last id must still hold the stored uuid. If the row is gone or holds another
        // uuid, sending starts again from row 0. The check is skipped if the query itself fails.
        c.prepare(QStringLiteral("SELECT uuid FROM exchanges WHERE id = ?"));
        c.addBindValue(m_map.journalSent);
        if (c.exec() && (!c.next() || c.value(0).toString() != m_map.journalSentUuid)) {
            m_map.begin();
            m_map.setJournalSent(0, QString());
            m_map.commit();
        }
    }
    for (;;) {
        QSqlQuery r(j);
        r.setForwardOnly(true);
        // Texts are read cut past the longest the program writes, a block only when it is one
        // (300 bytes), and a row whose columns do not hold what the program writes is passed
        // over: the company's journal takes no damaged row for the truth.
        r.prepare(QStringLiteral("SELECT id, uuid, substr(host, 1, %2), substr(local_time, 1, %2),"
                                 " substr(utc_time, 1, %2), kind, result, substr(reason, 1, %2), slot, device_code,"
                                 " substr(card_number, 1, %2), substr(object_name, 1, %2),"
                                 " substr(cable_serial, 1, %2), substr(firmware, 1, %2), image_crc, prog_id,"
                                 " CASE WHEN typeof(block) = 'blob' AND length(block) = 300 THEN block END,"
                                 " typeof(uuid) = 'text' AND typeof(host) = 'text' AND typeof(local_time) = 'text'"
                                 " AND typeof(utc_time) = 'text' AND typeof(kind) = 'integer'"
                                 " AND kind BETWEEN 0 AND 3 AND typeof(result) = 'integer'"
                                 " AND result BETWEEN -2147483648 AND 2147483647 AND typeof(reason) = 'text'"
                                 " AND (slot IS NULL OR (typeof(slot) = 'integer' AND slot BETWEEN -2147483648 AND 2147483647))"
                                 " AND (device_code IS NULL OR (typeof(device_code) = 'integer'"
                                 " AND device_code BETWEEN -2147483648 AND 2147483647))"
                                 " AND typeof(card_number) IN ('text', 'null') AND typeof(object_name) IN ('text', 'null')"
                                 " AND typeof(cable_serial) IN ('text', 'null') AND typeof(firmware) IN ('text', 'null')"
                                 " AND (image_crc IS NULL OR (typeof(image_crc) = 'integer' AND image_crc BETWEEN 0 AND 65535))"
                                 " AND (prog_id IS NULL OR (typeof(prog_id) = 'integer' AND prog_id BETWEEN 0 AND 65535))"
                                 " AND typeof(block) IN ('blob', 'null') AND (block IS NULL OR length(block) = 300)"
                                 " FROM exchanges WHERE id > ? ORDER BY id LIMIT %1")
                      .arg(kJournalBatch)
                      .arg(journal::kTextCap + 1));
        r.addBindValue(m_map.journalSent);
        if (!r.exec()) {
            *readFailed = true;
            // A journal that cannot be read is not a server failure: the card sync goes on and the
            // send is tried again next time.
            return true;
        }
        QJsonArray rows;
        qint64 last = m_map.journalSent;
        QString lastUuid;
        while (r.next()) {
            // The position moves over skipped rows too, so a damaged row is passed over once and
            // never read again.
            last = r.value(0).toLongLong();
            lastUuid = r.value(1).toString();
            const QUuid uuid(lastUuid);
            if (uuid.isNull() || !r.value(17).toBool() || !plainTexts(r))
                continue;
            QJsonObject o;
            o.insert(QStringLiteral("uuid"), uuid.toString(QUuid::WithoutBraces));
            static const char* const texts[] = {"host", "local_time", "utc_time"};
            for (int i = 0; i < 3; ++i)
                o.insert(QLatin1String(texts[i]), r.value(2 + i).toString());
            o.insert(QStringLiteral("kind"), r.value(5).toInt());
            o.insert(QStringLiteral("result"), r.value(6).toInt());
            o.insert(QStringLiteral("reason"), r.value(7).toString());
            static const char* const optional[] = {"slot", "device_code", "card_number", "object_name",
                                                   "cable_serial", "firmware", "image_crc", "prog_id"};
            // Columns 8–15, each sent only when not null; jsonb_to_recordset gives NULL for a
            // missing key.
            for (int i = 0; i < 8; ++i) {
                const QVariant v = r.value(8 + i);
                if (!v.isNull())
                    o.insert(QLatin1String(optional[i]), QJsonValue::fromVariant(v));
            }
            // Hex text in the JSON, turned back into bytes on the server by decode(block, 'hex').
            if (!r.value(16).isNull())
                o.insert(QStringLiteral("block"), QString::fromLatin1(r.value(16).toByteArray().toHex()));
            rows.append(o);
        }
        // No row after the stored position: everything is sent.
        if (last == m_map.journalSent)
            return true;
        if (!rows.isEmpty()) {
            QSqlQuery q(db);
            // ON CONFLICT (uuid) DO NOTHING keeps rows sent again after a restart from 0 from
            // being stored twice.
            q.prepare(QStringLiteral(
                "INSERT INTO k7t.journal (uuid, host, local_time, utc_time, kind, result, reason, slot, device_code,"
                " card_number, object_name, cable_serial, firmware, image_crc, prog_id, block)"
                " SELECT uuid, host, local_time, utc_time, kind, result, reason, slot, device_code, card_number,"
                " object_name, cable_serial, firmware, image_crc, prog_id, decode(block, 'hex')"
                " FROM jsonb_to_recordset(CAST(? AS jsonb)) AS j(uuid uuid, host text, local_time text,"
                " utc_time text, kind integer, result integer, reason text, slot integer, device_code integer,"
                " card_number text, object_name text, cable_serial text, firmware text, image_crc integer,"
                " prog_id integer, block text)"
                " ON CONFLICT (uuid) DO NOTHING"));
            q.addBindValue(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)));
            if (!q.exec())
                return failed(q.lastError());
        }
        // The position is saved after every page, so an interrupted send resumes after the last
        // page stored.
        m_map.begin();
        m_map.setJournalSent(last, lastUuid);
        m_map.commit();
    }
}

// Builds a snapshot for onPublish: one mark per slot, the conflicts, the counts, the code list
// when it changed, and the uuid-to-slot map. Before start, or without the map, all marks are None
// and there are no conflicts.
void SyncEngine::publish()
{
    if (!onPublish)
        return;
    Published p;
    p.marks = QByteArray(m_local.size(), char(SlotMark::None));
    int unsent = 0;
    if (m_mapOpen && m_started) {
        for (int s = 0; s < m_local.size(); ++s) {
            // A conflict mark wins over "not on server".
            if (m_map.conflicts.contains(s))
                p.marks[s] = char(SlotMark::Conflict);
            else if (dirty(s)) {
                p.marks[s] = char(SlotMark::NotOnServer);
                ++unsent;
            }
        }
        for (const Conflict& c : m_map.conflicts)
            p.conflicts << c;
    }
    // Cards waiting for a free slot: not deleted, with no slot here and not on their way into one.
    int notFitted = 0;
    for (const ServerCard& c : m_map.incoming)
        if (!c.deleted && !m_map.slotOf.contains(c.uuid) && !m_inFlight.contains(c.uuid))
            ++notFitted;
    m_state.unsent = unsent;
    m_state.conflicts = p.conflicts.size();
    m_state.notFitted = notFitted;
    // lastSync moves only when nothing is left to do: online, not syncing, nothing unsent or in
    // flight, no kick pending and no journal send pending.
    const bool settled = m_state.link == Link::Online && !m_state.syncing && unsent == 0 && m_inFlight.isEmpty() &&
                         !m_kick.isActive() && !m_journalDirty;
    if (settled)
        m_state.lastSync = QDateTime::currentDateTime();
    // idle also needs every incoming card to be one of those still waiting for room.
    p.idle = settled && m_map.incoming.size() == notFitted;
    p.state = m_state;
    // The code list is built and sent only after known cards changed, and codesValid tells the
    // receiver it is there.
    if (m_codesChanged) {
        m_codesChanged = false;
        p.codesValid = true;
        for (auto it = m_map.known.constBegin(); it != m_map.known.constEnd(); ++it)
            if (!it->deleted)
                p.codes.insert(it->deviceCode, CodeHolder{it.key(), it->cardNumber, it->objectName, it->changedBy,
                                                          it->changedAt});
    }
    p.slotOfUuid = m_map.slotOf;
    p.seen = m_seen;
    onPublish(p);
}

// For a Changed conflict the entry's base becomes the server's revision and record, so the next
// push replaces the server's version. For a Code conflict dropping the conflict is enough: push
// sends the card again.
void SyncEngine::keepMine(int slot)
{
    if (!m_mapOpen || !m_map.conflicts.contains(slot))
        return;
    const Conflict k = m_map.conflicts.value(slot);
    m_map.begin();
    if (k.kind == Conflict::Changed) {
        // The push that follows is based on the server's version, which stays in the server's history.
        const auto e = m_map.entries.constFind(slot);
        if (e != m_map.entries.constEnd())
            m_map.putEntry(slot, MapEntry{e->uuid, k.theirsRevision, k.theirs});
    }
    m_map.removeConflict(slot);
    m_map.commit();
    kick();
    publish();
}

void SyncEngine::takeTheirs(int slot)
{
    // Refused while the slot is waiting for an apply.
    if (!m_mapOpen || !m_map.conflicts.contains(slot) || m_inFlightSlots.contains(slot))
        return;
    const Conflict k = m_map.conflicts.value(slot);
    const QByteArray mine = local(slot);
    m_map.begin();
    // This laptop's version is put aside in the map with its reason before it is overwritten.
    m_map.setAside(k.uuid, slot, mine, QStringLiteral("взята версия общей базы"));
    ServerCard card;
    if (k.kind == Conflict::Changed) {
        card = ServerCard{k.uuid, k.theirsRevision, k.theirs, k.theirsDeleted, k.changedBy, k.changedAt};
    } else {
        // The code belongs to the other card: this laptop's card, which the server never took, goes.
        card = ServerCard{k.uuid, 0, zeroRecord(), true, QString(), QDateTime()};
    }
    m_map.removeConflict(slot);
    m_map.commit();
    // Written through onApply as a one-item batch; applied() then agrees on it, which for a
    // deletion removes the slot's entry.
    ApplyItem item{slot, card.deleted ? zeroRecord() : card.record, bytesOf(m_local[slot]), card};
    m_inFlight.insert(card.uuid, item);
    m_inFlightSlots.insert(slot);
    const quint64 id = m_nextBatch++;
    m_batches.insert(id, {item});
    if (onApply)
        onApply(id, {item});
    publish();
}

ConnectionTest SyncEngine::test(const QString& uri, const QString& password)
{
    const QString name = m_name + QStringLiteral("-test");
    // An empty password for the current URI means the stored one. The test uses a connection of
    // its own and closes it.
    ConnectionTest t = openServer(name, uri, password.isEmpty() && uri == m_uri ? m_password : password,
                                  m_options.connectTimeoutS, true);
    closeServer(name);
    return t;
}

// Counts the server's live cards and the cards here that would be offered to it as new. When the
// store differs from the map's, or the map cannot be opened, that is every non-empty slot;
// otherwise only slots with no entry or with revision 0. It opens the map if needed and keeps it
// open.
FirstCounts SyncEngine::firstCounts(const QString& uri, const QString& password)
{
    FirstCounts counts;
    const QString name = m_name + QStringLiteral("-count");
    QString storeId;
    const ConnectionTest t = openServer(name, uri, password.isEmpty() && uri == m_uri ? m_password : password,
                                        m_options.connectTimeoutS, true, &storeId);
    if (t.failure != ConnectionTest::None) {
        counts.reason = t.text;
        return counts;
    }
    {
        QSqlQuery q(QSqlDatabase::database(name, false));
        if (!q.exec(QStringLiteral("SELECT count(*) FROM k7t.cards WHERE NOT deleted")) || !q.next()) {
            counts.reason = q.lastError().databaseText();
            closeServer(name);
            return counts;
        }
        counts.serverCards = q.value(0).toInt();
    }
    closeServer(name);
    QString reason;
    const bool mapKnown = m_mapOpen || m_map.open(m_folder, &reason);
    m_mapOpen = mapKnown;
    const bool sameStore = mapKnown && m_map.storeId == storeId;
    counts.firstConnection = !sameStore;
    for (int s = 0; s < m_local.size(); ++s) {
        if (isEmptySlot(m_local[s]))
            continue;
        const auto e = m_map.entries.constFind(s);
        if (!sameStore || e == m_map.entries.constEnd() || e->revision == 0)
            ++counts.localCards;
    }
    counts.ok = true;
    return counts;
}

JournalPage SyncEngine::journalPage(const JournalQuery& query)
{
    JournalPage page;
    // May connect first, with the same password prompt and link states as a sync.
    if (!m_started || !ensureConnected()) {
        page.reason = m_state.reason.isEmpty() ? QStringLiteral("Общая база не подключена") : m_state.reason;
        return page;
    }
    // At most 1000 rows per page. One row more than the limit is asked for, to learn whether there
    // are more.
    const int limit = qBound(1, query.limit, 1000);
    QStringList where;
    QVariantList values;
    // Pages go backwards by arrival: passing the last row's arrival as before gives the next older
    // page.
    if (query.before > 0) {
        where << QStringLiteral("arrival < ?");
        values << query.before;
    }
    if (query.deviceCode >= 0) {
        where << QStringLiteral("device_code = ?");
        values << query.deviceCode;
    }
    if (!query.cardNumber.isEmpty()) {
        where << QStringLiteral("card_number = ?");
        values << query.cardNumber;
    }
    if (query.imageCrc >= 0) {
        where << QStringLiteral("image_crc = ?");
        values << query.imageCrc;
    }
    if (!query.search.isEmpty()) {
        QString pattern = query.search;
        // Backslash is escaped first, so the escapes added for % and _ are not doubled. "50%_a"
        // becomes "%50\%\_a%". The trimmed text is also compared whole with the device code.
        pattern.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        pattern.replace(QLatin1Char('%'), QLatin1String("\\%"));
        pattern.replace(QLatin1Char('_'), QLatin1String("\\_"));
        pattern = QLatin1Char('%') + pattern + QLatin1Char('%');
        where << QStringLiteral("(card_number ILIKE ? OR object_name ILIKE ? OR host ILIKE ? OR arrived_by ILIKE ?"
                                " OR device_code::text = ?)");
        values << pattern << pattern << pattern << pattern << query.search.trimmed();
    }
    QSqlQuery q(QSqlDatabase::database(m_name, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT arrival, uuid, host, arrived_by, arrived_at, local_time, kind, result, reason,"
                             " slot, device_code, card_number, object_name, cable_serial, firmware, image_crc,"
                             " prog_id, block FROM k7t.journal") +
              (where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "))) +
              QStringLiteral(" ORDER BY arrival DESC LIMIT %1").arg(limit + 1));
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        page.reason = QStringLiteral("Журнал общей базы не прочитан: ") + q.lastError().databaseText().trimmed();
        // Only a lost connection takes the link offline; any other error leaves it as it is.
        if (connectionLost(q.lastError()))
            lose(page.reason);
        return page;
    }
    while (q.next()) {
        // The extra row only sets more and is not returned.
        if (page.rows.size() == limit) {
            page.more = true;
            break;
        }
        ServerJournalRow row;
        row.arrival = q.value(0).toLongLong();
        row.uuid = QUuid(q.value(1).toString());
        row.host = q.value(2).toString();
        row.role = q.value(3).toString();
        row.arrivedAt = q.value(4).toDateTime().toLocalTime();
        journal::Entry& e = row.entry;
        // An unparsable local_time gives an invalid time.
        e.time = QDateTime::fromString(q.value(5).toString(), Qt::ISODateWithMs);
        // A kind outside 0–3 is held to that range.
        e.kind = journal::Kind(qBound(0, q.value(6).toInt(), 3));
        e.result = q.value(7).toInt();
        e.reason = q.value(8).toString();
        e.slot = q.value(9).isNull() ? -1 : q.value(9).toInt();
        e.deviceCode = q.value(10).isNull() ? -1 : q.value(10).toInt();
        e.cardNumber = q.value(11).toString();
        e.objectName = q.value(12).toString();
        e.cableSerial = q.value(13).toString();
        e.firmware = q.value(14).toString();
        e.imageCrc = q.value(15).isNull() ? -1 : q.value(15).toInt();
        e.progId = q.value(16).isNull() ? -1 : q.value(16).toInt();
        e.block = q.value(17).toByteArray();
        page.rows << row;
    }
    page.ok = true;
    return page;
}

} // namespace k7t::company
