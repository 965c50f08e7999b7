#pragma once
// "prot": the inside of one device's radio-protocol engine for an administrator: both packet
// windows, the active packet, the counters and the packets still to send.
//
// Threads: exec runs on the API's thread, after the runner found an administrator on the
// pool, and never waits there. The snapshot and its JSON are made on the engine's thread
// inside one engine request, so no live packet is read from another thread and each request
// gets the device it asked for. A device the engine does not hold is answered at once: storage
// does not hold it either ("no dev in db N"), or its protocol has not run since the start (both
// 404). An engine that does not answer gives the time-out error once the wait has passed.
#include <QJsonDocument>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"
#include "promise.h"

class ProtApiHandler {
public:
    static constexpr int kSnapshotWaitMs = 20000;

    ProtApiHandler(std::shared_ptr<EngineApi> door, std::shared_ptr<pooled_connection> lease,
                   int wait_ms = kSnapshotWaitMs);
    static std::shared_ptr<ProtApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    tarvex::Promise<QJsonDocument> exec(const model::command& cmd, const command_access& access);

private:
    std::shared_ptr<EngineApi> door;
    std::shared_ptr<pooled_connection> lease;
    int wait_ms;
};
