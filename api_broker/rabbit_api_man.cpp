#include "rabbit_api_man.h"

#include <QJsonDocument>
#include <exception>
#include <utility>

#include "client_error.h"
#include "client_feed.h"
#include "client_texts.h"
#include "clock.h"
#include "command_execution.h"
#include "guest_queues.h"
#include "json_top_level.h"
#include "log_quote.h"
#include "command_table.h"
#include "log_masking.h"
#include "logger.h"
#include "message_size_limit.h"
#include "rabbit_man_dl.h"
#include "rabbit_man_ul.h"
#include "request_intake.h"
#include "amqp_types.h"
#include "fair_pool.h"
#include "queued_call.h"
#include "reply_body.h"
#include "reply_lanes.h"
#include "command_fields.h"
#include "shard_rule.h"
#include "unwritten_replies.h"

namespace {

constexpr qint64 kLongDispatchMs = 20;

// Requests taken from the waiting room in one turn of the loop, before the loop's other work.
constexpr int kTakenPerTurn = 16;

const char* const kStopping = "The server is stopping: the request was not run; send it again";

// A sender that cannot be a routing key (too long for one, or cut short at a zero byte on
// the way) cannot be answered: the request is dropped with a line that quotes it.
bool answerable(const QString& sender)
{
    const QString fault = client_text::fault(client_text::kSender, sender);
    if (fault.isEmpty())
        return true;
    log_operator(_logger(), WARNING) << "rabbit_api_man: request dropped unanswered, its " << fault << ": "
                                     << log_quote::text(sender);
    return false;
}

// A request read around the faults of its text holds null where it could not be read (a text
// that is not UTF-8, a value nested too deeply): a sender read so is none a reply can go to.
bool senderRead(const QJsonObject& request, const QString& fault)
{
    const QJsonValue sender = request.value(QStringLiteral("sender"));
    if (sender.isUndefined() || sender.isString())
        return true;
    log_operator(_logger(), WARNING) << "rabbit_api_man: request dropped unanswered, its sender is no text once "
                                        "its faults are read around: "
                                     << fault;
    return false;
}

} // namespace

rabbit_api_man::rabbit_api_man(const ampq_api_settings& settings, command_services services_, bool quiet,
                               QObject* parent)
    : QObject(parent),
      room(std::make_shared<request_room>(tarvex::fair_pool::process(),
                                          [this] { tarvex::post_queued(this, [this] { takeWaiting(); }); })),
      intake(std::make_unique<request_intake>(
          settings, services_.shard, room,
          [this](request_room::request r) {
              r.refusal = room->closedWhy();
              if (r.refusal.isEmpty())
                  r.refusal = QStringLiteral("Too many commands waiting: the commands of all clients waiting are "
                                             "at their ceiling; send more once they are answered");
              tarvex::post_queued(this, [this, r] { answerRefusal(r); });
          },
          kMaxRequestBytes)),
      api_publisher(std::make_unique<rabbit_man_dl>(settings.login, settings.exchange, settings.vhost)),
      replies(std::make_unique<reply_lanes>(*api_publisher, settings.login, settings.vhost)),
      history_out(std::make_unique<rabbit_man_dl>(settings.login, settings.exchange, settings.vhost, nullptr, false,
                                                  QStringLiteral("history"))),
      guest_client(std::make_unique<tarvex::broker::AmqpClient>()),
      feed(std::make_unique<client_feed>(*api_publisher, *history_out, quiet, services_.shard.index,
                                         settings.secondary)),
      guests(std::make_unique<guest_queues>(*guest_client, settings.exchange, quiet,
                                              settings.guest_queues_per_key, settings.guest_queue_max_bytes)),
      exchange(settings.exchange),
      services(std::move(services_)),
      commands(&CommandTable::standard()),
      quiet(quiet),
      secondary(settings.secondary)
{
    services.connection = this;
    services.parent = this;

    // A request answered while the reply publisher is down would be acknowledged and its reply
    // dropped: the request is lost. It waits on the broker instead.
    // Straight to the consumer's thread, without a turn of this one's in between.
    connect(&api_publisher->client(), &tarvex::broker::AmqpClient::connected, &intake->consumer(),
            &rabbit_man_ul::resume_for_replies);
    connect(&api_publisher->client(), &tarvex::broker::AmqpClient::disconnected, &intake->consumer(),
            &rabbit_man_ul::hold_for_replies);
    if (api_publisher->isConnected())
        intake->resumeForReplies();
    connect(&api_publisher->client(), &tarvex::broker::AmqpClient::connected, this, [this] { takeWaiting(); });
    connect(guest_client.get(), &tarvex::broker::AmqpClient::connected, this, &rabbit_api_man::creator_connected,
            Qt::DirectConnection);
    connect(guest_client.get(), &tarvex::broker::AmqpClient::disconnected, this,
            &rabbit_api_man::creator_disconnected, Qt::DirectConnection);
    // TLS as on every broker connection of the server: verified unless the URL opts out.
    guest_client->connectToBroker(settings.login, settings.vhost, QStringLiteral("rabbit_api_man guest queues"),
                                  kGuestClientWriteTimeoutMs);
}

