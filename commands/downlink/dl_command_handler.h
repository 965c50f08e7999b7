#pragma once
// "dl": queues one application downlink for one radio device and answers {"db_id": <id>}.
// Only the instance that holds the modem queues it; any other refuses it naming that instance
// (instance_rule.h). The key a "KEY" placeholder names is read by the modem's own instance,
// from storage when another instance holds its device: no key travels between instances.
// A request carrying "key_forward" (the mark of a forward between instances, which no instance
// sends any more) is refused naming the field, nothing queued.
//
// Access (main and private connections): one key of the "api_key" text must be an
// administrator's (the engine's list) or one of the device's keys; a "KEY" placeholder also
// needs the caller's storage access to the key's device. The secondary connection checks no
// key, takes downlinks only from its own exchange, refuses devices in OFF mode, gives them
// ids beginning with "secondary", and logs each one. The downlink id must be new: one that
// storage or the engine holds is refused.
//
// The answer comes once the engine has queued the downlink: a device or station storage does not
// hold is refused, a full queue too (no_room_now), and so is a payload the engine cannot send;
// such a request leaves nothing behind. A device or station another program stored while the
// server runs is read from storage and taken up by the engine.
//
// Threads: exec runs on the API's thread and never waits there: the device checks and the
// queueing run on the engine's thread (through the door, engine_api.h), storage checks on the pool.
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"
#include "dlapp_model.h"
#include "engine_api.h"
#include "promise.h"

class ApiConnection;
class downlink_payload;

class DlCommandHandler {
public:
    DlCommandHandler(std::shared_ptr<EngineApi> engine, logger& log, ApiConnection* connection,
                     std::shared_ptr<pooled_connection> lease);
    static std::shared_ptr<DlCommandHandler> create(const command_services& s);
    // Its key check runs on the engine among the device checks, which come first for a
    // caller.
    static constexpr bool checks_access_itself = true;

    bool filter(const QString& exchange) const;
    tarvex::Promise<QJsonDocument> exec(const model::command& cmd, const command_access& access);

private:
    bool secondary() const;
    dlapp_model recordFrom(const QJsonObject& data, quint32 modem_id, const downlink_payload& payload) const;
    // The engine's device checks; a device the engine does not hold is read from storage and
    // the checks asked again with it (unknown to storage too: refused not_stored).
    tarvex::Promise<dlapp_model> checkedDevice(const dlapp_model& record, const downlink_check& check);
    tarvex::Promise<QJsonDocument> queue(const QJsonObject& data, dlapp_model record, const QString& api_keys,
                                         quint32 key_device);

    std::shared_ptr<EngineApi> engine;
    std::shared_ptr<pooled_connection> lease;
    logger& log;
    ApiConnection* connection; // the broker connection that received it; null over HTTP
    tarvex::pool_share pool;   // the caller's share of the command pool, from exec's access
};
