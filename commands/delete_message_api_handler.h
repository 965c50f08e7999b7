#pragma once
// "deletemessage": deletes the stored message named by its detection second, device, kind,
// station and iterator, within the caller's client scope (a user only messages of its own
// devices). All five keys are required; nothing matching is not an error.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "command.h"
#include "command_services.h"

class DeleteMessageApiHandler {
public:
    DeleteMessageApiHandler(std::shared_ptr<VantriMan> engine, std::shared_ptr<pooled_connection> connection);
    static std::shared_ptr<DeleteMessageApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    QJsonDocument exec(const model::command& command);

private:
    std::shared_ptr<VantriMan> engine;  // not used; the command table builds every handler alike
    std::shared_ptr<pooled_connection> connection;
};
