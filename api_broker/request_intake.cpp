#include "request_intake.h"

#include <QJsonObject>
#include <utility>

#include "amqp_types.h"
#include "command_execution.h"
#include "json_top_level.h"
#include "logger.h"
#include "queued_call.h"
#include "rabbit_man_ul.h"

request_intake::request_intake(const ampq_api_settings& settings, Shard shard, std::shared_ptr<request_room> room,
                               std::function<void(request_room::request)> refuse_now, qint64 max_request_bytes)
    : shard_(shard), room_(std::move(room)), refuse_now_(std::move(refuse_now)), max_bytes_(max_request_bytes),
      consumer_(std::make_unique<rabbit_man_ul>(settings, shard.count, shard.index))
{
    thread_.setObjectName(QStringLiteral("api intake"));
    consumer_->hold_for_replies();
    // Directly on the consumer's thread, before its acknowledgement: no body is read whole here.
    QObject::connect(consumer_.get(), &rabbit_man_ul::delivered, consumer_.get(),
                     [this](const tarvex::broker::AmqpDelivery& d) { take(d); }, Qt::DirectConnection);
    consumer_->moveToThread(&thread_);
    thread_.start();
}

request_intake::~request_intake()
{
    // The consumer comes back to go where it was made, its connection's last steps with it.
    QThread* home = QThread::currentThread();
    rabbit_man_ul* consumer = consumer_.get();
    QThread* thread = &thread_;
    tarvex::post_queued(consumer, [consumer, home, thread] {
        consumer->moveToThread(home);
        thread->quit();
    });
    thread_.wait();
    consumer_.reset();
}

void request_intake::holdForReplies()
{
    tarvex::post_queued(consumer_.get(), [c = consumer_.get()] { c->hold_for_replies(); });
}

void request_intake::resumeForReplies()
{
    tarvex::post_queued(consumer_.get(), [c = consumer_.get()] { c->resume_for_replies(); });
}

void request_intake::stop()
{
    // Waited for: a request the consumer is taking now is in the room once this returns, and none
    // comes after it. The consumer's thread never waits for the caller's.
    // Qt's wait is a semaphore the thread checker does not see: the hand-overs say what it orders.
    char stopped = 0;
    QMetaObject::invokeMethod(consumer_.get(),
                              tarvex::queued_detail::handed_over_call([c = consumer_.get(), &stopped] {
                                  c->stop();
                                  tarvex::race::handed_over(&stopped);
                              }),
                              Qt::BlockingQueuedConnection);
    tarvex::race::taken_over(&stopped);
}

void request_intake::take(const tarvex::broker::AmqpDelivery& delivery)
{
    const qint64 max_bytes = max_bytes_.load();
    if (max_bytes > 0 && delivery.body.size() > max_bytes) {
        log_operator(_logger(), WARNING) << "Rabbit_man_ul: message of " << delivery.body.size() << " bytes on "
                                         << delivery.queue << " dropped unread, above the maximum of " << max_bytes
                                         << " bytes";
        return;
    }
    request_room::request r;
    r.body = delivery.body;
    r.exchange = delivery.exchange;
    r.routing_key = delivery.routingKey;
    const std::optional<QJsonObject> head = codec_json::requestHead(delivery.body);
    if (!head) {
        // Read whole by the connection, which answers it as before or drops it with its line.
        r.client = unreadClient();
    } else {
        // Whether another instance answers it is decided where it is read whole: the head holds
        // none of the devices the rule looks at.
        r.head = *head;
        r.sender = sender_of(*head);
        // Storage is asked here, on a thread of the intake's own, for keys not known yet: a request
        // is who it is before it waits anywhere.
        r.client = client_of_asking_storage(broker_request{*head, QString(), r.sender, QString(), delivery.body.size()});
    }
    if (!room_->put(r, 0))
        refuse_now_(std::move(r));
}
