#pragma once
// One broker consumer with a connection of its own: on every connection it declares its
// queue, binds it one binding at a time, sets a prefetch of 200 and consumes with manual
// acknowledgement. Each message is signalled to the receivers and acknowledged after they
// have returned, whatever they did, also when one of them throws.
// With several server instances the queue name gets the suffix "_<instance>_from_<count>".
//
// stop()/start() (the engine's back-pressure) never cancel the consumer: cancelling the last
// consumer of an auto-delete queue makes the broker delete the queue with every message still
// in it. While stopped the consumer stays registered and the deliveries that still arrive (at
// most the prefetch, since none is acknowledged) are held, in order and unacknowledged;
// start() signals them in order and then resumes. The stopped state survives a reconnection;
// the held deliveries of the lost channel are dropped unacknowledged (the broker redelivers).
//
// acknowledgeWhenStored() turns off the acknowledgement after the receivers: every delivery
// then gets a sequence number, goes out with it and its redelivered flag (delivery_received,
// before data_received) and stays unacknowledged until acknowledge_up_to() names a sequence
// at or past it; the consumer then acknowledges all of them in one multiple-acknowledgement.
// The identity travels with the body, so the receivers may take it through queued
// connections: the consumer never needs to know when they are done with it.
// acknowledgements_due is signalled once acknowledgementsDueAt() deliveries wait, and again
// only after the next acknowledgement (by it, when that many wait already): storing then
// starts on what waits as soon as the previous commit is through, so each commit carries
// what arrived during the one before (a group commit, thousands of deliveries under load)
// and storage never idles while deliveries wait. Small, frequent acknowledgements also keep
// the broker fast: it hands a consumer that acknowledges 10,000 deliveries at once half as
// many a second as one that acknowledges every 500 (RabbitMQ 3.10, a consumer with nothing
// else to do: 16,500 against 32,700 a second).
// pause_for_storage()/resume_for_storage() hold deliveries like stop()/start(), as a reason
// of their own: the one does not lift the other; hold_for_replies()/resume_for_replies() are a
// third such reason (a command consumer whose replies cannot leave), without a log line.
#include "amqp_client.h"
#include "json_text_fault.h"
#include "settings_records.h"
#include "station_delivery.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <atomic>
#include <deque>

class rabbit_man_ul : public QObject {
    Q_OBJECT
public:
    // Consumes right after the declaration; binds nothing itself (the user binds on
    // `signal_queueDeclared`).
    rabbit_man_ul(QString url, QString queue, QString vhost, int instances, int instanceId, bool autoDelete);
    // The queue, durability and bindings of one settings group; consumes after the last binding.
    rabbit_man_ul(const ampq_api_settings& settings, int instances, int instanceId);
    ~rabbit_man_ul() override;

    // Before the first delivery: acknowledgements wait for acknowledge_up_to().
    void acknowledgeWhenStored();
    // Deliveries the broker may hand over before an acknowledgement (from the next start).
    void setPrefetch(int count);
    // The largest body read as JSON for msg_received; a larger one is dropped with a log line
    // before it is parsed (and acknowledged like any other). 0: no bound of its own.
    void setMaxJsonBytes(qint64 bytes) { maxJsonBytes_ = bytes; }
    int prefetch() const { return prefetch_; }
    // Waiting deliveries that signal acknowledgements_due: kAcknowledgementBatch, or half a
    // smaller window, so the stream never waits on a full window.
    int acknowledgementsDueAt() const;
    // Delivered and not yet acknowledged (acknowledgeWhenStored() only).
    int unacknowledgedCount() const { return int(unacked_.size()); }

    static QString queueNameFor(const QString& base, int instances, int instanceId);

    // A delivery's body read as msg_received, msg_faulty and msg_too_deep have it, for a reader
    // of its own (`unread`, with a log line naming `queue`, when it is no JSON object or too deep
    // to read even its top level). Any thread.
    struct json_message {
        enum { unread, object, faulty, too_deep } kind = unread;
        QJsonObject message;
        codec_json::text_fault fault;
    };
    static json_message readJson(const tarvex::broker::AmqpDelivery& delivery, const QString& queue);
    const QString& queueName() const { return queueName_; }
    // A consumer is registered on the current connection (also while stopped).
    bool isConsuming() const { return state_ == State::Consuming; }
    // stop() was the last of stop()/start(): nothing is signalled.
    bool isStopped() const { return stopped_; }
    bool isPausedForStorage() const { return storagePaused_; }
    // Deliveries waiting for start().
    int heldCount() const { return int(held_.size()); }
    tarvex::broker::AmqpClient& client() { return client_; }

