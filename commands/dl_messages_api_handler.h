#pragma once
// "dl_messages": the stored downlinks of a period, newest first, by status, device and
// station, within the caller's client scope (an administrator sees every device). Shows
// what storage holds: the engine saves status changes in batches.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "command.h"
#include "command_services.h"

class DlMessagesApiHandler {
public:
    DlMessagesApiHandler(std::shared_ptr<VantriMan> engine, std::shared_ptr<pooled_connection> connection,
                         std::shared_ptr<DBMan> storage, QObject* parent);
    static std::shared_ptr<DlMessagesApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    QJsonDocument exec(const model::command& command);

    static constexpr int kDefaultLimit = 100;
    static constexpr quint32 kMaxLimit = 10000;

private:
    // Only the lease is used; the command table builds every handler alike.
    std::shared_ptr<VantriMan> engine;
    std::shared_ptr<pooled_connection> connection;
    std::shared_ptr<DBMan> storage;
    QObject* parent;
};
