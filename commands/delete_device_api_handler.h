#pragma once
// "deletedevice": removes devices from the engine and, through it, from storage, when the
// storage settings allow deleting. Ids of other shards and ids the caller may not access
// are dropped silently; the engine gets the rest, in request order.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "command.h"
#include "command_services.h"


class DeleteDeviceApiHandler {
public:
    DeleteDeviceApiHandler(std::shared_ptr<VantriMan> engine, std::shared_ptr<pooled_connection> connection,
                           Shard shard);
    static std::shared_ptr<DeleteDeviceApiHandler> create(const command_services& s);

    bool filter(const QString& exchange) const;
    QJsonDocument exec(const model::command& command);

private:
    std::shared_ptr<VantriMan> engine;
    std::shared_ptr<pooled_connection> connection;
    Shard shard;
};
