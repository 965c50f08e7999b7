#pragma once
// "get_ul_history": starts a replay of the stored uplinks of the requesting key's devices
// (rabbit_api_db_requester) and answers {"request_id": "{uuid}"} as soon as the key has been
// found in storage; the replay runs afterwards. Served over the broker only.
//
// Refused with an error reply, nothing started:
//   "data" not an object; "api_key" absent, not a text or empty; a key storage does not
//   know; "routing_key_prefix" other than letters, digits, "_" and "-", or "ul" (a replay
//   never passes for live traffic); "caller": true on a server without a caller
//   integration.
// Read otherwise: "protocol", "hw_type", "ids", "stations", "types" (empty or absent: [3]),
// "from" (0), "to" (now), "limit" (1000; for a key that is not an administrator's
// clamped to 0..1000000, for an administrator's a negative limit means all).
// The messages go to the connection's history publishing, or with "caller": true to the
// caller integration.
#include <QJsonDocument>
#include <memory>
#include <optional>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"
#include "promise.h"

struct history_request;

class GetUlHistoryHandler {
public:
    static constexpr int kUserLimitMax = 1000000;

    GetUlHistoryHandler(std::shared_ptr<EngineApi> door, std::shared_ptr<DBMan> storage, caller* caller_integration,
                        ApiConnection* connection, std::shared_ptr<pooled_connection> lease);
    static std::shared_ptr<GetUlHistoryHandler> create(const command_services& s);

    // "data" must be an object: refused before the key is looked at.
    std::optional<QJsonDocument> before_access(const model::command& cmd) const;
    // Runs once the runner found an "api_key" text.
    tarvex::Promise<QJsonDocument> exec(const model::command& cmd, const command_access& access);

private:
    void startReplay(const history_request& request, bool to_caller, const QUuid& id);

    std::shared_ptr<EngineApi> door;
    std::shared_ptr<DBMan> storage;
    caller* caller_integration; // null when none is configured
    ApiConnection* connection;  // null over HTTP
    std::shared_ptr<pooled_connection> lease;
};
