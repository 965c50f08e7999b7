#pragma once
// "deletestation": removes stations from the engine and, through it, from storage, when the
// storage settings allow deleting. "bs_ids" names them (a single id too). A stored station the
// caller may not access refuses the whole request, naming it, before anything is deleted;
// ids not stored are named in the answer (delete_rule.h). The engine gets the rest, in
// request order, each id once, also when none is left.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"

class DeleteStationApiHandler {
public:
    DeleteStationApiHandler(std::shared_ptr<EngineApi> door, std::shared_ptr<pooled_connection> connection);
    static std::shared_ptr<DeleteStationApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    // Runs once the runner found deleting granted and formed the scope.
    QJsonDocument exec(const model::command& command, const command_access& access);

private:
    std::shared_ptr<EngineApi> door;
    std::shared_ptr<pooled_connection> connection;
};
