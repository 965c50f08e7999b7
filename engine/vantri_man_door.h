#pragma once
// The door (engine_api.h) over the running engine: each operation is VantriMan's answer or a
// request to its mailbox (engine_access.h: runs once or not at all, the caller never waits
// forever). Built once by the composition root (and by tests that run a real engine); it
// holds the engine while anybody holds the door.
#include <memory>

#include "engine_api.h"

class VantriMan;

std::shared_ptr<EngineApi> makeEngineApi(std::shared_ptr<VantriMan> engine);
