#pragma once
// The shared objects a command handler may be built with, in place of a dependency
// injector: each API fills one of these and every handler's factory takes from it what its
// constructor needs. new_lease() gives each handler object its own storage lease.
#include <memory>

#include "logger.h"
#include "pooled_connection.h"
#include "shard.h"

class EngineApi;
class DBMan;
class rabbit_device_publisher;
class caller;
class ApiConnection;
class QObject;
class reply_room;
class shared_writes;

struct command_services {
    std::shared_ptr<EngineApi> door;   // the one way to the engine (engine_api.h)
    std::shared_ptr<DBMan> storage;
    std::shared_ptr<rabbit_device_publisher> device_publisher; // empty when none is configured
    Shard shard;                          // which devices this instance serves
    caller* caller_integration = nullptr; // the replay's caller, when the API provides one
    ApiConnection* connection = nullptr;  // the receiving broker connection; null over HTTP
    QObject* parent = nullptr;            // parent of a handler's helper objects
    // Who hears of a committed write of what every instance holds (shared_writes.h); null with
    // one instance.
    std::shared_ptr<shared_writes> other_instances;
    // One request's: the room the server has left for its reply (reply_room.h), which a list
    // takes as it is written; null when none is counted.
    std::shared_ptr<reply_room> reply_room_left;

    // A new lease of one pooled storage instance, for one handler object.
    static std::shared_ptr<pooled_connection> new_lease() { return std::make_shared<pooled_connection>(); }
    static logger& log() { return _logger(); }
};
