#pragma once
// "send_dl": queues one application downlink for one radio device and answers
// {"tag_id": <id>}; the client-scoped twin of "dl". Access is the storage's: the scope of
// "api_key" must reach the device (and the device a "KEY" placeholder names). A modem of
// another instance is answered with an empty document and nothing else happens. The
// downlink id must be new: one that storage or the engine holds is refused.
//
// Threads: exec runs on the API's thread; the storage checks run on the pool, the id is
// claimed on the engine's thread, and the record is handed to the engine's thread without
// waiting for it (the reply does not say whether the engine took the downlink; its
// statuses do).
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>

#include "command.h"
#include "command_services.h"
#include "promise.h"

class SendDownlinkHandler : public std::enable_shared_from_this<SendDownlinkHandler> {
public:
    SendDownlinkHandler(std::shared_ptr<VantriMan> engine, std::shared_ptr<pooled_connection> lease,
                        std::shared_ptr<DBMan> storage, Shard shard);
    static std::shared_ptr<SendDownlinkHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    tarvex::Promise<QJsonDocument> exec(const model::command& cmd);

private:
    std::shared_ptr<VantriMan> engine;
    std::shared_ptr<pooled_connection> lease;
    std::shared_ptr<DBMan> storage; // held, not used
    Shard shard;
};
