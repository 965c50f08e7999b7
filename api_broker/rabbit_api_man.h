#pragma once
// One connection of the command API to the broker (main, secondary or private): it consumes
// JSON requests from its API queue, dispatches each to a new handler of the command table,
// publishes replies on its exchange, publishes replayed history through a publisher of its
// own, and keeps one more broker client for the clients' guest queues. It lives in the main
// thread; nothing in it is locked.
//
// Requests come off the API queue through the intake (request_intake.h), on a thread of its own,
// into this connection's waiting room (request_room.h), one line per client; this thread takes
// them in the clients' turns (takeWaiting), reads each whole and dispatches it, and answers a
// request the room refused in its turn.
//
// Dispatch of one request (listen): shard rule → a "sender" that can be a routing key →
// handler by the exact "msg_type" → the execution step (command_execution.h). A sender
// longer than 255 bytes or holding a control character cannot be answered: the request is
// dropped with one log line quoting it. Failures of the dispatch itself (no such command, an
// exchange refused, a check a promise handler makes before it starts, a request nested too
// deeply to be read) are answered {"data": <text>, "msg_type": "error"}, with the request's
// "cmd_id" as text when it carried one, except on the secondary connection, which answers
// them with nothing. A "cmd_id" longer than 255 bytes or holding a control character is such
// a failure, and its reply leaves the cmd_id out. Each dispatch logs how long it took and, in
// parentheses, how much of it building the handler took; a slow one also quotes at most
// 1 KiB of its request, secrets masked.
// A reply above the largest message the server publishes is answered "Reply too large" in
// its place, with its cmd_id when that fits, and logged; every other publish above it is
// refused by the publisher alone, and the channel stays up for everyone.
//
// Replies leave in two lanes (reply_lanes.h): small ones at once beside live traffic, large ones
// through a publisher of their own, the clients taking turns, so that one client's whole lists
// never hold another client's "stats". A command's reply holds room among the replies not
// written yet (unwritten_replies.h) from the moment its handler is built until it is written.
// Live traffic to the clients (client_feed.h): the engine's application uplinks, device
// heartbeats and downlink statuses, once per API key of the device. Replayed history goes out
// through a second publisher, so a long replay never queues ahead of replies and live traffic.
// Guest queues (guest_queues.h): one operation at a time on the broker client of their own.
// A request is taken only while its small replies can leave: the consumer holds what the broker
// hands over, unacknowledged, while the reply publisher is not connected (at start, or after it
// lost its connection), and from stopTakingRequests() on.
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <memory>

#include "amqp_client.h"
#include "api_connection.h"
#include "command_services.h"
#include "dlapp_model.h"
#include "hb_model.h"
#include "json_text_fault.h"
#include "request_room.h"
#include "settings_records.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

class CommandTable;
struct broker_request;
class client_feed;
class guest_queues;
class rabbit_man_ul;
class request_intake;
class rabbit_man_dl;
class reply_lanes;

class rabbit_api_man : public QObject, public ApiConnection {
    Q_OBJECT
public:
    static constexpr int kCommandTimeoutMs = 600000;
    static constexpr int kGuestClientWriteTimeoutMs = 5000;
    // The largest request read; a larger one is dropped unread with a log line. The HTTP
    // API's default body limit, so that a request one API takes the other takes too.
    static constexpr qint64 kMaxRequestBytes = http_server_settings{}.max_body_bytes;

    // `services`: what the commands are built from (engine, storage, device publisher, shard);
    // the connection fills in itself as their connection.
    rabbit_api_man(const ampq_api_settings& settings, command_services services, bool quiet,
                   QObject* parent = nullptr);
    ~rabbit_api_man() override;

    // Called for every request the consumer delivers (main thread).
    void listen(const QJsonObject& request);
    // The server stops: requests the broker hands over from now on stay unacknowledged there, for
    // another instance or the next start; those its waiting room took and holds are answered "The
    // server is stopping: the request was not run; send it again". Main thread.
    void stopTakingRequests();
    // Requests taken off the broker and waiting in the room for their turn (any thread).
    int waitingInRoom() const;
    // A request too deeply nested to be read (rabbit_man_ul::msg_too_deep): answered from its
    // plain top-level members with an error, after the same checks as any request.
    void listen_too_deep(const QJsonObject& plainMembers);
    // A request whose text repeats a key, holds a number no double holds or a text or key that
    // is not UTF-8 (rabbit_man_ul::msg_faulty): refused with an error naming the field, after
    // the same checks as any request. One whose "sender" is given but reads as no text (it was
    // not UTF-8) cannot be answered: dropped with a Warning, as one too deep whose sender is
    // nested.
    void listen_faulty(const QJsonObject& request, const codec_json::text_fault& fault);

