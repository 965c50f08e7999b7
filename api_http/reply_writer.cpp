/*
 * Turns the outcome of a route's promise into one HTTP response. replyWhenSettled attaches both
 * outcomes: a result goes through writeResult, a failure through errorReplyFor, which picks
 * status, text and whether the connection closes. Both handlers share a flag that says whether the
 * response still exists, and they read it before touching the pointer.
 */
#include "reply_writer.h"

#include <QObject>
#include <atomic>
#include <memory>
#include <optional>

#include "client_error.h"
#include "http_exception.h"
#include "http_response.h"
#include "reply_room.h"

namespace tarvex::http {

namespace {

int status_of(client_error::kind kind)
{
    switch (kind) {
    case client_error::kind::bad_request: return 400;
    case client_error::kind::not_authorized: return 401;
    case client_error::kind::not_found: return 404;
    case client_error::kind::already_exists: return 409;
    case client_error::kind::misdirected: return 421;
    case client_error::kind::timed_out: return 408;
    case client_error::kind::unavailable: return 503;
    // A gateway's answer when what it handed on may have been done or not.
    case client_error::kind::outcome_unknown: return 504;
    // Leaves the switch for the 500 below, as a value outside the enum would.
    case client_error::kind::server_fault: break;
    }
    return 500;
}

// A route refused while it was set up answers with the code it names.
std::optional<error_reply> route_refusal(const std::exception_ptr& error)
{
    // An exception_ptr shows its type only when rethrown; other types end here as no refusal.
    try {
        std::rethrow_exception(error);
    } catch (const http_exception& e) {
        return error_reply{e.code, QByteArray(e.what())};
    } catch (...) {
    }
    return std::nullopt;
}

bool no_room_for_reply(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const reply_room_full&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

error_reply errorReplyFor(const std::exception_ptr& error)
{
    // Asked first, so a route's own code is kept and not mapped through a kind; closes then stays
    // false.
    if (std::optional<error_reply> refused = route_refusal(error))
        return *refused;
    const client_error::answer answer = client_error::answer_to(error);
    return {status_of(answer.kind), answer.text.toUtf8(), no_room_for_reply(error)};
}

void writeResult(HttpResponse& response, const HttpResult& result)
{
    response.setStatusCode(result.status);
    for (const auto& [name, value] : result.headers)
        response.addHeader(name.toUtf8(), value.toUtf8());
    // A body file wins: result.body is not sent when both are set.
    if (result.bodyFile)
        response.endWithBodyFrom(result.bodyFile);
    else
        response.end(result.body);
}

tarvex::Promise<void> replyWhenSettled(const tarvex::Promise<HttpResult>& result, HttpResponse* response)
{
    // Shared by the lambdas, so it outlives the response; a flag inside the response would be gone
    // when a late handler reads it.
    auto responseGone = std::make_shared<std::atomic<bool>>(false);
    // A direct connection: the flag is set inside the destruction itself.
    QObject::connect(response, &QObject::destroyed, [responseGone] { responseGone->store(true); });
    return result
        .then([responseGone, response](const HttpResult& r) {
            if (!responseGone->load())
                writeResult(*response, r);
        })
        .fail_any([responseGone, response](const std::exception_ptr& error) {
            if (responseGone->load())
                return;
            const error_reply reply = errorReplyFor(error);
            response->setStatusCode(reply.status);
            // Set before end(), which completes the reply.
            if (reply.closes)
                response->addHeader("connection", "close");
            response->end(reply.body);
        });
}

} // namespace tarvex::http
