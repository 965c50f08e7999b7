#pragma once
// Values that travel between an AMQP connection's I/O thread and its owner: the commands the
// owner asks for and the events the connection reports. Plain copyable records.
#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>

namespace tarvex::broker {

// One message delivered to a consumer. `generation` names the channel it came on; its
// acknowledgement is only ever sent on that same channel.
struct AmqpDelivery {
    quint64 deliveryTag = 0;
    quint64 generation = 0;
    bool redelivered = false;
    QString queue;
    QString exchange;
    QString routingKey;
    QByteArray contentType;
    QByteArray body;
};

// How a queue is declared. Arguments: QString values go as text, bool as boolean, double as
// a float, int as a signed 32-bit integer and qint64/quint64 as a signed 64-bit integer
// (so "x-expires" beyond 2^31 ms fits).
struct QueueDeclaration {
    QString name;
    bool durable = false;
    bool autoDelete = false;
    bool exclusive = false;
    bool passive = false;
    QVariantMap arguments;
};

// A queue made ready on a channel of its own, opened for it and closed after: [delete] →
// declare → one binding per routing key. A step the broker refuses closes that channel only;
// the client's own channel, and whatever waits on it, stays up.
struct QueueSetup {
    enum Step { Deleting, Declaring, Binding };
    quint64 id = 0; // the owner's, echoed in the answer
    bool deleteFirst = false;
    QueueDeclaration declaration;
    QString exchange;
    QStringList routingKeys;
};

namespace detail {

struct Command {
    enum Kind { DeclareQueue, BindQueue, DeleteQueue, Qos, Consume, Cancel, Ack, Publish, SetUpQueueApart };
    Kind kind = Publish;
    quint64 generation = 0; // the channel the owner meant; stale ones are dropped
    QueueDeclaration declaration;
    std::shared_ptr<const QueueSetup> setup; // SetUpQueueApart only: publishes stay small
    QString queue;
    QString exchange;
    QByteArray routingKey;
    QByteArray body;
    QByteArray contentType;
    quint64 deliveryTag = 0;
    bool multiple = false; // Ack: every delivery up to and including deliveryTag
    quint16 prefetch = 0;
    bool ifUnused = false;
    bool ifEmpty = false;
};

struct Event {
    enum Kind {
        Connected,
        Disconnected,
        QueueDeclared,
        QueueBound,
        QueueDeleted,
        ConsumeStarted,
        ConsumeCancelled,
        Delivery,
        ServerError,
        // A command that could not go on the wire was refused alone (`queue`, `text`: why).
        Refused,
        // The publishes not yet written fell to the watched mark (AmqpClient::watchPublishBacklog).
        BacklogLow,
        // A queue setup (`setupId`, `queue`) is done.
        QueueSetUp,
        // A queue setup stopped at `setupStep`: refused by the broker with `code` and `text`, or
        // (code 0) not sent, `text` telling why.
        QueueSetupRefused
    };
    Kind kind = Connected;
    quint64 generation = 0;
    QString queue;
    QString exchange;
    QString routingKey;
    quint32 messageCount = 0;
    quint32 consumerCount = 0;
    int code = 0;
    QString text;
    AmqpDelivery delivery;
    quint64 setupId = 0;
    int setupStep = 0;
};

} // namespace detail
} // namespace tarvex::broker

Q_DECLARE_METATYPE(tarvex::broker::AmqpDelivery)
