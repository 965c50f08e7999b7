/*
 * Forwards device updates and deletions to the engine's door and queues publications on the
 * publisher's own thread.
 */
#include "device_changes.h"

#include <QMetaObject>

#include "engine_api.h"
#include "rabbit_device_publisher.h"

namespace device_changes {

void postUpdate(EngineApi& engine, const vantri_dev_model& device)
{
    engine.updateDevice(device);
}

void postDeletion(EngineApi& engine, const dev_list_t& ids)
{
    engine.deleteDevices(ids);
}

void postPublication(rabbit_device_publisher& publisher, const vantri_dev_model& device)
{
    // The queued event carries a copy of the device, so the caller's object may go at once.
    // publish is found by name at run time, so renaming it would not fail the build.
    QMetaObject::invokeMethod(&publisher, "publish", Qt::QueuedConnection, Q_ARG(vantri_dev_model, device));
}

} // namespace device_changes
