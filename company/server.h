#pragma once
// Access to the company's PostgreSQL server through Qt SQL's PostgreSQL driver: making a
// connection that is safe to use (encrypted unless it stays on this computer, a bounded
// connect time, no password kept anywhere but memory), telling its failures in Russian, and
// setting up the schema. Every function here blocks: call it from the engine's thread or from
// the command line, never from a window.
#include "company/company.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

namespace k7t::company {

extern const char kCompanyStoreSql[];

// The connection options for uri (a libpq URI or key=value string) as Qt's driver takes them.
// Refuses a URI that holds a password, that libpq cannot parse, or that asks for a connection
// that may go unencrypted to another computer. A remote host without sslmode gets
// sslmode=require; connect_timeout is at most timeoutS.
bool connectOptionsFor(const QString& uri, int timeoutS, QString* options, QString* reason);
// True when uri carries a password.
bool uriHasPassword(const QString& uri);
// The user and database libpq would use for uri ("" when it decides at connect time).
QString uriUser(const QString& uri);
QString uriDatabase(const QString& uri);

// Opens a new connection named name in the calling thread and checks it: encryption (a
// connection over the network that is not encrypted is closed again), the server's version
// and, when checkSchema, the schema's version. failure None: the connection stays open under
// name; otherwise it is removed. storeId (when given) receives the store's identity.
ConnectionTest openServer(const QString& name, const QString& uri, const QString& password, int timeoutS,
                          bool checkSchema, QString* storeId = nullptr);
// Closes and removes the connection name (nothing when there is none).
void closeServer(const QString& name);

// True when err means the connection is gone (the next attempt must connect anew).
bool connectionLost(const QSqlError& err);
// The server's SQLSTATE of err ("" when none).
QString sqlState(const QSqlError& err);

// The schema set-up on an open connection: runs the SQL, tells in one line what it did.
bool setUpSchema(QSqlDatabase& db, QString* line);

} // namespace k7t::company
