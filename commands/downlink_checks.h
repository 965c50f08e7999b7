#pragma once
// Checks and small steps that the two downlink commands ("dl", "send_dl") share.
#include <QJsonObject>
#include <QString>
#include <memory>

#include "dlapp_model.h"
#include "promise.h"

class IDevRepository;
class VantriMan;
class pooled_connection;

namespace downlink {

// Logs `text` at level ERROR on the main log and throws it as std::runtime_error.
[[noreturn]] void refuse_logged(const QString& text);

// A new downlink id: a UUID as text without braces (36 characters).
QString new_id();

// The device whose key a "KEY" placeholder names must be reachable by the caller: storage
// must know it (else no_dev_in_db) and the scope must reach it (else not_authorized).
void require_key_device(IDevRepository& scoped_devices, quint32 key_device);
// The same for the scope of an "api_key" text (keys split at commas): unknown keys give
// no_api_key_in_db. Storage work: call it on a pool thread.
void require_key_device(const pooled_connection& lease, const QString& api_keys, quint32 key_device);

// Hands `record` to the engine's thread and returns at once; `key_authorised` when the
// caller's access to a "KEY" placeholder's device was checked. The promise settles once the
// engine has taken it.
tarvex::Promise<void> queue_on_engine(const std::shared_ptr<VantriMan>& engine, const dlapp_model& record,
                                      bool key_authorised);

} // namespace downlink
