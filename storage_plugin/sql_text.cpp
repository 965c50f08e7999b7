/*
 * Builds the SQL conditions that keep a statement to the devices or stations of a list of clients.
 * The clients' ids pass through GetIDs and arrayToSql into a comma list, so the list adds only
 * integers to the text. The Scope pair filters a column, unless HasAdmin finds an administrator
 * among the values passed; the Reach pair leaves that test to the database, through reach.
 */
#include "sql_text.h"

QString arrayToSql(const std::vector<int>& values)
{
    QStringList parts;
    parts.reserve(static_cast<int>(values.size()));
    for (int v : values)
        parts << QString::number(v);
    return parts.join(QLatin1Char(','));
}

namespace Clients {

std::vector<int> GetIDs(const QList<client_model>& clients)
{
    std::vector<int> ids;
    ids.reserve(static_cast<std::size_t>(clients.size()));
    for (const client_model& c : clients)
        ids.push_back(c.id);
    return ids;
}

bool HasAdmin(const QList<client_model>& clients)
{
    for (const client_model& c : clients)
        if (c.role == client_model::admin)
            return true;
    return false;
}

QString IdList(const QList<client_model>& clients)
{
    return arrayToSql(GetIDs(clients));
}

QString DeviceScope(const QList<client_model>& clients, const QString& column)
{
    if (HasAdmin(clients))
        return QStringLiteral("1=1");
    return QStringLiteral("%1 IN (SELECT device_id FROM main.client_devices WHERE client_id IN (%2))")
        .arg(column, IdList(clients));
}

QString StationScope(const QList<client_model>& clients, const QString& column)
{
    if (HasAdmin(clients))
        return QStringLiteral("1=1");
    return QStringLiteral("%1 IN (SELECT station_id FROM main.client_stations WHERE client_id IN (%2))")
        .arg(column, IdList(clients));
}

namespace {

QString reach(const QList<client_model>& clients, const char* links, const char* linked_id)
{
    // The LEFT JOIN keeps a client without links as a row whose linked id is NULL, so an
    // administrator with none still passes by role=0; an inner join would drop it. Ids 4 and 7
    // give IN (4,7).
    return QStringLiteral("EXISTS (SELECT 1 FROM main.clients LEFT JOIN main.%1 ON client_id=id "
                          "WHERE id IN (%3) AND (%2=?1 OR role=0))")
        .arg(QLatin1String(links), QLatin1String(linked_id), IdList(clients));
}

} // namespace

QString DeviceReach(const QList<client_model>& clients)
{
    return reach(clients, "client_devices", "device_id");
}

QString StationReach(const QList<client_model>& clients)
{
    return reach(clients, "client_stations", "station_id");
}

} // namespace Clients
