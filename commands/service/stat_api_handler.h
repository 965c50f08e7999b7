#pragma once
// "stats": the server's traffic statistics as the statistics manager last computed them,
// with the engine's two active-device counts. No access check; "api_key" is not read.
#include <QJsonDocument>
#include <memory>

#include "command.h"
#include "command_services.h"

class StatApiHandler {
public:
    StatApiHandler(std::shared_ptr<DBMan> storage, std::shared_ptr<EngineApi> door);
    static std::shared_ptr<StatApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    QJsonDocument exec(const model::command& cmd);

private:
    std::shared_ptr<DBMan> storage;
    std::shared_ptr<EngineApi> door;
};
