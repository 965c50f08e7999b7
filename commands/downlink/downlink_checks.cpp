#include "downlink_checks.h"

#include <QUuid>
#include <stdexcept>

#include "client_scope.h"
#include "engine_api.h"
#include "exceptions.h"
#include "ibs_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "idlapp_repository.h"
#include "item_refusal.h"
#include "logger.h"
#include "pooled_connection.h"
#include "promise_pool.h"
#include "request_refused.h"

namespace downlink {

void refuse_logged(const QString& text)
{
    log_operator(_logger(), ERROR) << text;
    throw std::runtime_error(text.toStdString());
}

QString new_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString requested_id(const QJsonObject& data, const QString& key)
{
    const QJsonValue value = data.value(key);
    if (value.isUndefined() || value.isNull())
        return new_id();
    return value.toString(); // a non-empty text: the row's field (request_fields::downlink_id)
}

vantri_dev_model require_key_device(IDevRepository& scoped_devices, quint32 key_device)
{
    vantri_dev_model stored = scoped_devices.GetDevice(static_cast<int>(key_device)); // no_dev_in_db when none
    if (!scoped_devices.IsDeviceAccesable(static_cast<int>(key_device)))
        refuse_item(item::device(key_device));
    return stored;
}

vantri_dev_model require_key_device(const pooled_connection& lease, const QString& api_keys, quint32 key_device)
{
    const QList<client_model> scope = client_scope(lease, QJsonObject{{QStringLiteral("api_key"), api_keys}});
    return require_key_device(*lease.database()->CreateDevRepository(scope), key_device);
}

std::optional<bs_model> named_station(const pooled_connection& lease, quint32 station_id)
{
    if (station_id == 0)
        return std::nullopt;
    // Whether a station is stored is asked of every row: the station carries the downlink, the
    // caller's scope does not choose it.
    return lease.database()->CreateBSRepository({})->GetStation(static_cast<int>(station_id)); // no_bs_in_db
}

id_claim::id_claim(std::shared_ptr<EngineApi> engine, QString id, quint64 token)
    : engine_(std::move(engine)), id_(std::move(id)), token_(token)
{
}

id_claim::~id_claim()
{
    // A claim given back already (the request reached the engine) is not touched again.
    engine_->releaseDownlinkId(id_, token_);
}

void refuse_taken_id(const QString& id)
{
    throw already_exists(QStringLiteral("DL_APP message id already exists: ") + id);
}

namespace {

// Whether storage holds a downlink with this id (any device, any client).
bool stored_id(const pooled_connection& lease, const QString& id)
{
    return FindMessage(*lease.database()->CreateDlappRepository({}), id).has_value();
}

} // namespace

tarvex::Promise<std::shared_ptr<const id_claim>> claim_new_id(const std::shared_ptr<EngineApi>& engine,
                                                              std::shared_ptr<pooled_connection> lease,
                                                              const QString& id, const tarvex::pool_share& pool)
{
    // The claim comes first: storage is read after it, so a downlink stored by now, or one
    // the engine still holds, is found either way.
    return engine->claimDownlinkId(id)
        .then([engine, lease = std::move(lease), id, pool](quint64 token) {
            if (token == 0)
                refuse_taken_id(id);
            auto claim = std::make_shared<const id_claim>(engine, id, token);
            return tarvex::run_on_pool(
                [lease, claim] {
                    if (stored_id(*lease, claim->id()))
                        refuse_taken_id(claim->id());
                    return claim;
                },
                pool);
        });
}

namespace {

// What kept a downlink out of the engine, as its command answers it.
void answer(const downlink_verdict& v)
{
    using outcome = downlink_verdict::outcome;
    switch (v.result) {
    case outcome::queued: return;
    case outcome::no_device: throw no_dev_in_db(static_cast<int>(v.id));
    case outcome::no_station: throw no_bs_in_db(static_cast<int>(v.id));
    case outcome::queue_full:
        throw no_room_now(QStringLiteral("No room now: the downlink queue of modem %1 is full; ask again once one of "
                                         "its downlinks has left it")
                              .arg(v.id));
    case outcome::refused: throw request_refused(QStringLiteral("\"payload\" refused: %1").arg(v.reason));
    }
}

} // namespace

tarvex::Promise<void> queue_on_engine(const std::shared_ptr<EngineApi>& engine, downlink_request request,
                                      std::shared_ptr<const id_claim> claim)
{
    if (claim) {
        request.claimed_id = claim->id();
        request.token = claim->token();
    }
    // The claim is held until the engine has taken the request, so that its own give-back
    // never comes before the request.
    return engine->queueDownlink(std::move(request)).then([claim](const downlink_verdict& v) { answer(v); });
}

} // namespace downlink
