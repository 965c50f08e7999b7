#pragma once
// "bs": lists the base stations the caller's keys may see. Storage selects and pages them
// (client scope, ids, online status) or answers a bare count; the handler then narrows the
// page with its own filters (station_list_filters.h) and answers with station objects, with
// the kept ids, or with the stored count. Paging happens before the handler's filters, so a
// page can shrink. A reply that cannot fit in the reply limit is refused before it is built
// (list_reply.h). Read-only; built per request on its own storage lease.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"
#include "list_reply.h"

class BsReadApiHandler {
public:
    // `reply_limit`: the most bytes the written reply may take (0 for no limit), and the room
    // left for it.
    BsReadApiHandler(std::shared_ptr<pooled_connection> connection, logger& log,
                     list_reply::bound reply_limit = list_reply::broker_limit());
    static std::shared_ptr<BsReadApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    QJsonDocument exec(const model::command& command, const command_access& access);
    qint64 replyLimit() const { return reply_limit.max_bytes(); }

    static constexpr int kDefaultLimit = 1000;

private:
    // The most rows (stations or ids) a reply of this form can hold; none for the count.
    std::optional<qint64> mostListed(bool list, bool total) const;

    std::shared_ptr<pooled_connection> connection;
    logger& log;
    list_reply::bound reply_limit;
};
