#include "send_downlink_handler.h"

#include "clock.h"
#include "command_params.h"
#include "downlink_checks.h"
#include "downlink_payload.h"
#include "engine_api.h"
#include "exceptions.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "pooled_connection.h"
#include "promise_pool.h"

namespace {

// "tag_id" when the request has it, else "status_id".
QString downlink_id(const QJsonObject& data)
{
    const QString tag = QStringLiteral("tag_id");
    return downlink::requested_id(data, params::present(data, tag) ? tag : QStringLiteral("status_id"));
}

// The request and its refusals, in the command's order, after the runner found the device
// within the scope; with what it names as storage holds it, for the engine to take up what it
// does not hold. Storage work: pool thread.
downlink_request checked(const pooled_connection& lease, const EngineApi& engine, const QList<client_model>& scope,
                         const QJsonObject& data)
{
    downlink_request out;
    out.read_at = engine.commitsConfirmed(); // before the records are read
    const quint32 modem_id = params::modem_id(data);
    const auto devices = lease.database()->CreateDevRepository(scope);
    out.device = devices->GetDevice(static_cast<int>(modem_id)); // no_dev_in_db when storage has none

    dlapp_model& r = out.record;
    r.tag_id = downlink_id(data);
    r.modem_id = modem_id;
    const downlink_payload payload(data.value(QStringLiteral("payload")).toString());
    r.payload = payload.bytes();
    r.placeholder = payload.placeholder();
    if (payload.names_key()) {
        out.key_device = downlink::require_key_device(*devices, payload.key_device());
        out.key_authorised = true;
    }
    r.station_id = params::uint32_or(data, QStringLiteral("station_id"), 0);
    const int phy = params::int_or(data, QStringLiteral("dl_phy"), dlapp_model::no_phy);
    const bool ack = params::int_or(data, QStringLiteral("f_ack"), 1) != 0;
    const bool system = params::int_or(data, QStringLiteral("f_system"), 0) != 0;
    r.flags = static_cast<quint8>((system ? 0x80 : 0) | (ack ? 0x40 : 0) | (phy & 0x3f));
    r.dl_phy = phy;
    r.frequency = params::int_or(data, QStringLiteral("frequency"), 0);
    r.priority = params::int_if_present(data, QStringLiteral("priority"), 2);
    r.status = dlapp_model::dl_queued;
    r.posted_time = tarvex::Clock::nowUtc();
    if (r.payload.isEmpty())
        throw MessageException("Payload must be not empty");
    if (modem_id == 0)
        throw MessageException("Modem ID must not be null");
    out.station = downlink::named_station(lease, r.station_id);
    return out;
}

} // namespace

SendDownlinkHandler::SendDownlinkHandler(std::shared_ptr<EngineApi> engine, std::shared_ptr<pooled_connection> lease)
    : engine(std::move(engine)), lease(std::move(lease))
{
}

std::shared_ptr<SendDownlinkHandler> SendDownlinkHandler::create(const command_services& s)
{
    return std::make_shared<SendDownlinkHandler>(s.door, command_services::new_lease());
}

tarvex::Promise<QJsonDocument> SendDownlinkHandler::exec(const model::command& cmd, const command_access& access)
{
    const QJsonObject data = cmd.data.object(); // not an object: every key is absent
    using claim_ptr = std::shared_ptr<const downlink::id_claim>;
    return tarvex::run_on_pool(
               [held = lease, engine = engine, scope = access.scope, data] { return checked(*held, *engine, scope, data); },
               access.pool)
        .then([engine = engine, held = lease, pool = access.pool](const downlink_request& c) {
            return downlink::claim_new_id(engine, held, c.record.tag_id, pool).then([engine, c](const claim_ptr& claim) {
                // Answered once the engine has queued it: an id is never answered for a downlink
                // the engine drops.
                return downlink::queue_on_engine(engine, c, claim).then([id = c.record.tag_id] {
                    return QJsonDocument(QJsonObject{{QStringLiteral("tag_id"), id}});
                });
            });
        });
}
