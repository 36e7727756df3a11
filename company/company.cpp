/*
 * Runs a SyncEngine on a worker thread and gives the window thread a cached view of it. Every
 * request is posted to the engine as a queued lambda. The engine answers through three callbacks,
 * onPublish, onApply and onPasswordNeeded, which post back to the store's own thread; there the
 * cached marks, conflicts, codes and state are replaced and signals are emitted. Requests that
 * change the engine's work carry increasing numbers, so idle() can tell when the engine has caught
 * up. The file also builds status-line texts and sets up a server schema.
 */
#include "company/company.h"

#include "company/engine.h"
#include "company/server.h"

#include <QMetaObject>
#include <QMutex>
#include <QSettings>
#include <QThread>
#include <cstring>

namespace k7t::company {

namespace {

// The static initializer runs the registrations once per process, however many stores are built.
// These types are argument types of the store's signals, and Qt can only queue such arguments once
// their types are registered.
void registerTypes()
{
    static const bool done = [] {
        qRegisterMetaType<CompanyState>();
        qRegisterMetaType<ConnectionTest>();
        qRegisterMetaType<FirstCounts>();
        qRegisterMetaType<JournalPage>();
        return true;
    }();
    Q_UNUSED(done);
}

} // namespace

// Every link state except Online returns a fixed line. For Online, conflicts take priority, then
// counted progress, then unsent changes or a sync that has never happened, then the last sync
// time. Example: syncing with progressTotal 0, unsent 0 and lastSync valid at 14:05 falls through
// to "синхронизировано в 14:05". The not-fitted suffix is never added to the conflicts line,
// because that case returns early.
QString statusText(const CompanyState& s)
{
    const QString hhmm = QStringLiteral("hh:mm");
    switch (s.link) {
    case Link::Off:
        return QStringLiteral("Общая база не подключена");
    case Link::Connecting:
        return QStringLiteral("Общая база: подключение...");
    case Link::NeedsPassword:
        return QStringLiteral("Общая база: нужен пароль");
    case Link::Refused:
        return QStringLiteral("Общая база не подключена: ") + s.reason;
    case Link::Offline:
        return QStringLiteral("Общая база: нет связи с %1, не отправлено изменений: %2")
            .arg(s.offlineSince.toString(hhmm))
            .arg(s.unsent);
    case Link::Online:
        break;
    }
    if (s.conflicts > 0)
        return QStringLiteral("Общая база: расхождений: %1 — нажмите, чтобы разобрать").arg(s.conflicts);
    QString text;
    if (s.syncing && s.progressTotal > 0)
        text = QStringLiteral("Общая база: синхронизация, %1 из %2").arg(s.progressDone).arg(s.progressTotal);
    else if (s.unsent > 0 || !s.lastSync.isValid())
        text = QStringLiteral("Общая база: синхронизация, не отправлено изменений: %1").arg(s.unsent);
    else
        text = QStringLiteral("Общая база: синхронизировано в %1").arg(s.lastSync.toString(hhmm));
    if (s.notFitted > 0)
        text += QStringLiteral("; не поместилось карточек: %1").arg(s.notFitted);
    return text;
}

QString slotMarkText(SlotMark mark)
{
    switch (mark) {
    case SlotMark::NotOnServer:
        return QStringLiteral("Не отправлена в общую базу");
    case SlotMark::Conflict:
        return QStringLiteral("Расхождение с общей базой");
    case SlotMark::None:
        break;
    }
    // SlotMark::None yields an empty string, so a caller can show nothing for it.
    return {};
}

struct CompanyStore::Private {
    LocalCards* cards = nullptr;
    QString folder;
    QThread thread;
    SyncEngine* engine = nullptr;
    QString uri;
    bool started = false;
    CompanyState state;
    // One byte per slot, each holding a SlotMark value. It is only replaced by published
    // snapshots.
    QByteArray marks;
    QVector<Conflict> conflicts;
    QHash<int, CodeHolder> codes;
    QHash<QUuid, int> slotOfUuid;
    bool idle = false;
    quint64 requests = 0; // numbered requests that change what the engine must do
    // The highest request number the engine reported in its last publish; idle() compares it with
    // requests.
    quint64 seen = 0;

