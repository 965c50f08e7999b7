#pragma once
// The outcome of one HTTP API request on its way to the client: status, headers (each name at
// most once) and body, or a file whose bytes are the body (a static file, read as it is sent).
// Routes produce it as a tarvex::Promise<HttpResult>; reply_writer writes it.
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <map>
#include <memory>

namespace tarvex::http {

struct HttpResult {
    int status = 200;
    std::map<QString, QString> headers;
    QByteArray body;
    // When set, the body is this file's bytes from where it stands (`body` is not used).
    std::shared_ptr<QIODevice> bodyFile;
};

} // namespace tarvex::http
