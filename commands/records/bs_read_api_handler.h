#pragma once
// "bs": lists the base stations the caller's keys may see. Storage selects and pages them
// (client scope, ids, online status) or answers a bare count; the handler then narrows the
// page with its own filters (station_list_filters.h) and answers with station objects, with
// the kept ids, or with the stored count. Paging happens before the handler's filters, so a
// page can shrink. Read-only; built per request on its own storage lease.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"

class BsReadApiHandler {
public:
    BsReadApiHandler(std::shared_ptr<pooled_connection> connection, logger& log);
    static std::shared_ptr<BsReadApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    QJsonDocument exec(const model::command& command, const command_access& access);

    static constexpr int kDefaultLimit = 1000;

private:
    std::shared_ptr<pooled_connection> connection;
    logger& log;
};
