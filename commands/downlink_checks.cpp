/*
 * Refuses a downlink by throwing, makes ids, and passes records to the engine's thread. The
 * key-device checks return nothing: coming back without an exception is the pass. queue_on_engine
 * repeats no check and takes key_authorised at its word, so a caller must run the check before
 * passing true.
 */
#include "downlink_checks.h"

#include <QUuid>
#include <stdexcept>

#include "client_scope.h"
#include "engine_access.h"
#include "exceptions.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "logger.h"
#include "pooled_connection.h"
#include "vantri_man.h"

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

void require_key_device(IDevRepository& scoped_devices, quint32 key_device)
{
    // Called only for its throw; running first, it makes an unknown device answer no_dev_in_db
    // rather than not_authorized.
    scoped_devices.GetDevice(static_cast<int>(key_device)); // no_dev_in_db when storage has none
    if (!scoped_devices.IsDeviceAccesable(static_cast<int>(key_device)))
        throw not_authorized();
}

void require_key_device(const pooled_connection& lease, const QString& api_keys, quint32 key_device)
{
    const QList<client_model> scope = client_scope(lease, QJsonObject{{QStringLiteral("api_key"), api_keys}});
    require_key_device(*lease.database()->CreateDevRepository(scope), key_device);
}

tarvex::Promise<void> queue_on_engine(const std::shared_ptr<VantriMan>& engine, const dlapp_model& record,
                                      bool key_authorised)
{
    // The mailbox is the engine's child: while the task can run, the engine is there.
    VantriMan* e = engine.get();
    // The task holds its own copy of the record, so the caller's may be gone when it runs.
    return engine_access::call_async(engine->engineMailbox(), [e, record, key_authorised] {
        if (key_authorised)
            e->queue_dlapp_authorised(record);
        else
            e->queue_dlapp(record);
    });
}

} // namespace downlink
