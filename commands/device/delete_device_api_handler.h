#pragma once
// "deletedevice": removes devices from the engine and, through it, from storage, when the
// storage settings allow deleting. "dev_ids" names them (a single id too). A stored device the
// caller may not access refuses the whole request, naming it, before anything is deleted;
// ids not stored are named in the answer (delete_rule.h); an id of another instance refuses the
// whole request naming the instance that serves it (instance_rule.h). The engine gets the
// rest, each once, in request order.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"


class DeleteDeviceApiHandler {
public:
    DeleteDeviceApiHandler(std::shared_ptr<EngineApi> door, std::shared_ptr<pooled_connection> connection);
    static std::shared_ptr<DeleteDeviceApiHandler> create(const command_services& s);

    bool filter(const QString& exchange) const;
    // Runs once the runner found deleting granted and formed the scope.
    QJsonDocument exec(const model::command& command, const command_access& access);

private:
    std::shared_ptr<EngineApi> door;
    std::shared_ptr<pooled_connection> connection;
};