rabbit_api_man::~rabbit_api_man()
{
    intake.reset(); // nothing more comes in while the rest goes
}

rabbit_man_ul& rabbit_api_man::consumer()
{
    return intake->consumer();
}

void rabbit_api_man::takeWaiting()
{
    // A request the room holds is acknowledged already: run while its reply cannot leave, its
    // answer would be lost. It waits in the room until the publisher is back (taken again then).
    if (!api_publisher->isConnected())
        return;
    for (int n = 0; n < kTakenPerTurn; ++n) {
        std::optional<request_room::taken> t = room->next();
        if (!t)
            return;
        takeFromRoom(std::move(*t));
    }
    // More may wait: taken after what else the loop has queued meanwhile.
    tarvex::post_queued(this, [this] { takeWaiting(); });
}

void rabbit_api_man::takeFromRoom(request_room::taken t)
{
    if (!t.r.refusal.isEmpty())
        return answerRefusal(t.r);
    tarvex::broker::AmqpDelivery delivery;
    delivery.body = std::move(t.r.body);
    delivery.exchange = t.r.exchange;
    delivery.routingKey = t.r.routing_key;
    delivery.queue = intake->consumer().queueName();
    delivery_bytes = delivery.body.size();
    delivery_slot = std::move(t.slot);
    const rabbit_man_ul::json_message read = rabbit_man_ul::readJson(delivery, delivery.queue);
    delivery = tarvex::broker::AmqpDelivery(); // the body goes before the command runs
    switch (read.kind) {
    case rabbit_man_ul::json_message::object: listen(read.message); break;
    case rabbit_man_ul::json_message::faulty: listen_faulty(read.message, read.fault); break;
    case rabbit_man_ul::json_message::too_deep: listen_too_deep(read.message); break;
    case rabbit_man_ul::json_message::unread: break;
    }
    // Not dispatched (dropped, or answered at once): its client's place is free again.
    delivery_slot.reset();
}

void rabbit_api_man::answerRefusal(const request_room::request& r)
{
    if (!client_text::fault(client_text::kSender, r.sender).isEmpty() || r.client == request_intake::unreadClient()) {
        log_operator(_logger(), WARNING) << "rabbit_api_man: request refused unanswered, it names no sender a reply "
                                            "can go to: "
                                         << r.refusal;
        return;
    }
    send_reply(refusal_envelope(r.head, r.refusal, services.shard.count, services.shard.index), r.sender);
}

void rabbit_api_man::stopTakingRequests()
{
    intake->stop();
    // What waits in the room was acknowledged and cannot be seen through now: it is answered so,
    // to be sent again to another instance or the next start.
    for (const request_room::request& r : room->close(QString::fromLatin1(kStopping)))
        answerRefusal(r);
}

int rabbit_api_man::waitingInRoom() const
{
    return room->waiting();
}

void rabbit_api_man::listen(const QJsonObject& request)
{
    take(request, QString());
}

void rabbit_api_man::listen_too_deep(const QJsonObject& plainMembers)
{
    take(plainMembers, QStringLiteral("Request nested deeper than %1 levels").arg(codec_json::kMaxJsonDepth));
}

void rabbit_api_man::listen_faulty(const QJsonObject& request, const codec_json::text_fault& fault)
{
    // Named as the command's fields are, from its data.
    take(request, fault.from(QStringLiteral("data")).text());
}

void rabbit_api_man::take(const QJsonObject& request, const QString& unreadable)
{
    const QString msg_type = request.value(QStringLiteral("msg_type")).toString();
    const QString sender = sender_of(request);
    const QString cmd_id = request.value(QStringLiteral("cmd_id")).toString();
    const qint64 bytes = std::exchange(delivery_bytes, 0);
    if (!instance_takes_request(request, services.shard))
        return; // another instance's request: no reply, no log line
    if (!unreadable.isEmpty() && !senderRead(request, unreadable))
        return;
    if (!answerable(sender))
        return;

    log_operator(_logger(), DEBUG) << "rabbit_api_man: ready to process api request  " << log_quote::text(msg_type);
    const qint64 t0 = tarvex::Clock::nowMs();
    qint64 t1 = t0;
    // The reply leaves a bad cmd_id out: it may be as large as the request.
    const QString cmd_id_fault = client_text::fault(client_text::kCmdId, cmd_id);
    if (!cmd_id_fault.isEmpty())
        answerDispatchError(QJsonObject(), sender, cmd_id_fault);
    else if (!unreadable.isEmpty())
        refuseUnread(request, msg_type, sender, unreadable);
    else
        t1 = dispatch(broker_request{request, cmd_id, sender, msg_type, bytes, std::exchange(delivery_slot, nullptr)}, t0);
    logTiming(t0, t1, msg_type, request);
}

