#include "command_route.h"

#include <QHostAddress>
#include <QJsonDocument>

#include "client_identity.h"
#include "command_runner.h"
#include "command_table.h"
#include "fair_clients.h"
#include "fair_pool.h"
#include "form_query.h"
#include "http_exception.h"
#include "http_request.h"
#include "request_refused.h"
#include "request_reply_room.h"
#include "route_table.h"
#include "sent_reply.h"

namespace tarvex::http {

namespace {

HttpResult jsonResult(const command_reply& reply, reply_room* room)
{
    HttpResult result;
    result.status = 200;
    result.headers.emplace(QStringLiteral("content-type"), QStringLiteral("application/json"));
    result.body = sentBody(reply, room);
    return result;
}

// The command's data from the query (and a POST's body); a request refused for its text is
// logged as a refused field is.
QJsonObject commandData(const http_route& route, bool post, const QByteArray& query, const QByteArray& body,
                        const QString& msg_type)
{
    try {
        return post ? route.parsePost(query, body) : route.parseGet(query);
    } catch (const request_refused& e) {
        request_fields::log_refused(msg_type, QString::fromUtf8(e.what()));
        throw;
    }
}

} // namespace

QString CmdApiHandler::clientOf(const http_api_settings& tokens, const HttpContext& token, const QString& peerAddress,
                                const QJsonObject& data)
{
    const QString subject = tokens.require_token ? tarvex::http::tokenSubject(token) : QString();
    // Read before the request's fields are checked: the keys storage confirmed lately alone.
    const client_identity::client c = client_identity::process().of(data.value(QStringLiteral("api_key")));
    return tarvex::fair_clients::ofHttpRequest(c.key, subject, QHostAddress(peerAddress));
}

QString CmdApiHandler::shownClient(const http_api_settings& tokens, const HttpContext& token, const QString& peerAddress,
                                   const QJsonObject& data)
{
    const QString subject = tokens.require_token ? tarvex::http::tokenSubject(token) : QString();
    const client_identity::client c = client_identity::process().of(data.value(QStringLiteral("api_key")));
    return shown_client(c, subject.isEmpty() ? QStringLiteral("address ") + peerAddress
                                             : QStringLiteral("token subject ") + subject);
}

tarvex::Promise<HttpResult> CmdApiHandler::handle(const http_route& route, const http_api_context& api,
                                                  HttpRequest& request, const HttpContext& token)
{
    const QString method = request.methodString();
    const bool post = method == QLatin1String("POST");
    if (!post && method != QLatin1String("GET"))
        throw http_exception("method not found", 404);
    const QString msg_type = post ? route.post_command : route.get_command;
    const QByteArray query = queryOfTarget(request.target());
    const QJsonObject data = commandData(route, post, query, request.collectedData(), msg_type);

    model::command cmd;
    // The command's name, so that a command forwarded to another instance ("dl") can be
    // dispatched there; identifier and sender stay empty over HTTP.
    cmd.msg_type = msg_type;
    cmd.data = QJsonDocument(data);
    command_services services = api.services;
    const auto room = std::make_shared<RequestReplyRoom>(request.replyClaim());
    services.reply_room_left = room;
    const std::unique_ptr<command_runner> runner = api.commands->build(msg_type, services);
    const qint64 bytes = request.collectedData().size() + query.size();
    tarvex::pool_share share = tarvex::fair_pool::process().share(
        clientOf(api.tokens, token, request.remoteAddress(), data), api.timing.command_timeout_ms, bytes);
    share.shown = shownClient(api.tokens, token, request.remoteAddress(), data);
    runner->charge_to(share);
    return execute_command(*runner, cmd, api.timing.command_timeout_ms, room);
}

tarvex::Promise<HttpResult> CmdApiHandler::execute_command(command_runner& runner, const model::command& cmd,
                                                            int timeout_ms, std::shared_ptr<reply_room> room)
{
    // sentForm runs where the reply was made (a pool thread for most commands), so that the HTTP
    // thread only writes bytes; a small document is left to the HTTP thread (sent_reply.h).
    return runner.start_written(cmd, [room](const command_reply& reply) { return sentForm(reply, room.get()); })
        .then([room](const command_reply& reply) { return jsonResult(reply, room.get()); })
        .timeout(timeout_ms);
}

} // namespace tarvex::http
