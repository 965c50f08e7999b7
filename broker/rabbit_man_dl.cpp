#include "rabbit_man_dl.h"

#include "logger.h"

using tarvex::broker::AmqpClient;

rabbit_man_dl::rabbit_man_dl(QString url, QString exchange, QString vhost, QObject* parent, bool deferred)
    : QObject(parent),
      client_(new AmqpClient(this)),
      url_(std::move(url)),
      exchange_(std::move(exchange)),
      vhost_(std::move(vhost))
{
    connect(client_, &AmqpClient::connected, this, &rabbit_man_dl::connected);
    connect(client_, &AmqpClient::disconnected, this, &rabbit_man_dl::disconnected);
    if (!deferred)
        open();
}

rabbit_man_dl::~rabbit_man_dl() = default;

void rabbit_man_dl::open()
{
    opened_ = true;
    client_->connectToBroker(url_, vhost_, QStringLiteral("rabbit_man_dl ") + exchange_);
}

void rabbit_man_dl::start()
{
    if (!opened_)
        open();
}

void rabbit_man_dl::connected()
{
    log_operator(_logger(), DEBUG) << " Rabbit_man_dl: Connected";
}

void rabbit_man_dl::disconnected()
{
    log_operator(_logger(), DEBUG) << " Rabbit_man_dl: Disconnected";
}

void rabbit_man_dl::publish_string(QByteArray string, QByteArray routing_key)
{
    // The routing key ends at the first zero byte.
    const int zero = routing_key.indexOf('\0');
    if (zero >= 0)
        routing_key.truncate(zero);
    if (client_->publish(exchange_, routing_key, string))
        return;
    // Bodies may hold device keys and API replies: the line carries the length only.
    log_operator(_logger(), ERROR) << " Rabbit_man_dl: Publish on disconnected: " << QString::fromUtf8(routing_key)
                                   << ": " << string.size() << " bytes";
}
