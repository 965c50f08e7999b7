#include "prot_api_handler.h"

#include <QJsonObject>
#include <optional>

#include "command_params.h"
#include "engine_access.h"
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

ProtApiHandler::ProtApiHandler(std::shared_ptr<VantriMan> engine_, Shard shard_, int wait_ms_)
    : engine(std::move(engine_)), shard(shard_), wait_ms(wait_ms_)
{
}

std::shared_ptr<ProtApiHandler> ProtApiHandler::create(const command_services& s)
{
    return std::make_shared<ProtApiHandler>(s.engine, s.shard);
}

tarvex::Promise<QJsonDocument> ProtApiHandler::exec(const model::command& cmd)
{
    const qint32 dev_id = params::int_or(cmd.data.object(), QStringLiteral("dev_id"), 0);
    if (!shard.owns(dev_id))
        return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument()); // another instance's device
    // The mailbox is the engine's child: while a task can run, the engine is there.
    VantriMan* e = engine.get();
    const quint32 modem_id = static_cast<quint32>(dev_id);
    return engine_access::call_async(engine->engineMailbox(), [e, modem_id] { return snapshotOnEngine(*e, modem_id); })
        .then([keep = engine](const std::optional<QJsonObject>& snapshot) -> tarvex::Promise<QJsonDocument> {
            if (!snapshot)
                return tarvex::Resolver<QJsonDocument>().promise(); // unknown device: no answer
            return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument(*snapshot));
        })
        .timeout(wait_ms);
}