    template <typename F>
    void toEngine(F f)
    {
        // Queued calls to the engine from this thread run in its thread in the order they were
        // posted, so the engine sees requests in sequence.
        QMetaObject::invokeMethod(engine, std::move(f), Qt::QueuedConnection);
    }
};

CompanyStore::CompanyStore(LocalCards* cards, const QString& folder, QObject* parent)
    : QObject(parent)
    , d(new Private)
{
    registerTypes();
    d->cards = cards;
    d->folder = folder;
    d->marks = QByteArray(9000, char(SlotMark::None));
    d->thread.setObjectName(QStringLiteral("k7t-company"));
    // The engine is created without a parent so that moveToThread is allowed, and it is moved
    // before the thread starts.
    d->engine = new SyncEngine(folder);
    d->engine->moveToThread(&d->thread);

    SyncEngine* engine = d->engine;
    // Runs in the engine's thread; it only copies the snapshot into a queued lambda, and all
    // cached fields are written in the store's thread.
    engine->onPublish = [this](const Published& p) {
        QMetaObject::invokeMethod(
            this,
            [this, p] {
                // Changed slots are collected before d->marks is overwritten. Example: if only
                // slot 7 differs, slotsChanged receives {7}.
                QVector<int> changed;
                for (int s = 0; s < p.marks.size() && s < d->marks.size(); ++s)
                    if (p.marks[s] != d->marks[s])
                        changed << s;
                d->marks = p.marks;
                const bool conflictsDiffer = p.conflicts.size() != d->conflicts.size() || [&] {
                    for (int i = 0; i < p.conflicts.size(); ++i)
                        if (p.conflicts[i].slot != d->conflicts[i].slot ||
                            p.conflicts[i].theirsRevision != d->conflicts[i].theirsRevision ||
                            p.conflicts[i].mine != d->conflicts[i].mine || p.conflicts[i].kind != d->conflicts[i].kind)
                            return true;
                    return false;
                }();
                d->conflicts = p.conflicts;
                // When codesValid is false the previous code table is kept rather than cleared.
                if (p.codesValid)
                    d->codes = p.codes;
                d->slotOfUuid = p.slotOfUuid;
                d->idle = p.idle;
                d->seen = p.seen;
                d->state = p.state;
                if (!changed.isEmpty())
                    Q_EMIT slotsChanged(changed);
                if (conflictsDiffer)
                    Q_EMIT conflictsChanged();
                // Emitted on every publish, even when nothing else changed.
                Q_EMIT stateChanged(d->state);
            },
            Qt::QueuedConnection);
    };
    engine->onApply = [this](quint64 batch, const QVector<ApplyItem>& items) {
        QMetaObject::invokeMethod(
            this,
            [this, batch, items] {
                // In the window thread: a slot is written only if it still holds what the engine
                // saw and nobody edits it; the rest waits for the next sync.
                QVector<QPair<int, CardRecord>> writes;
                for (const ApplyItem& item : items) {
                    const CardRecord& now = d->cards->card(item.slot);
                    // A raw byte comparison against the snapshot the engine based its change on.
                    // Any local edit since then makes the slot be skipped.
                    if (d->cards->isEditing(item.slot) ||
                        std::memcmp(&now, item.expected.constData(), kCardRecordSize) != 0)
                        continue;
                    CardRecord card;
                    std::memcpy(&card, item.bytes.constData(), kCardRecordSize);
                    writes << qMakePair(item.slot, card);
                }
                QVector<int> stored;
                QString reason;
                // If storeCards fails, stored stays empty, and no slot counts as written.
                if (!writes.isEmpty() && d->cards->storeCards(writes, &reason))
                    for (const auto& w : writes)
                        stored << w.first;
                // The engine is always answered for the batch, even with an empty list, so it
                // learns which slots landed and which must wait.
                d->toEngine([engine = d->engine, batch, stored] { engine->applied(batch, stored); });
                if (!stored.isEmpty()) {
                    Q_EMIT cardsArrived(stored);
                    Q_EMIT slotsChanged(stored);
                }
            },
            Qt::QueuedConnection);
    };
    engine->onPasswordNeeded = [this] {
        QMetaObject::invokeMethod(this, [this] { Q_EMIT passwordNeeded(); }, Qt::QueuedConnection);
    };
    d->thread.start();
}

CompanyStore::~CompanyStore()
{
    // The engine ends its last work (a query, bounded by the connect time-out), forgets this
    // store and is deleted in its own thread, which then ends. What it posted here before is
    // discarded with this object.
    d->toEngine([engine = d->engine, thread = &d->thread] {
        engine->onPublish = nullptr;
        engine->onApply = nullptr;
        engine->onPasswordNeeded = nullptr;
        engine->stop();
        delete engine;
        thread->quit();
    });
    // Blocks until the posted lambda has deleted the engine and quit the thread; destroying a
    // QThread that is still running is not allowed.
    d->thread.wait();
}

namespace {

// The installer's settings, where the program keeps its others.
QSettings userSettings()
{
    return QSettings(QStringLiteral("k7t-utility"), QStringLiteral("k7t-utility"));
}

} // namespace

QString CompanyStore::savedUri()
{
    return userSettings().value(QLatin1String(kUriSetting)).toString();
}

bool CompanyStore::saveUri(const QString& uri, QString* reason)
{
    // A URI with a password is refused before anything is written to the settings.
    if (uriHasPassword(uri)) {
        if (reason)
            *reason = QStringLiteral("Адрес общей базы не должен содержать пароль: пароль хранится в ~/.pgpass "
                                     "или вводится при подключении");
        return false;
    }
    QSettings settings = userSettings();
    // A blank URI removes the setting; any other URI is stored trimmed. sync() then writes it at
    // once.
    if (uri.trimmed().isEmpty())
        settings.remove(QLatin1String(kUriSetting));
    else
        settings.setValue(QLatin1String(kUriSetting), uri.trimmed());
    settings.sync();
    return true;
}

void CompanyStore::start(const QString& uri, const EngineOptions& options)
{
    if (uri.trimmed().isEmpty()) {
        stop();
        return;
    }
    d->uri = uri.trimmed();
    d->started = true;
    // All 9000 cards are copied in the window thread and handed over by value, so the engine never
    // reads LocalCards from its own thread.
    QVector<CardRecord> table(9000);
    for (int s = 0; s < 9000; ++s)
        table[s] = d->cards->card(s);
    // The cached state shows Connecting at once, before the engine's first publish replaces it.
    d->state = CompanyState();
    d->state.link = Link::Connecting;
    d->toEngine([engine = d->engine, table, uri = d->uri, options, n = ++d->requests] {
        engine->note(n);
        engine->setLocal(table);
        engine->start(uri, options);
    });
}

void CompanyStore::stop()
{
    d->started = false;
    d->uri.clear();
    d->state = CompanyState();
    // Not numbered: with started false, idle() is false regardless of seen.
    d->toEngine([engine = d->engine] { engine->stop(); });
}

bool CompanyStore::started() const
{
    return d->started;
}

QString CompanyStore::uri() const
{
    return d->uri;
}

void CompanyStore::setPassword(const QString& password)
{
    d->toEngine([engine = d->engine, password, n = ++d->requests] {
        engine->note(n);
        engine->setPassword(password);
    });
}

CompanyState CompanyStore::state() const
{
    return d->state;
}

SlotMark CompanyStore::mark(int slot) const
{
    // An out-of-range slot reads as None rather than failing.
    return slot >= 0 && slot < d->marks.size() ? SlotMark(d->marks[slot]) : SlotMark::None;
}

QVector<Conflict> CompanyStore::conflicts() const
{
    return d->conflicts;
}

void CompanyStore::cardChanged(int slot)
{
    if (!d->started || slot < 0 || slot >= 9000)
        return;
    // The card is copied now, so later edits in the window do not change what this request sends.
    const CardRecord card = d->cards->card(slot);
    d->toEngine([engine = d->engine, slot, card, n = ++d->requests] {
        engine->note(n);
        engine->localChanged(slot, card);
    });
}

void CompanyStore::exchangeRecorded()
{
    if (d->started)
        d->toEngine([engine = d->engine, n = ++d->requests] {
            engine->note(n);
            engine->journalChanged();
        });
}

void CompanyStore::syncNow()
{
    if (d->started)
        d->toEngine([engine = d->engine, n = ++d->requests] {
            engine->note(n);
            engine->kick();
        });
}

CodeCheck CompanyStore::checkCode(int deviceCode, int slot) const
{
    CodeCheck check;
    // Without an online link, or without a known holder for the code, the code is reported as
    // free.
    if (!d->started || d->state.link != Link::Online)
        return check;
    const auto it = d->codes.constFind(deviceCode);
    if (it == d->codes.constEnd())
        return check;
    // The card itself, as the server knows it, holds its own code.
    if (d->slotOfUuid.value(it->uuid, -1) == slot)
        return check;
    check.taken = true;
    check.text = codeTakenText(*it);
    return check;
}

void CompanyStore::keepMine(int slot)
{
    d->toEngine([engine = d->engine, slot, n = ++d->requests] {
        engine->note(n);
        engine->keepMine(slot);
    });
}

void CompanyStore::takeTheirs(int slot)
{
    d->toEngine([engine = d->engine, slot, n = ++d->requests] {
        engine->note(n);
        engine->takeTheirs(slot);
    });
}

// Not numbered, since it does not change the engine's sync work. The test runs synchronously in
// the engine thread, behind any earlier posted work. The ticket comes back with the result so the
// caller can match replies to requests.
void CompanyStore::testConnection(quint64 ticket, const QString& uri, const QString& password)
{
    d->toEngine([this, engine = d->engine, ticket, uri, password] {
        const ConnectionTest t = engine->test(uri, password);
        QMetaObject::invokeMethod(this, [this, ticket, t] { Q_EMIT connectionTested(ticket, t); }, Qt::QueuedConnection);
    });
}

void CompanyStore::requestFirstCounts(quint64 ticket, const QString& uri, const QString& password)
{
    QVector<CardRecord> table;
    // When started, the engine already holds the local table from start(). Otherwise a snapshot is
    // sent, and an empty table tells the lambda to leave the engine's table alone.
    if (!d->started) {
        table.resize(9000);
        for (int s = 0; s < 9000; ++s)
            table[s] = d->cards->card(s);
    }
    d->toEngine([this, engine = d->engine, ticket, uri, password, table] {
        if (!table.isEmpty())
            engine->setLocal(table);
        const FirstCounts c = engine->firstCounts(uri, password);
        QMetaObject::invokeMethod(this, [this, ticket, c] { Q_EMIT firstCountsReady(ticket, c); }, Qt::QueuedConnection);
    });
}

void CompanyStore::requestJournalPage(quint64 ticket, const JournalQuery& query)
{
    d->toEngine([this, engine = d->engine, ticket, query] {
        const JournalPage page = engine->journalPage(query);
        QMetaObject::invokeMethod(this, [this, ticket, page] { Q_EMIT journalPageReady(ticket, page); },
                                  Qt::QueuedConnection);
    });
}

bool CompanyStore::idle() const
{
    // Example: requests 7 and seen 6 gives false even if the engine said idle, because the seventh
    // request has not been reflected yet.
    return d->started && d->idle && d->seen == d->requests;
}

bool setUpCompanyStore(const QString& uri, QString* line)
{
    const QString name = QStringLiteral("k7t-company-setup");
    // Connects under its own connection name, with an empty password, separately from the engine.
    const ConnectionTest t = openServer(name, uri, QString(), 5, false);
    if (t.failure != ConnectionTest::None) {
        *line = t.text;
        return false;
    }
    bool ok;
    {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        ok = setUpSchema(db, line);
    }
    closeServer(name);
    return ok;
}

} // namespace k7t::company
