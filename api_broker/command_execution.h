#pragma once
// The running of one broker command once its handler is built, the same for every command:
// exchange check, the model::command, exec (on the pool, or at once for a promise handler),
// the time-out, and exactly one reply or error envelope to the request's sender.
//
// Reply envelope (compact JSON, keys in ascending order):
//   {"cmd_id": <the request's text, as sent>, "data": <result, or the error's text>,
//    "instance_id": n, "instances_num": n, "msg_type": "response" | "error"}
// Result, error and time-out may race: the first wins, later ones are dropped (a result
// after its time-out with a log line). An error of any type gets an envelope, its text never
// empty (client_error::text_of). A reply too large for the broker is answered "Reply too large"
// in its place (reply_body.h).
#include <QJsonObject>
#include <QString>

#include <memory>

#include "command.h"
#include "request_room.h"
#include "unwritten_replies.h"

class command_runner;
class ApiConnection;

struct broker_request {
    QJsonObject request;  // as delivered, with "exchangeName" and "routingKey"
    QString cmd_id_text;  // "cmd_id" when it is a string, else empty
    QString sender;       // the reply's routing key
    QString msg_type;
    qint64 bytes = 0;     // the delivery's body, what its waiting costs
    // Its place among its client's requests handed over from the waiting room (request_room.h),
    // given back once it is answered; none when it came another way.
    std::shared_ptr<request_room::handed> slot = nullptr;
};

// Where a request's reply goes: its "sender", "dravik.cmd.result" when it has none (a value
// that is no text: the empty key).
QString sender_of(const QJsonObject& request);

// The error a request is refused with before it runs, in the envelope of its command's replies:
// {"cmd_id", "data": text, "instance_id", "instances_num", "msg_type": "error"}, the cmd_id left
// out when it is none a reply may echo.
QJsonObject refusal_envelope(const QJsonObject& request, const QString& text, int instances_num, int instance_id);

struct execution_settings {
    int instances_num = 1;
    int instance_id = 0;
    int timeout_ms = 600000;
};

// The command as the handler sees it: "data" as a document (an object or an array; any
// other value gives an empty document), or the whole request when it has no "data".
// cmd_id is the text read as a UUID (null when it is not one).
model::command command_for(const broker_request& r);

// Who `r` is on the shared resources (client_identity.h): the key whose rights it runs with, else its sender.
QString client_of(const broker_request& r);
// The same, asking storage when none of its keys is known yet (client_identity::ofAskingStorage).
QString client_of_asking_storage(const broker_request& r);

// Runs `runner` for `r`. Throws std::runtime_error "Access denied from current exchange"
// when the handler's filter refuses the request's exchange, and lets through what a promise
// handler's exec throws before it returns its promise; in both cases nothing is sent here.
// The work is charged to the request's client on the fair command pool (fair_clients.h);
// work still waiting there when the time-out passes is dropped unrun (the time-out has been
// answered), and work the pool has no room for is answered at once with its refusal.
// Returns once the work has started; the reply goes out later through `connection`, on
// this thread (never before this call has returned).
// `room`, when given: the reply's room among the replies not written yet (unwritten_replies.h),
// which the handler was built with; a reply that finds none is answered with its refusal, and a
// reply sent holds it on until it is written.
void execute_command(const broker_request& r, command_runner& runner, ApiConnection& connection,
                     const execution_settings& settings,
                     std::shared_ptr<unwritten_replies::claim> room = nullptr);
