#pragma once
// "dl_message_status": one stored downlink by its id, for a caller whose keys may see the
// downlink's device (an administrator any). Another client's downlink is refused like a
// device the caller may not access: its payload is that client's data. An id storage does not
// hold is the client's mistake (not_stored "DL_APP message id not exists: <id>").
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"

class DlMessageStatusApiHandler {
public:
    explicit DlMessageStatusApiHandler(std::shared_ptr<pooled_connection> connection);
    static std::shared_ptr<DlMessageStatusApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    QJsonDocument exec(const model::command& command, const command_access& access);

private:
    std::shared_ptr<pooled_connection> connection;
};
