#pragma once
// The device commands' hand-over of changes: posted to the engine's thread through the door
// (and to the device publisher's thread by a queued call), never run on the
// caller's thread, and never waited for.
#include <memory>

#include "signal_payloads.h"
#include "vantri_dev_model.h"

class EngineApi;
class rabbit_device_publisher;

namespace device_changes {

// The engine replaces its device's parameters (keeping its keys and live state) and saves it.
void postUpdate(EngineApi& engine, const vantri_dev_model& device);
// The engine drops the devices it holds and has storage delete every listed id.
void postDeletion(EngineApi& engine, const dev_list_t& ids);
// The publisher announces the device's parameters to outside consumers.
void postPublication(rabbit_device_publisher& publisher, const vantri_dev_model& device);

} // namespace device_changes
