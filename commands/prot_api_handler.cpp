#include "prot_api_handler.h"

#include <QJsonObject>
#include <optional>

#include "client_scope.h"
#include "command_params.h"
#include "engine_access.h"
#include "exceptions.h"
#include "promise_pool.h"
#include "prot_state_json.h"
#include "vantri_dev.h"
#include "vantri_man.h"

namespace {

// The device's snapshot as JSON, or nothing when the engine does not hold it. Engine thread.
std::optional<QJsonObject> snapshotOnEngine(VantriMan& engine, quint32 modem_id)
{
    const std::shared_ptr<VantriDev> device = engine.findDevice(modem_id);
    if (!device)
        return std::nullopt;
    vantri_prot_state state;
    device->protocol().get_state(state);
    return protStateJson(state);
}

} // namespace

ProtApiHandler::ProtApiHandler(std::shared_ptr<pooled_connection> lease_, std::shared_ptr<VantriMan> engine_,
                               std::shared_ptr<rabbit_device_publisher>, Shard shard_, int wait_ms_)
    : lease(std::move(lease_)), engine(std::move(engine_)), shard(shard_), wait_ms(wait_ms_)
{
}

std::shared_ptr<ProtApiHandler> ProtApiHandler::create(const command_services& s)
{
    return std::make_shared<ProtApiHandler>(command_services::new_lease(), s.engine, s.device_publisher, s.shard);
}

tarvex::Promise<QJsonDocument> ProtApiHandler::exec(const model::command& cmd)
{
    const QJsonObject data = cmd.data.object();
    const qint32 dev_id = params::int_or(data, QStringLiteral("dev_id"), 0);
    const bool own = shard.owns(dev_id);
    // The mailbox is the engine's child: while a task can run, the engine is there.
    VantriMan* e = engine.get();
    engine_access::Mailbox* mailbox = &engine->engineMailbox();

    // Storage is never asked on the API's thread, which may be the engine's.
    return tarvex::run_on_pool([held = lease, data] {
               if (!has_admin(client_scope(*held, data)))
                   throw not_authorized();
           })
        .then([own, e, mailbox, dev_id, keep = engine]() -> tarvex::Promise<QJsonDocument> {
            if (!own)
                return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument()); // another instance's device
            const quint32 modem_id = static_cast<quint32>(dev_id);
            return engine_access::call_async(*mailbox, [e, modem_id] { return snapshotOnEngine(*e, modem_id); })
                .then([](const std::optional<QJsonObject>& snapshot) -> tarvex::Promise<QJsonDocument> {
                    if (!snapshot)
                        return tarvex::Resolver<QJsonDocument>().promise(); // unknown device: no answer
                    return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument(*snapshot));
                });
        })
        .timeout(wait_ms);
}
