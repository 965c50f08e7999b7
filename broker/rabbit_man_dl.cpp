/*
 * Hands each message straight to the client and counts the ones the client refuses. The connection
 * is opened by open(), reached from the constructor or, for a deferred publisher, from start(). A
 * paced sender checks has_room(), calls watch_room() when there is none and goes on at
 * room_available(); the request is kept in watching_, so it outlives a lost connection.
 */
#include "rabbit_man_dl.h"

#include "logger.h"

using tarvex::broker::AmqpClient;

rabbit_man_dl::rabbit_man_dl(QString url, QString exchange, QString vhost, QObject* parent, bool deferred,
                             QString purpose)
    : QObject(parent),
      client_(new AmqpClient(this)),
      url_(std::move(url)),
      exchange_(std::move(exchange)),
      vhost_(std::move(vhost)),
      purpose_(std::move(purpose)),
      dropped_(QStringLiteral(" Rabbit_man_dl: Publish on disconnected: "))
{
    connect(client_, &AmqpClient::connected, this, &rabbit_man_dl::connected);
    connect(client_, &AmqpClient::disconnected, this, &rabbit_man_dl::disconnected);
    connect(client_, &AmqpClient::publishBacklogLow, this, &rabbit_man_dl::backlogLow);
    if (!deferred)
        open();
}

rabbit_man_dl::~rabbit_man_dl() = default;

void rabbit_man_dl::open()
{
    opened_ = true;
    const QString name = QStringLiteral("rabbit_man_dl ") + exchange_;
    client_->connectToBroker(url_, vhost_, purpose_.isEmpty() ? name : name + QLatin1Char(' ') + purpose_);
}

void rabbit_man_dl::start()
{
    // A repeated start(), or one on a publisher that connected in its constructor, does nothing.
    if (!opened_)
        open();
}

void rabbit_man_dl::connected()
{
    dropped_.report();
    log_operator(_logger(), DEBUG) << " Rabbit_man_dl: Connected";
    // A watch still pending is placed again on each connection, because backlogLow() ignores a
    // signal that comes while disconnected.
    if (watching_)
        client_->watchPublishBacklog(kRoomMark / 2);
}

void rabbit_man_dl::disconnected()
{
    log_operator(_logger(), DEBUG) << " Rabbit_man_dl: Disconnected";
}

bool rabbit_man_dl::has_room() const
{
    return client_->isConnected() && client_->publishBacklog() < kRoomMark;
}

void rabbit_man_dl::watch_room()
{
    watching_ = true;
    client_->watchPublishBacklog(kRoomMark / 2);
}

void rabbit_man_dl::backlogLow()
{
    // Without a connection there is no room yet: connected() asks again.
    if (!watching_ || !client_->isConnected())
        return;
    // Cleared before the signal: a receiver that calls watch_room() from its slot sets a new
    // request, which clearing afterwards would erase.
    watching_ = false;
    emit room_available();
}

void rabbit_man_dl::publish_string(QByteArray string, QByteArray routing_key)
{
    // The routing key ends at the first zero byte.
    const int zero = routing_key.indexOf('\0');
    if (zero >= 0)
        routing_key.truncate(zero);
    if (client_->publish(exchange_, routing_key, string))
        return;
    dropped_.dropped(routing_key, string.size());
}
