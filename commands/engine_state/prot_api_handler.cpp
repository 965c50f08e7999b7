/*
 * Answers a request for one device's protocol state: the engine's snapshot when it holds the
 * device, otherwise a storage lookup on the pool that ends in an exception.
 */
#include "prot_api_handler.h"

#include <QJsonObject>
#include <optional>

#include "client_scope.h"
#include "command_params.h"
#include "engine_api.h"
#include "exceptions.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "pooled_connection.h"
#include "promise_pool.h"

ProtApiHandler::ProtApiHandler(std::shared_ptr<EngineApi> door_, std::shared_ptr<pooled_connection> lease_,
                               int wait_ms_)
    : door(std::move(door_)), lease(std::move(lease_)), wait_ms(wait_ms_)
{
}

std::shared_ptr<ProtApiHandler> ProtApiHandler::create(const command_services& s)
{
    return std::make_shared<ProtApiHandler>(s.door, command_services::new_lease());
}

namespace {

// A device the engine does not hold: storage says whether it is stored at all. Storage work:
// on a pool thread.
[[noreturn]] void refuseNotHeld(const pooled_connection& lease, quint32 dev_id)
{
    // no_dev_in_db when storage has none.
    lease.database()->CreateDevRepository(whole_store_scope())->GetDevice(static_cast<int>(dev_id));
    // Reached only when the lookup above did not throw. Its result is dropped, because just the
    // check matters.
    throw not_stored(
        QStringLiteral("no protocol state of device %1: the radio engine has not taken it up").arg(dev_id));
}

} // namespace

tarvex::Promise<QJsonDocument> ProtApiHandler::exec(const model::command& cmd, const command_access& access)
{
    const quint32 dev_id = params::modem_id(cmd.data.object(), QStringLiteral("dev_id"));
    // The continuation captures copies of the shared pointers, not this, so door and lease outlive
    // the handler if need be. The time limit is set on the whole chain, so the storage lookup
    // counts against wait_ms too.
    return door->protocolState(dev_id)
        .then([keep = door, held = lease, dev_id, pool = access.pool](const std::optional<QJsonObject>& snapshot) {
            if (snapshot)
                return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument(*snapshot));
            // The return type is spelled out because refuseNotHeld never returns, and both
            // branches must yield the same promise type.
            return tarvex::run_on_pool([held, dev_id]() -> QJsonDocument { refuseNotHeld(*held, dev_id); }, pool);
        })
        .timeout(wait_ms);
}
