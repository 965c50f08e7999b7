#pragma once
// "messages": the stored messages of a time window, newest first, filtered by kind, station
// and device within the caller's client scope (an administrator sees every device). By
// default only application messages (kind 3) and at most 100 of them. A reply larger than one
// broker message, or over HTTP than HTTP_MAX_REPLY_BYTES, is refused with an error naming the
// limit before it is built: the query reads at most one row more than could fit.
// Read-only; built per request on its own storage lease.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"
#include "list_reply.h"

class MessagesApiHandler {
public:
    // `reply_limit`: the most bytes the written reply may take (one broker message, or the
    // bound of an HTTP reply and the room left for it); 0 for no limit.
    MessagesApiHandler(std::shared_ptr<pooled_connection> connection, list_reply::bound reply_limit);
    static std::shared_ptr<MessagesApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    QJsonDocument exec(const model::command& command, const command_access& access);
    qint64 replyLimit() const { return reply_limit.max_bytes(); }

    static constexpr int kDefaultLimit = 100;
    static constexpr quint32 kMaxLimit = 20000000;

private:
    std::shared_ptr<pooled_connection> connection;
    list_reply::bound reply_limit;
};
