/*
 * Hands station changes on: updates and deletions through the engine's interface, publications
 * through a queued Qt call.
 */
#include "station_changes.h"

#include <QMetaObject>

#include "engine_api.h"
#include "rabbit_device_publisher.h"

namespace station_changes {

void postUpdate(EngineApi& engine, const bs_model& station)
{
    engine.updateStation(station);
}

void postDeletion(EngineApi& engine, const dev_list_t& ids)
{
    engine.deleteStations(ids);
}

void postPublication(rabbit_device_publisher& publisher, const bs_model& station)
{
    // The slot is looked up by name at run time, and queuing copies the station into the event.
    QMetaObject::invokeMethod(&publisher, "publish", Qt::QueuedConnection, Q_ARG(bs_model, station));
}

} // namespace station_changes