qint64 rabbit_api_man::dispatch(const broker_request& r, qint64 t0)
{
    qint64 built = t0;
    try {
        command_services own = services;
        const auto room = unwritten_replies::process().open(client_of(r));
        own.reply_room_left = room;
        std::unique_ptr<command_runner> runner = commands->build(r.msg_type, own);
        built = tarvex::Clock::nowMs();
        execute_command(r, *runner, *this,
                        execution_settings{services.shard.count, services.shard.index, command_timeout_ms}, room);
    } catch (...) {
        answerDispatchError(r.request, r.sender, client_error::text_of(std::current_exception()));
    }
    return built;
}

void rabbit_api_man::refuseUnread(const QJsonObject& request, const QString& msg_type, const QString& sender,
                                  const QString& fault)
{
    request_fields::log_refused(msg_type, fault);
    answerDispatchError(request, sender, fault);
}

void rabbit_api_man::setMaxRequestBytes(qint64 bytes)
{
    intake->setMaxRequestBytes(bytes);
}

void rabbit_api_man::answerDispatchError(const QJsonObject& request, const QString& sender, const QString& text)
{
    if (secondary)
        return;
    QJsonObject reply{{QStringLiteral("msg_type"), QStringLiteral("error")}, {QStringLiteral("data"), text}};
    // A client with several requests in flight tells by it which one failed.
    const QString cmd_id = QStringLiteral("cmd_id");
    if (request.contains(cmd_id))
        reply.insert(cmd_id, request.value(cmd_id).toString());
    send_reply(reply, sender);
}

void rabbit_api_man::logTiming(qint64 t0_ms, qint64 built_ms, const QString& msg_type,
                               const QJsonObject& request) const
{
    const qint64 whole = tarvex::Clock::nowMs() - t0_ms;
    const qint64 building = built_ms - t0_ms;
    log_operator(_logger(), DEBUG) << "rabbit_api_man: api request elapsed " << whole << "(" << building
                                   << ") ms, for " << log_quote::text(msg_type);
    // Written out only for a line that is written: a request may be tens of megabytes.
    if (whole > kLongDispatchMs && _logger().enabled(DEBUG))
        log_operator(_logger(), DEBUG) << QStringLiteral("Long request(%1ms) ").arg(whole)
                                       << log_quote::text(QJsonDocument(masked_for_log(request)).toJson(QJsonDocument::Compact));
}

bool rabbit_api_man::publishes_to(const QString& key) const
{
    return !quiet || key.contains(QLatin1String("test"));
}

void rabbit_api_man::send_result(const QJsonObject& doc, const QString& key)
{
    if (!publishes_to(key))
        return;
    api_publisher->publish_string(QJsonDocument(doc).toJson(QJsonDocument::Compact), key.toLocal8Bit());
}

void rabbit_api_man::send_reply(const QJsonObject& reply, const QString& key)
{
    if (!publishes_to(key))
        return;
    const qint64 max_bytes = tarvex::max_message_bytes();
    send_reply_bytes(logged_reply_bytes(reply_body_of(reply, max_bytes), key.toLocal8Bit(), max_bytes), key);
}

void rabbit_api_man::send_reply_bytes(const QByteArray& reply, const QString& key)
{
    if (!publishes_to(key))
        return;
    replies->publish(reply, key);
}

void rabbit_api_man::send_held_reply(const QByteArray& reply, const QString& key, std::shared_ptr<reply_room> room,
                                     const QByteArray& refusal)
{
    auto claim = std::dynamic_pointer_cast<unwritten_replies::claim>(room);
    if (!publishes_to(key)) {
        if (claim)
            claim->release();
        return;
    }
    replies->publish(reply, key, reply_lanes::held{std::move(claim), refusal});
}

void rabbit_api_man::ul_out(const ultr_model& message, const vantri_dev_model& dev)
{
    feed->uplink(message, dev);
}

void rabbit_api_man::dev_hb_out(const hb_model& heartbeat, const vantri_dev_model& dev)
{
    feed->heartbeat(heartbeat, dev);
}

void rabbit_api_man::dl_status_change(const dlapp_model& downlink, const vantri_dev_model& dev)
{
    feed->dl_status(downlink, dev);
}

void rabbit_api_man::ul_out_history(const ultr_model& message, const vantri_dev_model& dev,
                                    const QString& routing_key_prefix)
{
    feed->history(message, dev, routing_key_prefix);
}

tarvex::Promise<void> rabbit_api_man::createGuestQueue(const guest_queue_request& request)
{
    return guests->create(request);
}

void rabbit_api_man::creator_connected()
{
    log_operator(_logger(), DEBUG) << " Rabbit_api_man_creator: Connected";
}

void rabbit_api_man::creator_disconnected()
{
    log_operator(_logger(), DEBUG) << " Rabbit_api_man_creator: Disconnected";
}
