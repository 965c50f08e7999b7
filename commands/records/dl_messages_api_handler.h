#pragma once
// "dl_messages": the stored downlinks of a period, newest first, by status, device and
// station, within the caller's client scope (an administrator sees every device). Shows
// what storage holds: the engine saves status changes in batches.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"

class DlMessagesApiHandler {
public:
    explicit DlMessagesApiHandler(std::shared_ptr<pooled_connection> connection);
    static std::shared_ptr<DlMessagesApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    QJsonDocument exec(const model::command& command, const command_access& access);

    static constexpr int kDefaultLimit = 100;
    static constexpr quint32 kMaxLimit = 10000;

private:
    std::shared_ptr<pooled_connection> connection;
};
