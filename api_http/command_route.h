#pragma once
// One HTTP command route (CmdApiHandler): the method picks the parser and the command-table
// row (GET: the route's read command, POST: its write command), the parsed object becomes the
// command's data, and the handler runs through execute_command: on the process-wide pool,
// or, for a handler whose exec returns a promise, at once on the HTTP thread. The result is a
// 200 reply with the handler's document as indented JSON, bounded by the command time-out.
//
// The reply is made within the room the server has left for it among the replies its clients
// have not read (HttpRequest::replyClaim): a list takes that room as it is written, and a reply
// that finds none is answered 503 before it is whole (reply_room.h).
//
// The command's pool work is charged to the request's client on the fair command pool
// (fair_clients.h); work still waiting there when the time-out passes is dropped unrun, and
// work the pool has no room for is answered 503 at once.
//
// Thrown before any promise exists (the router answers them at once): http_exception 404
// "method not found" for a method other than GET and POST; request_refused (400) for what the
// query as sent or the body breaks (route_table.h), logged as a refused field is; "handler not
// found" for a command that is not built; and what a promise handler's exec throws before it
// returns its promise.
#include <QJsonObject>

#include "bearer_token.h"
#include "command.h"
#include "http_api_context.h"
#include "http_result.h"
#include "promise.h"

#include <memory>

class command_runner;
class reply_room;

namespace tarvex::http {

class HttpRequest;
struct http_route;

class CmdApiHandler {
public:
    // `token`: what the request's bearer token says (checked by the router).
    static tarvex::Promise<HttpResult> handle(const http_route& route, const http_api_context& api,
                                              HttpRequest& request, const HttpContext& token);

    // The request's client on the fair command pool (fair_clients.h) for its parsed `data`; a
    // token's subject is its "user_id", else "userName", else "apiKey".
    static QString clientOf(const http_api_settings& tokens, const HttpContext& token, const QString& peerAddress,
                            const QJsonObject& data);
    // How a log line names that client: its stored id, else its token's subject or its address.
    static QString shownClient(const http_api_settings& tokens, const HttpContext& token, const QString& peerAddress,
                               const QJsonObject& data);

    // Starts the handler and converts its document: status 200, "content-type"
    // "application/json", the indented JSON text (empty for a null document), written on the
    // thread that made the document (command_runner::start_written), within `room` when given.
    // Rejected with the handler's error, or with promise_timeout_error `timeout_ms` after this
    // call; the handler is not stopped by the time-out and its late result is dropped.
    static tarvex::Promise<HttpResult> execute_command(command_runner& runner, const model::command& cmd,
                                                        int timeout_ms, std::shared_ptr<reply_room> room = nullptr);
};

} // namespace tarvex::http
