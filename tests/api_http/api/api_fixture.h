#pragma once
// The HTTP API in a server thread of its own, as in the program, over a command table of test
// handlers for every route, with a static files' directory made for the test. The handlers
// answer by what the request asks ("do"):
//   (nothing)        echo: {"data": <the command's data>, "msg_type", "sender", "cmd_id_null"}
//   null             a null document
//   written          echo, as a text the handler wrote itself (command_reply::written)
//   not_authorized, no_api_key, message, db_error, runtime, unknown (an int), no_dev, no_bs,
//   no_tag, tag_taken, refused_field: that failure
//   sleep, ms=N      sleeps N ms on the pool, then echoes (counted in finishedSleeps())
// The direct routes ("dl", "prot", "send_dl") run a promise handler, which also knows
//   throw_now        throws not_authorized before returning a promise
//   never            returns a promise that never settles
//   reject_foreign   returns a promise rejected with an int
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <memory>

#include "http_api.h"
#include "server_fixture.h"

class CommandTable;

namespace apitest {

int finishedSleeps();
const CommandTable& testTable();

struct Reply {
    int status = 0;
    QMap<QByteArray, QByteArrayList> headers; // lower-case names
    QByteArray body;
    qint64 elapsedMs = 0;
};

class ApiServer {
public:
    explicit ApiServer(const http_api_settings& tokens = http_api_settings(),
                       const tarvex::http::http_api_timing& timing = tarvex::http::http_api_timing());
    ~ApiServer();
    quint16 port() const { return port_; }
    QString url(const QString& pathAndQuery) const;
    // The static files' directory of this server.
    QString uiDir() const { return ui_.path(); }
    QString outsideDir() const { return outside_.path(); }

private:
    QTemporaryDir ui_;
    QTemporaryDir outside_;
    std::unique_ptr<tarvex::http::HttpApi> api_;
    QThread thread_;
    tarvex::http::HttpServer* server_;
    quint16 port_ = 0;
};

// One request with curl (paths as given: no globbing, no dot-segment removal).
Reply curl(const QString& method, const QString& url, const QByteArray& body = QByteArray(),
           const QStringList& extraArgs = QStringList());
// The reply of a raw request written by the test, read until the server closes.
Reply raw(quint16 port, const QByteArray& request);

} // namespace apitest
