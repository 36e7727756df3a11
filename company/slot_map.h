#pragma once
// The slot map: the laptop's own record of how its card slots stand with the company's server,
// in the owner-only SQLite file K7TCompany.sqlite beside the card database. For each slot that
// holds a server card: the card's UUID, and the revision and bytes last agreed with the server.
// Besides: server versions not yet written into a slot (the slot was being edited, or no free
// slot was left), conflicts with both versions, versions set aside by the installer's choice,
// what the laptop knows of every server card (for the code check), and how far the pull and the
// journal have got. Everything is held in memory as well; every change is written through in the
// open transaction. Used by the engine's thread only.
#include "company/company.h"

#include <QHash>
#include <QMap>
#include <QSqlDatabase>
#include <QString>
#include <QUuid>

namespace k7t::company {

struct MapEntry {
    QUuid uuid;
    qint64 revision = 0;   // 0: the server has not taken this card from here yet
    QByteArray base;       // the bytes last agreed; empty: none yet (counts as an empty slot)
};

// A card as the server holds it.
struct ServerCard {
    QUuid uuid;
    qint64 revision = 0;
    QByteArray record;
    bool deleted = false;
    QString changedBy;
    QDateTime changedAt;
};

// What the laptop knows of a server card without its bytes.
struct KnownCard {
    qint64 revision = 0;
    int deviceCode = 0;
    QString cardNumber;
    QString objectName;
    QString changedBy;
    QDateTime changedAt;
    bool deleted = false;
};

class SlotMap {
public:
    explicit SlotMap(const QString& connectionName);
    ~SlotMap();

    // Opens (creating owner-only) the map in folder and loads it.
    bool open(const QString& folder, QString* reason);
    bool isOpen() const { return m_open; }

    bool begin();
    bool commit();
    void rollback();

    void putEntry(int slot, const MapEntry& entry);
    void removeEntry(int slot);
    void putIncoming(const ServerCard& card);
    void removeIncoming(const QUuid& uuid);
    void putConflict(const Conflict& conflict);
    void removeConflict(int slot);
    void putKnown(const QUuid& uuid, const KnownCard& card);
    void setCursor(qint64 revision);
    // The last local journal row sent: its id and UUID (a journal begun anew reuses ids).
    void setJournalSent(qint64 id, const QString& uuid);
    void setStoreId(const QString& id);
    // A version that lost the installer's choice, kept.
    void setAside(const QUuid& uuid, int slot, const QByteArray& record, const QString& why);
    int setAsideCount() const;
    // Another store: everything known of the old one is forgotten (its versions set aside stay).
    void forgetStore();

    // In memory.
    QHash<int, MapEntry> entries;
    QHash<QUuid, int> slotOf;
    QHash<QUuid, ServerCard> incoming;
    QMap<int, Conflict> conflicts;
    QHash<QUuid, KnownCard> known;
    qint64 cursor = 0;
    qint64 journalSent = 0;
    QString journalSentUuid;
    QString storeId;

    QString lastError() const { return m_error; }

private:
    bool exec(const QString& sql, const QVariantList& values = {});
    void setMeta(const QString& key, const QVariant& value);
    bool load();

    QString m_name;
    bool m_open = false;
    QString m_error;
};

} // namespace k7t::company
