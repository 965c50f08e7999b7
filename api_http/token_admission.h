#pragma once
// The HTTP API's say over a request head (the HTTP server's HeadAdmission): where a route
// requires a bearer token (HTTP_REQUIRE_TOKEN, every path under "/api/"), a request without a
// valid one is refused 401 at its head, before a byte of its body is read or given room, so
// that a client without a token holds nothing of the server's. Everything else is admitted;
// the router checks the token again (a server without this admission still answers 401).
#include <QString>
#include <memory>

#include "http_api_context.h"
#include "http_connection.h"

namespace tarvex::http {

// Whether a request for `decodedPath` must carry a valid token.
bool requiresToken(const http_api_settings& tokens, const QString& decodedPath);

HeadAdmission tokenAdmission(std::shared_ptr<const http_api_context> api);

} // namespace tarvex::http
