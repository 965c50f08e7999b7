#pragma once
// The outcome of one HTTP API request on its way to the client: status, headers (each name at
// most once) and body. Routes produce it as a tarvex::Promise<HttpResult>; reply_writer writes it.
#include <QByteArray>
#include <QString>
#include <map>

namespace tarvex::http {

struct HttpResult {
    int status = 200;
    std::map<QString, QString> headers;
    QByteArray body;
};

} // namespace tarvex::http
