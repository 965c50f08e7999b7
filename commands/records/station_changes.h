#pragma once
// The station commands' hand-over of changes: posted to the engine's thread through the door
// (and to the device publisher's thread by a queued call), never run on the
// caller's thread, and never waited for.
#include "bs_model.h"
#include "signal_payloads.h"

class EngineApi;
class rabbit_device_publisher;

namespace station_changes {

// The engine takes the station's user-settable fields (creating its station object when it
// has none) and saves the station with its next status batch.
void postUpdate(EngineApi& engine, const bs_model& station);
// The engine drops the stations it holds and has storage delete every listed id.
void postDeletion(EngineApi& engine, const dev_list_t& ids);
// The publisher announces the station's parameters to outside consumers.
void postPublication(rabbit_device_publisher& publisher, const bs_model& station);

} // namespace station_changes
