#pragma once
// The HTTP API's command routes, derived from the standard command table's rows: the path
// "/api/" followed by the command's name, the rows that serve GET and POST (the same command,
// or the write command its row says a POST on this path runs: "bs_write" on "/api/bs"), and
// how a request becomes the command's data. The query is read by the row's own fields
// (query_fields.h), so a command takes over HTTP exactly the fields its row declares; a POST
// adds its body: the records of a row that writes records are the body's array, under the
// records field's key, over the query; any other row's data is the body's object with the
// query written over it. Whether a command runs on the pool or at once follows from its
// handler (command_runner). The exception test route and the static files are the router's own.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <vector>

#include "command_fields.h"

namespace tarvex::http {

struct http_route {
    QString name;
    QString get_command;
    QString post_command;
    const request_fields::command_fields* get_fields = nullptr; // the rows' fields
    const request_fields::command_fields* post_fields = nullptr;

    // `query`: as sent (form_query.h). Both throw request_refused for what the request's text
    // breaks (query_parsers.h).
    QJsonObject parseGet(const QByteArray& query) const;
    QJsonObject parsePost(const QByteArray& query, const QByteArray& body) const;
};

// Every command route, in the command table's order.
const std::vector<http_route>& commandRoutes();

// The route whose path ("/api/" + name) equals `decodedPath` exactly; null if none.
const http_route* findCommandRoute(const QString& decodedPath);

} // namespace tarvex::http
