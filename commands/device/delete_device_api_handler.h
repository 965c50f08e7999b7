#pragma once
// "deletedevice": removes devices from the engine and, through it, from storage, when the
// storage settings allow deleting. Ids of other shards and ids the caller may not access
// are dropped silently; the engine gets the rest, in request order.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"


class DeleteDeviceApiHandler {
public:
    DeleteDeviceApiHandler(std::shared_ptr<EngineApi> door, std::shared_ptr<pooled_connection> connection,
                           Shard shard);
    static std::shared_ptr<DeleteDeviceApiHandler> create(const command_services& s);

    bool filter(const QString& exchange) const;
    // Runs once the runner found deleting granted and formed the scope.
    QJsonDocument exec(const model::command& command, const command_access& access);

private:
    std::shared_ptr<EngineApi> door;
    std::shared_ptr<pooled_connection> connection;
    Shard shard;
};
