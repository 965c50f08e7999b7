#pragma once
// The HTTP API's command routes, derived from the standard command table's HTTP column: the
// path "/api/" followed by the command's name, the command-table rows that serve GET and POST
// (the same command but on "bs" and "device", whose POST runs the write command), and the
// parsers that make the command's data. A query's values are texts: the value of a number
// field of the row (request_fields.h) becomes the number it is written as, or stays a text for
// the field's bound to refuse, whichever parser reads the rest. Whether a command runs on the
// pool or at once follows from its handler (command_runner). The exception test route and the
// static files are the router's own.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>
#include <vector>

#include "query_parsers.h"
#include "request_fields.h"

namespace tarvex::http {

enum class PostParser { General, Clients, Bs, Device };

struct http_route {
    QString name;
    QString get_command;
    QString post_command;
    std::optional<ParametricGetQueryParser> get_params; // none: GeneralGetQueryParser
    PostParser post_parser;
    const request_fields::command_fields* get_fields = nullptr;  // the rows' fields
    const request_fields::command_fields* post_fields = nullptr;

    QJsonObject parseGet(const QString& query) const;
    QJsonObject parsePost(const QString& query, const QByteArray& body) const;
};

// Every command route, in the command table's order.
const std::vector<http_route>& commandRoutes();

// The route whose path ("/api/" + name) equals `decodedPath` exactly; null if none.
const http_route* findCommandRoute(const QString& decodedPath);

} // namespace tarvex::http
