/*
 * Checks the caller's role, optionally sets the engine's time-synchronisation lock, and answers
 * with the lock state the engine then reports. Each handler gets a new connection lease, which the
 * scope lookup uses.
 */
#include "time_sync_unlock_handler.h"

#include <QJsonObject>

#include "access_rules.h"
#include "client_scope.h"
#include "command_params.h"
#include "vantri_man.h"

TimeSincUnlockApiHandler::TimeSincUnlockApiHandler(std::shared_ptr<DBMan> storage,
                                                   std::shared_ptr<pooled_connection> lease,
                                                   std::shared_ptr<VantriMan> engine)
    : storage(std::move(storage)), lease(std::move(lease)), engine(std::move(engine))
{
}

std::shared_ptr<TimeSincUnlockApiHandler> TimeSincUnlockApiHandler::create(const command_services& s)
{
    return std::make_shared<TimeSincUnlockApiHandler>(s.storage, command_services::new_lease(), s.engine);
}

QJsonDocument TimeSincUnlockApiHandler::exec(const model::command& cmd)
{
    const QJsonObject data = cmd.data.object();
    // Stands before both the change and the report, so a request that only reads the lock goes
    // through the role check too.
    require_admin_role(client_scope(*lease, data), "Operation not permited");
    const QString lock = QStringLiteral("lock");
    bool applied = false;
    if (params::present(data, lock)) {
        engine->setTimeSyncLocked(params::bool_if_present(data, lock, false));
        applied = true;
    }
    // "result" tells that a set was requested, not that the state changed: locking an already
    // locked engine still answers true.
    return QJsonDocument(QJsonObject{{QStringLiteral("result"), applied},
                                     {QStringLiteral("lock"), engine->isTimeSyncLocked()}});
}