    static constexpr quint16 kPrefetch = 200;
    // Below it, the storage manager's own age limit paces the commits (light traffic never
    // makes a commit per message).
    static constexpr int kAcknowledgementBatch = 250;
    static constexpr int kWriteTimeoutMs = 5000;

signals:
    // Every delivery as it arrives, before data_received; nothing is read of it for this signal.
    void delivered(const tarvex::broker::AmqpDelivery& delivery);
    void data_received(const QByteArray& body);
    void msg_received(const QJsonObject& message);
    // A JSON object nested deeper than the JSON reader goes (codec_json::kMaxJsonDepth), so
    // never signalled by msg_received: its plain top-level members (codec_json::
    // plainTopLevelMembers), with the delivery's exchange and routing key as msg_received
    // has them, so that a receiver can answer it.
    void msg_too_deep(const QJsonObject& plainMembers);
    // A JSON object whose text holds a key twice in one object, a number no double holds, or a
    // text or key that is not UTF-8 (codec_json::parseRequest), so never signalled by
    // msg_received: read with the last value of each repeated key, such numbers and texts as
    // null, such a key's stray bytes as U+FFFD, with the first of those faults.
    void msg_faulty(const QJsonObject& message, const codec_json::text_fault& fault);
    void signal_queueDeclared();
    // acknowledgeWhenStored() only: one delivery's body with its identity, and half the
    // prefetch window waiting for its acknowledgement.
    void delivery_received(const QByteArray& body, StationDelivery delivery);
    void acknowledgements_due();

public slots:
    void stop();
    void start();
    void bind(const QString& exchangeName, const QString& key);
    // Acknowledges every delivery of the current channel up to `sequence`.
    void acknowledge_up_to(quint64 sequence);
    void pause_for_storage();
    void resume_for_storage();
    void hold_for_replies();
    void resume_for_replies();

private slots:
    void connected();
    void disconnected();
    void queueDeclared(const QString& queue);
    void queueBound(const QString& queue, const QString& exchange, const QString& routingKey);
    void consumeCancelled(const QString& queue);
    void messageReceived(const tarvex::broker::AmqpDelivery& delivery);

private:
    enum class State { Down, Declaring, Binding, Consuming };

    void declare();
    void bindNext();
    void beginConsume();
    // Signals the held deliveries in order until none is left or stop() is called.
    void deliverHeld();
    void deliver(const tarvex::broker::AmqpDelivery& delivery);
    void deliverWhenStored(const tarvex::broker::AmqpDelivery& delivery);
    // acknowledgements_due, once acknowledgementsDueAt() deliveries wait since the last
    // acknowledgement.
    void signalAcknowledgementsDueIfWaiting();
    void emitReceived(const tarvex::broker::AmqpDelivery& delivery);
    static json_message readTooDeep(const tarvex::broker::AmqpDelivery& delivery, const QString& queue);
    bool holding() const { return stopped_ || storagePaused_ || repliesHeld_; }

    struct Unacked {
        quint64 sequence;
        quint64 deliveryTag;
        quint64 generation;
    };

    tarvex::broker::AmqpClient client_;
    QString url_;
    QString queueName_;
    QString vhost_;
    bool autoDelete_;
    bool bindChain_ = false;
    QList<QPair<QString, QString>> binds_;
    QList<QPair<QString, QString>> pendingBinds_;
    std::atomic<State> state_{State::Down}; // read from other threads (isConsuming)
    bool stopped_ = false;
    bool delivering_ = false; // deliverHeld() is running (a receiver may re-enter)
    std::deque<tarvex::broker::AmqpDelivery> held_;
    int prefetch_ = kPrefetch;
    qint64 maxJsonBytes_ = 0;
    bool ackWhenStored_ = false;
    bool storagePaused_ = false;
    bool repliesHeld_ = false;
    bool acksDueSignalled_ = false;
    quint64 lastSequence_ = 0;
    std::deque<Unacked> unacked_; // sequence order
};
