#pragma once
// The HTTP API over the HTTP server: one router per request (api_handler_router.h), command
// routes served from the command table, static files, the exception test route. It owns what
// the routers share; give requestHandler() and headAdmission() to HttpServer::listen. Building
// it sets the process's HTTP reply bound (HTTP_MAX_REPLY_BYTES). Settings and limits are set
// before the handler is taken; the API must outlive the server that calls its handler.
#include <memory>

#include "command_services.h"
#include "http_api_context.h"
#include "http_connection.h"
#include "settings_records.h"

class CommandTable;

namespace tarvex::http {

class HttpApi {
public:
    HttpApi(command_services services, const http_api_settings& tokens, const CommandTable& commands);
    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    void setTiming(const http_api_timing& timing) { context_->timing = timing; }
    void setUiDirectory(const QString& dir) { context_->ui_dir = dir; }

    RequestHandler requestHandler() const;
    // The server stops: every request whose head and body are in from now on is answered 503
    // "stopping", nothing of it done, so that its client sends it again (to another instance,
    // or after the start). Any thread.
    void stopTakingRequests();
    // Give it to HttpServer::listen with requestHandler(): refuses at the head what the
    // handler would refuse for want of a token (token_admission.h).
    HeadAdmission headAdmission() const;

private:
    std::shared_ptr<http_api_context> context_;
};

} // namespace tarvex::http
