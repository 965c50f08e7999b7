#pragma once
// "send_dl": queues one application downlink for one radio device and answers
// {"tag_id": <id>}; the client-scoped twin of "dl". Access is the storage's: the scope of
// "api_key" must reach the device (the runner's check) and the device a "KEY" placeholder
// names. A modem of another instance is refused naming the instance that serves it
// (instance_rule.h), before anything else. The downlink id must be new: one that storage or the engine holds is refused; one
// the client names must be a short text (downlink::requested_id).
//
// Threads: exec runs on the API's thread once the runner's check has run on the pool; the
// storage checks run on the pool, the id is claimed on the engine's thread, and the record
// is handed to the engine's thread without waiting for it (the reply does not say whether
// the engine took the downlink; its statuses do).
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>
#include <optional>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"
#include "promise.h"

class SendDownlinkHandler : public std::enable_shared_from_this<SendDownlinkHandler> {
public:
    SendDownlinkHandler(std::shared_ptr<EngineApi> engine, std::shared_ptr<pooled_connection> lease);
    static std::shared_ptr<SendDownlinkHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    tarvex::Promise<QJsonDocument> exec(const model::command& cmd, const command_access& access);

private:
    std::shared_ptr<EngineApi> engine;
    std::shared_ptr<pooled_connection> lease;
};
