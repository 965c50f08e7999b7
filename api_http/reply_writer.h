#pragma once
// Writes the settled result of one route to its response, once:
// - a fulfilled HttpResult goes out as it is (status, headers, body or body file);
// - a failure is answered as client_error reads it (client_error.h), its kind as the status:
//   a refused field 400, a caller refused or unknown 401, an item not stored 404, an id
//   already taken 409, a time-out 408 "Task execution timeout", no room, no engine or no
//   storage taking writes now, or the server stopping, 503 (a reply without room among the
//   unread ones also closes its connection), a write whose outcome is not known 504, anything
//   else 500; the body is the client's text, never empty, the same the broker answers. A route's
//   own refusal (http_exception) answers its code. Error replies are plain text without a
//   content type.
// The response belongs to the HTTP server, which may destroy it at any time (client gone,
// connection closed). `responseGone` is set inside that destruction, synchronously, so a
// reply queued before it and run after it sees the flag and writes nothing.
// Everything here runs on the HTTP thread, where the response lives.
#include <QByteArray>
#include <exception>

#include "http_result.h"
#include "promise.h"

namespace tarvex::http {

class HttpResponse;

// Status and body of a failed route; a reply refused for want of room closes its connection,
// as one withheld by the server does: its client is not reading what it asked for.
struct error_reply {
    int status;
    QByteArray body;
    bool closes = false;
};
error_reply errorReplyFor(const std::exception_ptr& error);

// Writes `result` to `response` (status, each header, body with one end(), or the body file
// read as it is sent).
void writeResult(HttpResponse& response, const HttpResult& result);

// Attaches the reply to `result`: on the HTTP thread, before it returns to its event loop.
// The returned promise settles once the reply was written or dropped.
tarvex::Promise<void> replyWhenSettled(const tarvex::Promise<HttpResult>& result, HttpResponse* response);

} // namespace tarvex::http