    // ApiConnection
    bool isSecondary() const override { return secondary; }
    bool isPrivate() const override { return private_connection; }
    // Set once by whoever builds the private connection, before it takes requests.
    void markPrivate() { private_connection = true; }
    QObject* asQObject() override { return this; }
    QString exchangeName() const override { return exchange; }
    tarvex::Promise<void> createGuestQueue(const guest_queue_request& request) override;
    rabbit_man_dl* history_publisher() override { return history_out.get(); }

    // The configured caller integration, for replays sent there ("caller": true); none by
    // default.
    void setCallerIntegration(caller* integration) { services.caller_integration = integration; }

    // For tests: the table to dispatch from (the standard one by default), the limit of one
    // command's run and the largest request read.
    void setCommandTable(const CommandTable* table) { commands = table; }
    void setCommandTimeoutMs(int ms) { command_timeout_ms = ms; }
    void setMaxRequestBytes(qint64 bytes);

    // The API queue's consumer, which lives on the intake's thread.
    rabbit_man_ul& consumer();
    request_room& waitingRoom() { return *room; }
    rabbit_man_dl& publisher() { return *api_publisher; }
    reply_lanes& replyLanes() { return *replies; }
    tarvex::broker::AmqpClient& guestQueueClient() { return *guest_client; }
    guest_queues& guestQueues() { return *guests; }

public slots:
    void ul_out(const ultr_model& message, const vantri_dev_model& dev);
    void dev_hb_out(const hb_model& heartbeat, const vantri_dev_model& dev);
    void dl_status_change(const dlapp_model& downlink, const vantri_dev_model& dev);
    void send_result(const QJsonObject& doc, const QString& key) override;
    void send_reply(const QJsonObject& reply, const QString& key) override;
    void send_reply_bytes(const QByteArray& reply, const QString& key) override;
    void send_held_reply(const QByteArray& reply, const QString& key, std::shared_ptr<reply_room> room,
                         const QByteArray& refusal) override;
    void ul_out_history(const ultr_model& message, const vantri_dev_model& dev,
                        const QString& routing_key_prefix) override;

private slots:
    void creator_connected();
    void creator_disconnected();

private:
    // Takes the requests waiting in the room in the clients' turns, a few each turn of the loop.
    void takeWaiting();
    // One request taken: read whole, then its road (take); or its refusal answered.
    void takeFromRoom(request_room::taken t);
    void answerRefusal(const request_room::request& r);
    // The road of one request: shard rule, a sender that can be answered, a cmd_id that can
    // be echoed, then the command; `unreadable`, when not empty, is the error that answers it.
    void take(const QJsonObject& request, const QString& unreadable);
    // Builds and starts the command; returns when its handler was built (`t0` when none was).
    qint64 dispatch(const broker_request& r, qint64 t0);
    void answerDispatchError(const QJsonObject& request, const QString& sender, const QString& text);
    // A request that could not be read whole: logged and answered as a refused field is.
    void refuseUnread(const QJsonObject& request, const QString& msg_type, const QString& sender,
                      const QString& fault);
    // Quiet mode publishes only to routing keys that contain "test".
    bool publishes_to(const QString& key) const;
    // `t0_ms`: the dispatch began; `built_ms`: its handler was built (t0_ms when none was).
    void logTiming(qint64 t0_ms, qint64 built_ms, const QString& msg_type, const QJsonObject& request) const;

    std::shared_ptr<request_room> room;
    std::unique_ptr<request_intake> intake; // after the room, which it puts requests in
    std::unique_ptr<rabbit_man_dl> api_publisher;
    std::unique_ptr<reply_lanes> replies; // after api_publisher, which it publishes small replies through
    std::unique_ptr<rabbit_man_dl> history_out;
    std::unique_ptr<tarvex::broker::AmqpClient> guest_client;
    std::unique_ptr<client_feed> feed;
    std::unique_ptr<guest_queues> guests;
    QString exchange;
    command_services services;
    const CommandTable* commands;
    bool quiet;
    bool secondary;
    bool private_connection = false;
    int command_timeout_ms = kCommandTimeoutMs;
    // The body of the request being read, counted against the command pool's room for waiting
    // commands, and its place among its client's requests handed over from the room.
    qint64 delivery_bytes = 0;
    std::shared_ptr<request_room::handed> delivery_slot;
};
