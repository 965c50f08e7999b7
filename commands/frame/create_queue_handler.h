#pragma once
// "create_queue": a durable guest queue on the broker for an API client, bound to the
// connection's API exchange under the client's keys, so it collects the uplinks, heartbeats
// and downlink statuses published for them. Served over the broker only.
//   "api_key"    one key, or several joined by ","; each must be a stored client's key
//                and usable in a routing key (not empty, no ".", "*", "#" or "%")
//   "name"       queue name suffix ("." + name); "bind" the pattern after "<key>." ("#")
//   "max_length" (1000) modulo 10000, at least 0; "expires" seconds (86400) modulo
//                2592000, at least 1
// The queue is guest.<first key>[.<name>], bound once per key, or once as "*.<bind>" when
// a key is a stored administrator's. The row's fields hold the request to what a queue can be
// (request_fault): its name and every binding an AMQP short string, every key usable. The
// reply (an empty document) comes once the broker has confirmed the declaration and the
// bindings; a refusal is an error reply, among them the per-key bounds of the connection's
// guest queues (guest_queues.h).
//
// Threads: exec runs on the API's thread; the keys are looked up on the pool, and the queue
// is made on the connection's thread.
#include <QJsonDocument>
#include <memory>
#include <optional>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"
#include "promise.h"

class CreateQueueHandler {
public:
    CreateQueueHandler(ApiConnection* connection, std::shared_ptr<pooled_connection> lease);
    static std::shared_ptr<CreateQueueHandler> create(const command_services& s);

    // The fault of a request whose queue could not be made, or an empty text: the rule across
    // the row's fields ("api_key", "name", "bind", "max_length", "expires"). A request without
    // an "api_key" text is left to the access check.
    static QString request_fault(const QJsonObject& data);

    // "data" must be an object: refused before the key is looked at.
    std::optional<QJsonDocument> before_access(const model::command& cmd) const;
    // Runs once the runner found an "api_key" text.
    tarvex::Promise<QJsonDocument> exec(const model::command& cmd, const command_access& access);

private:
    ApiConnection* connection;         // null over HTTP
    std::shared_ptr<pooled_connection> lease;
};
