#include "station_changes.h"

#include <QMetaObject>

#include "engine_access.h"
#include "rabbit_device_publisher.h"
#include "vantri_man.h"

namespace station_changes {

// As for devices: the mailbox is the engine's child, so a task runs only while the engine
// exists, and the plain pointer leaves the engine's end to its owner.
void postUpdate(VantriMan& engine, const bs_model& station)
{
    VantriMan* e = &engine;
    engine.engineMailbox().post([e, station] { e->update_bs_external(station); });
}

void postDeletion(VantriMan& engine, const dev_list_t& ids)
{
    VantriMan* e = &engine;
    engine.engineMailbox().post([e, ids] { e->delete_stations(ids); });
}

void postPublication(rabbit_device_publisher& publisher, const bs_model& station)
{
    QMetaObject::invokeMethod(&publisher, "publish", Qt::QueuedConnection, Q_ARG(bs_model, station));
}

} // namespace station_changes
