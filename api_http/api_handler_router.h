#pragma once
// One router per HTTP request (ApiHandlerRouter), created by the server's request callback on
// the HTTP thread as soon as the request head is in. It is a child of the request, so it goes
// when the server discards the request; nothing else holds it.
//
// The road of one request:
//   [HTTP_REQUIRE_TOKEN: /api/* without a valid token → 401 at the head, by the server's head
//   admission (token_admission.h), before this router exists] → log the request line →
//   collect the body → check the bearer token → (request complete) → [the server stopping:
//   503 "stopping"] → [the same 401, when the server runs without that admission] → choose the
//   route by the decoded path: "/api/<command route>" (CmdApiHandler), "/api/exception" (ExceptionTest),
//   any other path starting with "/" (HomeHandler) → the route's result promise → the reply
//   (reply_writer), written later on this thread.
// Errors thrown while the route is set up are answered at once, as the reply writer answers a
// failed route (errorReplyFor): http_exception with its code and text, the others by their kind
// (a path not starting with "/": 500 "handler not found"). The token decides nothing unless
// HTTP_REQUIRE_TOKEN is set.
#include <QObject>
#include <QPointer>
#include <memory>

#include "bearer_token.h"
#include "http_api_context.h"
#include "http_result.h"
#include "promise.h"

namespace tarvex::http {

class HttpRequest;
class HttpResponse;

class ApiHandlerRouter : public QObject {
public:
    ApiHandlerRouter(std::shared_ptr<const http_api_context> api, HttpRequest* request, HttpResponse* response);
    ~ApiHandlerRouter() override;

    const HttpContext& context() const { return context_; }

private:
    // The request-end step: route, start, attach the reply; synchronous errors answered here.
    void process();
    tarvex::Promise<HttpResult> startRoute(const QString& decodedPath);
    void answerNow(int status, const QByteArray& body);

    std::shared_ptr<const http_api_context> api_;
    HttpRequest* request_;
    QPointer<HttpResponse> response_;
    HttpContext context_;
};

} // namespace tarvex::http
