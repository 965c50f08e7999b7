#pragma once
// One HTTP command route (CmdApiHandler): the method picks the parser and the command-table
// row (GET: the route's read command, POST: its write command), the parsed object becomes the
// command's data, and the handler runs through execute_command: on the process-wide pool,
// or, for a handler whose exec returns a promise, at once on the HTTP thread. The result is a
// 200 reply with the handler's document as indented JSON, bounded by the command time-out.
//
// Thrown before any promise exists (the router answers them at once): http_exception 404
// "method not found" for a method other than GET and POST; "handler not found" for a command
// that is not built; and what a promise handler's exec throws before it returns its promise.
#include "command.h"
#include "http_api_context.h"
#include "http_result.h"
#include "promise.h"

class command_runner;

namespace tarvex::http {

class HttpRequest;
struct http_route;

class CmdApiHandler {
public:
    static tarvex::Promise<HttpResult> handle(const http_route& route, const http_api_context& api,
                                              HttpRequest& request);

    // Starts the handler and converts its document: status 200, "content-type"
    // "application/json", the indented JSON text (empty for a null document), written on the
    // thread that made the document (command_runner::start_written). Rejected with
    // the handler's error, or with promise_timeout_error `timeout_ms` after this call; the
    // handler is not stopped by the time-out and its late result is dropped.
    static tarvex::Promise<HttpResult> execute_command(command_runner& runner, const model::command& cmd,
                                                        int timeout_ms);
};

} // namespace tarvex::http
