#pragma once
// "send_dl": queues one application downlink for one radio device and answers
// {"tag_id": <id>}; the client-scoped twin of "dl". Access is the storage's: the scope of
// "api_key" must reach the device (the runner's check) and the device a "KEY" placeholder
// names. A modem of another instance is refused naming the instance that serves it
// (instance_rule.h), before anything else. The downlink id must be new: one that storage or the engine holds is refused; one
// the client names must be a short text (downlink::requested_id).
//
// The answer comes once the engine has queued the downlink: a device or station storage does not
// hold is refused (no_dev_in_db, no_bs_in_db), a full queue too (no_room_now), and so is a payload
// the engine cannot send; such a request leaves nothing behind. A device or station another
// program stored while the server runs is taken up by the engine from what the command read.
//
// Threads: exec runs on the API's thread once the runner's check has run on the pool; the
// storage checks run on the pool, the id is claimed and the record queued on the engine's
// thread.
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
