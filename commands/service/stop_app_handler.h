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
    explicit StopAppHandler(std::shared_ptr<EngineApi> door);
    static std::shared_ptr<StopAppHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    // Runs once the runner found an administrator in the scope.
    QJsonDocument exec(const model::command& cmd);
    static QJsonDocument refusal_reply(const QString& refusal);

private:
    std::shared_ptr<EngineApi> door;
};
