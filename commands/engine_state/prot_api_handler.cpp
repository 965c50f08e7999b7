#include "prot_api_handler.h"

#include <QJsonObject>
#include <optional>

#include "engine_api.h"
#include "command_params.h"

ProtApiHandler::ProtApiHandler(std::shared_ptr<EngineApi> door_, int wait_ms_)
    : door(std::move(door_)), wait_ms(wait_ms_)
{
}

std::shared_ptr<ProtApiHandler> ProtApiHandler::create(const command_services& s)
{
    return std::make_shared<ProtApiHandler>(s.door);
}

tarvex::Promise<QJsonDocument> ProtApiHandler::exec(const model::command& cmd)
{
    const quint32 dev_id = params::modem_id(cmd.data.object(), QStringLiteral("dev_id"));
    return door->protocolState(dev_id)
        .then([keep = door](const std::optional<QJsonObject>& snapshot) -> tarvex::Promise<QJsonDocument> {
            if (!snapshot)
                return tarvex::Resolver<QJsonDocument>().promise(); // unknown device: no answer
            return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument(*snapshot));
        })
        .timeout(wait_ms);
}
