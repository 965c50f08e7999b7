#pragma once
// Checks and small steps that the two downlink commands ("dl", "send_dl") share.
#include <QJsonObject>
#include <QString>
#include <memory>
#include <optional>

#include "dlapp_model.h"
#include "downlink_entry.h"
#include "fair_pool.h"
#include "promise.h"
#include "vantri_dev_model.h"

class IDevRepository;
class EngineApi;
class pooled_connection;

namespace downlink {

// Logs `text` at level ERROR on the main log and throws it as std::runtime_error.
[[noreturn]] void refuse_logged(const QString& text);

// A new downlink id: a UUID as text without braces (36 characters).
QString new_id();

// The downlink id a request names under `key`: absent or null, a new one; otherwise the
// non-empty text the row's field holds it to (request_fields::downlink_id).
QString requested_id(const QJsonObject& data, const QString& key);

// The device whose key a "KEY" placeholder names must be reachable by the caller: storage
// must know it (else no_dev_in_db) and the scope must reach it (else not_authorized). Returns it
// as stored: its key fills the placeholder when the engine holds no key device ready.
vantri_dev_model require_key_device(IDevRepository& scoped_devices, quint32 key_device);
// The same for the scope of an "api_key" text (keys split at commas): unknown keys give
// no_api_key_in_db. Storage work: call it on a pool thread.
vantri_dev_model require_key_device(const pooled_connection& lease, const QString& api_keys, quint32 key_device);

// The station a downlink names (none: 0) as storage holds it, for the engine to take up when it
// holds none; no_bs_in_db when storage holds none either. Storage work: call it on a pool thread.
std::optional<bs_model> named_station(const pooled_connection& lease, quint32 station_id);

// The id of a new downlink, held on the engine for one request (EngineApi::claimDownlinkId)
// and given back when the last holder lets go, whichever way the request ended.
class id_claim {
public:
    id_claim(std::shared_ptr<EngineApi> engine, QString id, quint64 token);
    ~id_claim();
    id_claim(const id_claim&) = delete;
    id_claim& operator=(const id_claim&) = delete;

    const QString& id() const { return id_; }
    quint64 token() const { return token_; }

private:
    std::shared_ptr<EngineApi> engine_;
    QString id_;
    quint64 token_;
};

// The refusal of an id that a stored downlink, or one the engine holds, already has. A
// client never reuses an id, not even for a retry: it may ask "dl_message_status" instead.
[[noreturn]] void refuse_taken_id(const QString& id);

// Claims `id` on the engine, then makes sure storage holds no downlink with it (read on a
// pool thread with `lease`, under the caller's share `pool`); refused with refuse_taken_id
// either way. Two requests with one id: one of them gets the claim.
tarvex::Promise<std::shared_ptr<const id_claim>> claim_new_id(const std::shared_ptr<EngineApi>& engine,
                                                              std::shared_ptr<pooled_connection> lease,
                                                              const QString& id, const tarvex::pool_share& pool);

// Hands `request` to the engine's thread and returns at once; the claim of its id is given
// back on the engine right after (the engine keeps the id while a status of it is unstored).
// The promise settles once the engine has queued it, or is rejected with what kept it out:
// no_dev_in_db or no_bs_in_db naming what is not stored, no_room_now naming the full queue,
// request_refused naming the payload's fault; nothing of such a request stays.
tarvex::Promise<void> queue_on_engine(const std::shared_ptr<EngineApi>& engine, downlink_request request,
                                      std::shared_ptr<const id_claim> claim = nullptr);

} // namespace downlink
