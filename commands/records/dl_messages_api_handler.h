#pragma once
// "dl_messages": the stored downlinks of a period, newest first, by status, device and
// station, within the caller's client scope (an administrator sees every device). Shows
// what storage holds: the engine saves status changes in batches. A reply that cannot fit in
// the reply limit is refused before it is built (list_reply.h).
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"
#include "list_reply.h"

class DlMessagesApiHandler {
public:
    // `reply_limit`: the most bytes the written reply may take (0 for no limit), and the room
    // left for it.
    explicit DlMessagesApiHandler(std::shared_ptr<pooled_connection> connection,
                                  list_reply::bound reply_limit = list_reply::broker_limit());
    static std::shared_ptr<DlMessagesApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    QJsonDocument exec(const model::command& command, const command_access& access);
    qint64 replyLimit() const { return reply_limit.max_bytes(); }

    static constexpr int kDefaultLimit = 100;
    static constexpr quint32 kMaxLimit = 10000;

private:
    std::shared_ptr<pooled_connection> connection;
    list_reply::bound reply_limit;
};
