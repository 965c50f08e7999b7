/*
 * Answers a stop request at once and leaves the stop itself to the engine's event loop; a refusal
 * uses the same reply shape without touching the engine.
 */
#include "stop_app_handler.h"

#include <QJsonObject>
#include <QMetaObject>

#include "vantri_man.h"

namespace {

QJsonDocument message(const QString& text)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("message"), text}});
}

} // namespace

StopAppHandler::StopAppHandler(std::shared_ptr<VantriMan> engine) : engine(std::move(engine)) {}

std::shared_ptr<StopAppHandler> StopAppHandler::create(const command_services& s)
{
    return std::make_shared<StopAppHandler>(s.engine);
}

QJsonDocument StopAppHandler::exec(const model::command&)
{
    // The method is looked up by name at run time: after a rename in the engine this still
    // compiles, but nothing would stop.
    QMetaObject::invokeMethod(engine.get(), "stop_app", Qt::QueuedConnection);
    return message(QStringLiteral("Service is stopped"));
}

QJsonDocument StopAppHandler::refusal_reply(const QString& refusal)
{
    return message(refusal);
}
