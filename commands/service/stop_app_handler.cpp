/*
 * Asks the engine to stop and answers at once; the success text and the refusal text share one
 * reply shape, an object with the single key "message".
 */
#include "stop_app_handler.h"

#include <QJsonObject>

#include "engine_api.h"

namespace {

QJsonDocument message(const QString& text)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("message"), text}});
}

} // namespace

StopAppHandler::StopAppHandler(std::shared_ptr<EngineApi> door) : door(std::move(door)) {}

std::shared_ptr<StopAppHandler> StopAppHandler::create(const command_services& s)
{
    return std::make_shared<StopAppHandler>(s.door);
}

QJsonDocument StopAppHandler::exec(const model::command&)
{
    door->stopServer();
    return message(QStringLiteral("Service is stopped"));
}

// Static, so a refusal can be answered without a handler object or an engine call.
QJsonDocument StopAppHandler::refusal_reply(const QString& refusal)
{
    return message(refusal);
}
