/*
 * Stores API clients with their device and station links, and resolves API keys into the
 * client_model lists that carry id and role. Single-key lookups go through the connection's
 * client_scopes first, when it has one, and reach the table only if nothing is kept there. Saving
 * a client deletes its row, inserts it again and then adds the links, in that order, because the
 * links need the new id. SQL failures are thrown as db->failure, and a lookup that matches no
 * client as no_api_key_in_db.
 */
#include "sqliteclient_repository_direct.h"

#include "client_scopes.h"

#include <QDebug>
#include <QStringList>

#include "database.h"
#include "exceptions.h"
#include "sql_text.h"

namespace {

const char* const select_error = "Error while select all devices";

// Only a stored administrator role grants rights; anything else (or nothing) is a user.
client_model::Role stored_role(const std::optional<int>& role)
{
    return role && *role == client_model::admin ? client_model::admin : client_model::user;
}

} // namespace

SqliteClientRepositoryDirect::SqliteClientRepositoryDirect(std::shared_ptr<database> connection)
    : db(std::move(connection))
{
}

// `statement` must select one text column. A NULL in it makes value() throw
// std::bad_optional_access instead of adding an empty text.
QList<QString> SqliteClientRepositoryDirect::texts_of(const QString& statement)
{
    database::query q = db->prepare(statement);
    std::list<std::tuple<std::optional<QString>>> rows;
    if (!q || !database::get_rows_typed(q.get(), rows, db.get()))
        throw db->failure(statement);
    QList<QString> out;
    for (const auto& r : rows)
        out.append(std::get<0>(r).value());
    return out;
}

bool SqliteClientRepositoryDirect::IsAdminExists()
{
    // Administrators are matched here and in ListOfAdminApiKeys by the literal 0, while
    // stored_role compares with client_model::admin; the two agree only as long as that enumerator
    // is 0.
    const QString statement = QStringLiteral("SELECT 1 FROM main.clients WHERE role=0");
    database::query q = db->prepare(statement);
    std::list<std::tuple<std::optional<int>>> rows;
    if (!q || !database::get_rows_typed(q.get(), rows, db.get()))
        throw db->failure(statement);
    return !rows.empty();
}

QList<QString> SqliteClientRepositoryDirect::ListOfAdminApiKeys()
{
    return texts_of(QStringLiteral("SELECT apikey FROM main.clients WHERE role=0"));
}

// With several keys, those that are not stored are simply absent from the result as long as one
// matches; the exception, naming the asked keys, comes when no row matched. The result follows the
// order of the rows, not of `api_keys`, so callers must pair them by the key in each model.
QList<client_model> SqliteClientRepositoryDirect::GetClient(const std::vector<QString>& api_keys)
{
    // The keys are the caller's words: they travel in the reply's text only, and every one of
    // them is bound, never written into the statement.
    if (api_keys.empty())
        throw no_api_key_in_db(QString());
    // One key is what every command names; those are kept.
    client_scopes* scopes = api_keys.size() == 1 ? db->keyScopes() : nullptr;
    // The ticket is handed to find before the select and given to keep with the result afterwards,
    // so the table read must stay between the two calls.
    quint64 ticket = 0;
    if (scopes)
        if (std::optional<QList<client_model>> kept = scopes->find(api_keys.front(), &ticket))
            return *kept;
    const QString statement =
        QStringLiteral("SELECT apikey, id, role FROM main.clients WHERE apikey IN (%1)").arg(vec_to_bind(api_keys));
    database::query q = db->prepare(statement);
    if (!q)
        throw db->failure(QString::fromLatin1(select_error));
    int index = 1;
    for (const QString& key : api_keys)
        if (!bind_value(q.get(), index++, key))
            throw db->failure(QString::fromLatin1(select_error));
    std::list<std::tuple<std::optional<QString>, std::optional<int>, std::optional<int>>> rows;
    if (!database::get_rows_typed(q.get(), rows, db.get()))
        throw db->failure(QString::fromLatin1(select_error));
    // This throw comes before keep, so an unknown key is not kept and the next lookup reads the
    // table again.
    if (rows.empty()) {
        QStringList keys;
        for (const QString& key : api_keys)
            keys << key;
        throw no_api_key_in_db(keys.join(QStringLiteral(", ")));
    }
    QList<client_model> clients;
    // A NULL key cannot match IN, so value() has a text here; a NULL id becomes 0 and a NULL role
    // a plain user.
    for (const auto& r : rows)
        clients.append(client_model{std::get<0>(r).value(), std::get<1>(r).value_or(0), stored_role(std::get<2>(r))});
    if (scopes)
        scopes->keep(api_keys.front(), clients, ticket);
    return clients;
}

