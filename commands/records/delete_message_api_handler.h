#pragma once
// "deletemessage": deletes the stored message named by its detection second, device, kind,
// station and iterator. All five keys are required. A message of a device the caller's scope
// does not reach (a user's: only its own devices) is refused, naming it; one not stored is
// named in the answer (delete_rule.h).
#include <QJsonDocument>
#include <QString>
#include <memory>
#include <optional>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"

class DeleteMessageApiHandler {
public:
    explicit DeleteMessageApiHandler(std::shared_ptr<pooled_connection> connection);
    static std::shared_ptr<DeleteMessageApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    // A request that cannot name one message is refused before the caller is looked at.
    std::optional<QJsonDocument> before_access(const model::command& command) const;
    QJsonDocument exec(const model::command& command, const command_access& access);

private:
    std::shared_ptr<pooled_connection> connection;
};
