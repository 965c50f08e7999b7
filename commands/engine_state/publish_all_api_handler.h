#pragma once
// "publishall": an administrator has the device publisher send the current parameters of
// this instance's devices and (on instance 0 or the only instance) of every station, all
// of them or only those listed in "dev_ids" / "bs_ids". The reply comes at once with the
// engine's counts; the models are taken in the engine's thread for this request alone and
// published later in the publisher's thread, so a large network holds no pool thread and
// another command's engine answer is never taken for this one.
#include <QJsonDocument>
#include <memory>
#include <optional>

#include "command.h"
#include "command_services.h"

class PublishAllApiHandler : public std::enable_shared_from_this<PublishAllApiHandler> {
public:
    // `publisher` is null when the server runs without a device publisher.
    PublishAllApiHandler(std::shared_ptr<EngineApi> door, std::shared_ptr<rabbit_device_publisher> publisher,
                         Shard shard);
    static std::shared_ptr<PublishAllApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    // Without a device publisher nobody may publish: refused before the caller is looked at.
    std::optional<QJsonDocument> before_access(const model::command& cmd) const;
    // Runs once the runner found an administrator in the scope.
    QJsonDocument exec(const model::command& cmd);

private:
    std::shared_ptr<EngineApi> door;
    std::shared_ptr<rabbit_device_publisher> publisher;
    Shard shard;
};