// Parameter 1 is the key. A null `role` means the statement has no second parameter, as in the
// DELETE.
void SqliteClientRepositoryDirect::run_with_key(const QString& statement, const QString& apikey,
                                                const client_model::Role* role)
{
    database::query q = db->prepare(statement);
    bool ok = q && bind_value(q.get(), 1, apikey) && (!role || bind_value(q.get(), 2, *role));
    if (ok) {
        const int rc = db->step(q.get());
        ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    }
    if (!ok) {
        qDebug() << (statement + QStringLiteral(" exeption!")).toUtf8().constData();
        throw db->failure(statement);
    }
}

void SqliteClientRepositoryDirect::insert_links(const QString& statement, const char* item, int client_id,
                                                const std::list<int>& ids)
{
    if (ids.empty())
        return;
    database::query q = db->prepare(statement);
    for (int id : ids) {
        // A failed bind leaves this code in place, which is not a constraint error and so ends the
        // operation below.
        int rc = SQLITE_MISUSE;
        if (q && bind_struct<int, int>::f(q.get(), 1, client_id, id))
            rc = db->step(q.get());
        if (rc != SQLITE_DONE) {
            // The mask reduces an extended result code to its primary one: a foreign key failure,
            // 787, and a unique failure, 2067, both become 19, SQLITE_CONSTRAINT. Without it, a
            // connection reporting extended codes would fail on links meant to be skipped.
            qDebug() << "Exec query exeption: client_id = " << client_id << item << id;
            // A link to a device or station that is not stored, or one listed twice, is
            // left out; anything else ends the operation.
            const int code = q ? (rc & 0xff) : sqlite3_errcode(db->handle);
            if (code != SQLITE_CONSTRAINT)
                throw db->failure(statement);
        }
        // Also needed after a skipped link: SQLite refuses to bind a statement that was stepped
        // and not reset.
        if (q) {
            sqlite3_clear_bindings(q.get());
            sqlite3_reset(q.get());
        }
    }
}

// No transaction is opened here, so a throw halfway leaves the earlier steps done unless the
// caller holds one.
void SqliteClientRepositoryDirect::AddOrUpdateClientInfo(const QString& apikey, client_model::Role role,
                                                         const std::list<int>& devices,
                                                         const std::list<int>& stations)
{
    // The client's links go with its row (cascade); it is stored again with a new id.
    run_with_key(QStringLiteral("DELETE FROM main.clients WHERE apikey=?"), apikey, nullptr);
    run_with_key(QStringLiteral("INSERT INTO main.clients (apikey,role ) VALUES (?,?)"), apikey, &role);
    // Read before the links go in, since a later insert on this connection can change the last row
    // id.
    const int client_id = static_cast<int>(sqlite3_last_insert_rowid(db->handle));
    insert_links(QStringLiteral("INSERT INTO main.client_devices (client_id,device_id) VALUES (?,?)"), " dev_id = ",
                 client_id, devices);
    insert_links(QStringLiteral("INSERT INTO main.client_stations (client_id,station_id) VALUES (?,?)"), " bs_id = ",
                 client_id, stations);
}

// `statement` must select key, linked id and role in that order. Rows are grouped by key, so a
// client with links 3 and 8 gives one entry holding both. The inner joins leave out clients
// without links.
dev_clients_t SqliteClientRepositoryDirect::links(const QString& statement)
{
    database::query q = db->prepare(statement);
    std::list<std::tuple<std::optional<QString>, std::optional<int>, std::optional<int>>> rows;
    if (!q || !database::get_rows_typed(q.get(), rows, db.get()))
        throw db->failure(QString::fromLatin1(select_error));
    dev_clients_t out;
    for (const auto& r : rows) {
        auto& entry = out[std::get<0>(r).value()];
        entry.first = stored_role(std::get<2>(r));
        entry.second.append(static_cast<quint32>(std::get<1>(r).value()));
    }
    return out;
}

dev_clients_t SqliteClientRepositoryDirect::GetAllApiKeysAndDevices()
{
    return links(QStringLiteral("SELECT apikey, device_id, role FROM main.client_devices JOIN main.clients ON client_id=id"));
}

dev_clients_t SqliteClientRepositoryDirect::GetAllApiKeysAndStations()
{
    return links(QStringLiteral("SELECT apikey, station_id, role FROM main.client_stations JOIN main.clients ON client_id=id"));
}
