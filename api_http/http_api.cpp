/*
 * Fills one context at construction and shares it by pointer with the head check and each
 * request's router, so the stop flag set here reaches requests through the context they already
 * hold.
 */
#include "http_api.h"

#include "api_handler_router.h"
#include "reply_size_limit.h"
#include "token_admission.h"

namespace tarvex::http {

HttpApi::HttpApi(command_services services, const http_api_settings& tokens, const CommandTable& commands)
    : context_(std::make_shared<http_api_context>())
{
    context_->services = std::move(services);
    context_->services.connection = nullptr; // no broker connection received the request
    context_->services.caller_integration = nullptr; // no HTTP route's handler asks for it
    // Only the address is kept, so the table must outlive the routers that use it.
    context_->commands = &commands;
    context_->tokens = tokens;
    reply_size::set_http_max_reply_bytes(tokens.max_reply_bytes);
}

HttpApi::~HttpApi() = default;

void HttpApi::stopTakingRequests()
{
    context_->stopping->store(true);
}

HeadAdmission HttpApi::headAdmission() const
{
    return tokenAdmission(context_);
}

RequestHandler HttpApi::requestHandler() const
{
    // The handler holds the context itself, not `this`, and sees it as const.
    std::shared_ptr<const http_api_context> context = context_;
    return [context](HttpRequest* request, HttpResponse* response) {
        new ApiHandlerRouter(context, request, response); // a child of the request
    };
}

} // namespace tarvex::http
