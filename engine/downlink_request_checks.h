#pragma once
// The engine's part of a client's "dl" request, behind the door: the device checks and the
// key access by the engine's lists, and the key of a device for a request forwarded to its
// instance. Each refusal carries the command's text, logged (with the keys masked) where the
// command logs it: a device this instance does not hold is device_not_held (its command reads
// storage, and logs the refusal when storage holds none either), one a command deleted since the
// command read it not_stored, a key without access to it not_authorized, the rest
// std::runtime_error. Engine thread only.
#include <QByteArray>

#include "dlapp_model.h"
#include "engine_api.h"

class VantriMan;

// The device's checks and its protocol byte; the record as it will be queued, posted now.
dlapp_model checkedDownlink(VantriMan& engine, dlapp_model record, const downlink_check& c);
