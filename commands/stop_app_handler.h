#pragma once
// "stop": an administrator (by role in the client scope) shuts the server down. The engine
// is asked to stop by a queued call, so the reply leaves before the shutdown starts. A
// caller without the role gets a normal reply saying so, and nothing happens.
#include <QJsonDocument>
#include <memory>

#include "command.h"
#include "command_services.h"

class StopAppHandler {
public:
    StopAppHandler(std::shared_ptr<VantriMan> engine, std::shared_ptr<pooled_connection> lease);
    static std::shared_ptr<StopAppHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    QJsonDocument exec(const model::command& cmd);

private:
    std::shared_ptr<VantriMan> engine;
    std::shared_ptr<pooled_connection> lease;
};
