#include "reply_writer.h"

#include <QObject>
#include <atomic>
#include <memory>

#include "client_error.h"
#include "exceptions.h"
#include "fair_pool.h"
#include "http_response.h"
#include "promise_errors.h"
#include "reply_room.h"
#include "request_refused.h"

namespace tarvex::http {

error_reply errorReplyFor(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const not_authorized&) {
        return {401, QByteArray()};
    } catch (const no_api_key_in_db& e) {
        return {401, QByteArray(e.what())};
    } catch (const request_refused& e) {
        return {400, QByteArray(e.what())};
    } catch (const tarvex::promise_timeout_error&) {
        return {408, QByteArrayLiteral("Task execution timeout")};
    } catch (const tarvex::no_room_to_wait& e) {
        return {503, QByteArray(e.what())};
    } catch (const reply_room_full& e) {
        return {503, QByteArray(e.what()), true};
    } catch (const std::exception&) {
        return {500, client_error::text_of(error).toUtf8()};
    } catch (...) {
        return {500, QByteArray(std::exception().what())};
    }
}

void writeResult(HttpResponse& response, const HttpResult& result)
{
    response.setStatusCode(result.status);
    for (const auto& [name, value] : result.headers)
        response.addHeader(name.toUtf8(), value.toUtf8());
    if (result.bodyFile)
        response.endWithBodyFrom(result.bodyFile);
    else
        response.end(result.body);
}

tarvex::Promise<void> replyWhenSettled(const tarvex::Promise<HttpResult>& result, HttpResponse* response)
{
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
            if (reply.closes)
                response->addHeader("connection", "close");
            response->end(reply.body);
        });
}

} // namespace tarvex::http
