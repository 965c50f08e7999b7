#pragma once
// "sthistory": the stored heartbeat history of the stations the caller's keys may see, newest
// first, by station, time window and row limit. Only instance 0 (or the only instance)
// answers; the others return an empty document without looking at the request.
#include <QJsonDocument>
#include <QString>
#include <memory>
#include <optional>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"
#include "list_reply.h"

class StationHistoryApiHandler {
public:
    // `reply_limit`: the most bytes the written reply may take (0 for no limit), and the room
    // left for it.
    StationHistoryApiHandler(std::shared_ptr<pooled_connection> connection, Shard shard,
                             list_reply::bound reply_limit = list_reply::broker_limit());
    static std::shared_ptr<StationHistoryApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    // Another instance answers an empty document without looking at the request.
    std::optional<QJsonDocument> before_access(const model::command& command) const;
    QJsonDocument exec(const model::command& command, const command_access& access);
    qint64 replyLimit() const { return reply_limit.max_bytes(); }

private:
    std::shared_ptr<pooled_connection> connection;
    Shard shard;
    list_reply::bound reply_limit;
};
