#pragma once
// The sync engine: lives in a thread of its own, holds the connection to the server and the slot
// map, and keeps its own copy of the laptop's card slots, fed by the store's messages. It never
// touches the card table: cards from the server go back to the store, which writes them in the
// window thread only if the slot still holds what the engine saw and nobody edits it.
#include "company/company.h"
#include "company/slot_map.h"

#include <QHash>
#include <QObject>
#include <QSqlDatabase>
#include <QSet>
#include <QTimer>
#include <QVector>
#include <functional>

namespace k7t::company {

// One card to write into a slot; expected is what the slot must still hold.
struct ApplyItem {
    int slot = -1;
    QByteArray bytes;
    QByteArray expected;
    ServerCard card; // what the slot agrees with afterwards (deleted: the slot leaves the map)
};

// A live server card holding a device code, as the code check on save needs it.
struct CodeHolder {
    QUuid uuid;
    QString cardNumber;
    QString objectName;
    QString changedBy;
    QDateTime changedAt;
};

struct Published {
    CompanyState state;
    QByteArray marks;                 // one SlotMark per slot
    QVector<Conflict> conflicts;
    QHash<int, CodeHolder> codes;     // live server codes (only when changed: codesValid)
    bool codesValid = false;
    QHash<QUuid, int> slotOfUuid;     // with codes
    bool idle = false;
    quint64 seen = 0;                 // the store's last request the engine had taken when publishing
};

// "Такой код УО уже есть в общей базе: карточка N «объект», изменена <кем> <когда>"
QString codeTakenText(const CodeHolder& holder);

class SyncEngine : public QObject {
    Q_OBJECT
public:
    explicit SyncEngine(const QString& folder, QObject* parent = nullptr);
    ~SyncEngine() override;

    // Called by the store (queued into the engine's thread).
    void setLocal(const QVector<CardRecord>& table);
    void localChanged(int slot, const CardRecord& card);
    void start(const QString& uri, const EngineOptions& options);
    void stop();
    void setPassword(const QString& password);
    void journalChanged();
    void kick();
    // The store's requests are numbered; publishing tells how far the engine has got.
    void note(quint64 request) { m_seen = qMax(m_seen, request); }
    void applied(quint64 batch, const QVector<int>& stored);
    void keepMine(int slot);
    void takeTheirs(int slot);
    ConnectionTest test(const QString& uri, const QString& password);
    FirstCounts firstCounts(const QString& uri, const QString& password);
    JournalPage journalPage(const JournalQuery& query);

    // Set by the store; called in the engine's thread, they post to the store.
    std::function<void(const Published&)> onPublish;
    std::function<void(quint64, const QVector<ApplyItem>&)> onApply;
    std::function<void()> onPasswordNeeded;

private:
    void sync();
    bool ensureConnected();
    void lose(const QString& reason);
    bool pull();
    void settle();
    bool push();
    bool pushJournal();
    bool sendJournal(QSqlDatabase& journal, bool* readFailed);
    void publish();
    void scheduleRetry();
    bool openMap();
    int freeSlot(int from) const;
    QByteArray local(int slot) const;    // the slot's bytes, all zero for an empty slot
    QByteArray base(int slot) const;     // the agreed bytes, all zero when none
    bool dirty(int slot) const;
    void agree(int slot, const ServerCard& card);
    void noteKnown(const QUuid& uuid, const QByteArray& record, qint64 revision, bool deleted, const QString& by,
                   const QDateTime& at);
    Conflict changedConflict(int slot, const QUuid& uuid, const QByteArray& mine, const ServerCard& theirs) const;
    void setLink(Link link, const QString& reason);
    bool failed(const QSqlError& err);

    QString m_folder;
    QString m_name;          // connection names start with it
    QString m_uri;
    QString m_password;
    EngineOptions m_options;
    bool m_started = false;
    bool m_connected = false;
    bool m_passwordAsked = false;
    QVector<CardRecord> m_local;
    bool m_haveLocal = false;
    SlotMap m_map;
    bool m_mapOpen = false;
    QHash<QUuid, ApplyItem> m_inFlight;  // by card UUID
    QSet<int> m_inFlightSlots;
    QHash<quint64, QVector<ApplyItem>> m_batches;
    quint64 m_nextBatch = 1;
    bool m_refused = false;              // a write into a slot was refused: retry soon
    bool m_journalDirty = true;
    bool m_codesChanged = true;
    CompanyState m_state;
    QString m_lastError;
    QTimer m_period;
    QTimer m_retry;
    QTimer m_kick;
    int m_retryDelay = 0;
    quint64 m_seen = 0;
};

} // namespace k7t::company
