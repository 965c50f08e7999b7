#pragma once
// "prot": the inside of one device's radio-protocol engine for an administrator: both packet
// windows, the active packet, the counters and the packets still to send.
//
// Threads: exec runs on the API's thread, after the runner found an administrator on the
// pool, and never waits there. The snapshot and its JSON are made on the engine's thread
// inside one engine request, so no live packet is read from another thread and each request
// gets the device it asked for. A device the engine does not hold gives no answer, and the reply is the
// time-out error once the wait has passed, as for an engine that does not answer.
#include <QJsonDocument>
#include <memory>

#include "command.h"
#include "command_services.h"
#include "promise.h"

class ProtApiHandler {
public:
    static constexpr int kSnapshotWaitMs = 20000;

    explicit ProtApiHandler(std::shared_ptr<EngineApi> door, int wait_ms = kSnapshotWaitMs);
    static std::shared_ptr<ProtApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    tarvex::Promise<QJsonDocument> exec(const model::command& cmd);

private:
    std::shared_ptr<EngineApi> door;
    int wait_ms;
};
