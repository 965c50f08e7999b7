/*
 * Carries one HTTP request from its head to its answer in two steps. The constructor settles what
 * the head alone can tell and starts collecting the body; process() runs once the body is in,
 * starts a route and ties its promise to the response. Errors thrown before there is a promise are
 * answered on the spot.
 */
#include "api_handler_router.h"

#include <exception>
#include <stdexcept>

#include "clock.h"
#include "command_route.h"
#include "exception_test_route.h"
#include "http_request.h"
#include "http_response.h"
#include "logger.h"
#include "reply_writer.h"
#include "request_log_line.h"
#include "route_table.h"
#include "static_files.h"
#include "token_admission.h"

namespace tarvex::http {

ApiHandlerRouter::ApiHandlerRouter(std::shared_ptr<const http_api_context> api, HttpRequest* request,
                                   HttpResponse* response)
    : QObject(request), api_(std::move(api)), request_(request), response_(response)
{
    log_operator(_logger(), INFORM) << requestLogLine(request->remoteAddress(),
                                                      request->url().path(QUrl::FullyDecoded),
                                                      request->methodString(), request->url().query());
    request->collectData();
    // The token is judged by the time at which the head came in; process() only reads the result,
    // however long the body took.
    context_ = checkBearerToken(bearerTokenOf(request->header("authorization")), api_->tokens.token_sign_key,
                                tarvex::Clock::nowSecs());
    // Queued: the step runs from the event loop once the body is in, and never for a request
    // that the server discarded first (this router goes with it).
    connect(request, &HttpRequest::end, this, [this] { process(); }, Qt::QueuedConnection);
}

ApiHandlerRouter::~ApiHandlerRouter() = default;

void ApiHandlerRouter::process()
{
    // The pointer turns null when the response is deleted, which can happen before this queued
    // step runs.
    if (!response_)
        return;
    if (api_->stopping->load())
        return answerNow(503, QByteArrayLiteral("stopping"));
    try {
        const QString path = request_->url().path(QUrl::FullyDecoded);
        if (requiresToken(api_->tokens, path) && !context_.valid)
            return answerNow(401, QByteArrayLiteral("Unauthorized"));
        // Only errors in starting the route reach the catch below; a promise that fails later is
        // left to the reply writer.
        replyWhenSettled(startRoute(path), response_.data());
    } catch (...) {
        // A route that fails before its promise exists reads as one whose promise failed.
        const error_reply reply = errorReplyFor(std::current_exception());
        answerNow(reply.status, reply.body);
    }
}

tarvex::Promise<HttpResult> ApiHandlerRouter::startRoute(const QString& decodedPath)
{
    // The order matters: every path that starts with a slash matches the last test, so placed
    // earlier it would also take "/api/exception".
    if (const http_route* route = findCommandRoute(decodedPath))
        return CmdApiHandler::handle(*route, *api_, *request_, context_);
    if (decodedPath == QLatin1String("/api/exception"))
        return ExceptionTest::handle(*request_, api_->timing);
    if (decodedPath.startsWith(QLatin1Char('/')))
        return HomeHandler::handle(*request_, api_->ui_dir);
    throw std::runtime_error("handler not found");
}

void ApiHandlerRouter::answerNow(int status, const QByteArray& body)
{
    if (!response_)
        return;
    response_->setStatusCode(status);
    response_->end(body);
}

} // namespace tarvex::http
