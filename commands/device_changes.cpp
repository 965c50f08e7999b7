#include "device_changes.h"

#include <QMetaObject>

#include "engine_access.h"
#include "rabbit_device_publisher.h"
#include "vantri_man.h"

namespace device_changes {

// The tasks hold the engine by plain pointer: the mailbox is the engine's child, so a task
// runs only while the engine exists, and holding no ownership keeps the engine's end where
// its owner puts it.
void postUpdate(VantriMan& engine, const vantri_dev_model& device)
{
    VantriMan* e = &engine;
    engine.engineMailbox().post([e, device] { e->update_device_external(device); });
}

void postDeletion(VantriMan& engine, const dev_list_t& ids)
{
    VantriMan* e = &engine;
    engine.engineMailbox().post([e, ids] { e->delete_devices(ids); });
}

void postPublication(rabbit_device_publisher& publisher, const vantri_dev_model& device)
{
    QMetaObject::invokeMethod(&publisher, "publish", Qt::QueuedConnection, Q_ARG(vantri_dev_model, device));
}

} // namespace device_changes
