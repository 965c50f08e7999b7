#pragma once
// What a command handler may ask of the broker connection that received its request. The
// broker's command-API manager implements it; over HTTP a handler gets none (a null
// pointer), so handlers that need it are served over the broker only. Handlers stay free
// of the broker classes this way, and a test can hand them a small fake.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <memory>
#include <stdexcept>

#include "guest_queue_request.h"
#include "promise.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

class QObject;
class rabbit_man_dl;
class reply_room;

class ApiConnection {
public:
    virtual ~ApiConnection() = default;

    // Publishes `doc` as compact JSON on the connection's exchange under `routing_key`
    // (nothing in quiet mode unless the key contains "test"). Called on the connection's
    // thread only.
    virtual void send_result(const QJsonObject& doc, const QString& routing_key) = 0;
    // Publishes the reply (or error) envelope that answers a request, as send_result does; a
    // reply too large for the broker is answered with an error in its place.
    virtual void send_reply(const QJsonObject& reply, const QString& routing_key) { send_result(reply, routing_key); }
    // Publishes a reply envelope already written (on the thread that made it) as it would
    // go out, as send_reply does. A connection that publishes only documents reads it back.
    virtual void send_reply_bytes(const QByteArray& reply, const QString& routing_key)
    {
        send_reply(QJsonDocument::fromJson(reply).object(), routing_key);
    }
    // The same for a reply that holds `room` among the replies not written yet, kept until it
    // is written; should its client have to give way while it waits, `refusal` (a short error
    // envelope already written) goes in its place.
    virtual void send_held_reply(const QByteArray& reply, const QString& routing_key,
                                 std::shared_ptr<reply_room> room, const QByteArray& refusal)
    {
        (void)room, (void)refusal;
        send_reply_bytes(reply, routing_key);
    }
    // The connection serves [SECONDARY_API_AMQP_SETTINGS].
    virtual bool isSecondary() const = 0;
    // The connection serves [PRIVATE_API_AMQP_SETTINGS]: reachable by the operator only.
    virtual bool isPrivate() const { return false; }
    // The connection as a QObject: receiver of signals, parent of helper objects.
    virtual QObject* asQObject() = 0;
    // The exchange the connection publishes on (its R_EXCHANGE).
    virtual QString exchangeName() const { return QString(); }
    // Declares and binds a client's guest queue. Called on the connection's thread; the
    // promise settles there once the broker has confirmed the declaration and every
    // binding, or is rejected with the refusal (a std::runtime_error with its text).
    virtual tarvex::Promise<void> createGuestQueue(const guest_queue_request&)
    {
        return tarvex::Promise<void>::rejected(std::runtime_error("Rabbit_api_man: Can't create queue"));
    }
    // Publishes one replayed message of `dev` once per API key of the device, with
    // `routing_key_part` in place of the live traffic's "ul". Called on the connection's
    // thread only; a connection without history publishing drops it.
    virtual void ul_out_history(const ultr_model& message, const vantri_dev_model& dev,
                                const QString& routing_key_part)
    {
        (void)message, (void)dev, (void)routing_key_part;
    }
    // The publisher that ul_out_history goes through, so a replay can pace itself by it; none
    // (no pacing) by default.
    virtual rabbit_man_dl* history_publisher() { return nullptr; }
};
