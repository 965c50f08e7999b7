/*
 * Builds a check of request heads against the token settings; an empty result admits.
 */
#include "token_admission.h"

#include "bearer_token.h"
#include "clock.h"
#include "http_request.h"

namespace tarvex::http {

bool requiresToken(const http_api_settings& tokens, const QString& decodedPath)
{
    // With tokens required, "/api/x" needs one; "/api" and "/index.html" do not.
    return tokens.require_token && decodedPath.startsWith(QLatin1String("/api/"));
}

HeadAdmission tokenAdmission(std::shared_ptr<const http_api_context> api)
{
    // The lambda shares ownership, so the context outlives every call.
    return [api = std::move(api)](const HttpRequest& request) -> std::optional<HeadRefusal> {
        // Decoded first, so "/%61pi/x" is matched as "/api/x".
        if (!requiresToken(api->tokens, request.url().path(QUrl::FullyDecoded)))
            return std::nullopt;
        const HttpContext context = checkBearerToken(bearerTokenOf(request.header("authorization")),
                                                     api->tokens.token_sign_key, tarvex::Clock::nowSecs());
        if (context.valid)
            return std::nullopt;
        return HeadRefusal{401, QByteArrayLiteral("no valid bearer token (HTTP_REQUIRE_TOKEN)")};
    };
}

} // namespace tarvex::http
