#include "route_table.h"

#include "command_table.h"
#include "query_fields.h"
#include "query_parsers.h"

namespace tarvex::http {

namespace {

// The row whose POST rides on `row`'s path; `row` itself when none does.
const command_row& postRowOf(const CommandTable& table, const command_row& row)
{
    for (const command_row& other : table.rows())
        if (other.http.post_of == row.msg_type)
            return other;
    return row;
}

// One route per command the command table serves on a path of its own, in the table's order.
std::vector<http_route> routes()
{
    const CommandTable& table = CommandTable::standard();
    std::vector<http_route> out;
    for (const command_row& row : table.rows()) {
        if (!row.http || !row.http.post_of.isEmpty())
            continue;
        const command_row& post = postRowOf(table, row);
        out.push_back({row.msg_type, row.msg_type, post.msg_type, &row.fields, &post.fields});
    }
    return out;
}

// The key of the records a request of `fields` writes; empty when it writes none.
QString recordsKeyOf(const request_fields::command_fields& fields)
{
    for (const request_fields::field& f : fields.members)
        if (f.array && !f.array->record.empty())
            return f.key;
    return QString();
}

} // namespace

QJsonObject http_route::parseGet(const QByteArray& query) const
{
    return readQuery(query, *get_fields);
}

QJsonObject http_route::parsePost(const QByteArray& query, const QByteArray& body) const
{
    const QJsonObject fromQuery = readQuery(query, *post_fields);
    const QString records = recordsKeyOf(*post_fields);
    if (!records.isEmpty()) {
        QJsonObject data = fromQuery;
        data.insert(records, PostBody::array(body, records));
        return data;
    }
    QJsonObject data = PostBody::object(body);
    for (auto it = fromQuery.begin(); it != fromQuery.end(); ++it)
        data.insert(it.key(), it.value());
    return data;
}

const std::vector<http_route>& commandRoutes()
{
    static const std::vector<http_route> table = routes();
    return table;
}

const http_route* findCommandRoute(const QString& decodedPath)
{
    static const QString prefix = QStringLiteral("/api/");
    if (!decodedPath.startsWith(prefix))
        return nullptr;
    const QStringRef name = decodedPath.midRef(prefix.size());
    for (const http_route& route : commandRoutes())
        if (route.name == name)
            return &route;
    return nullptr;
}

} // namespace tarvex::http
