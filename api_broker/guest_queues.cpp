#include "guest_queues.h"

#include <stdexcept>

#include "amqp_client.h"
#include "logger.h"

using tarvex::broker::AmqpClient;

namespace {

const char* const kRefused = "Rabbit_api_man: Can't create queue";

std::exception_ptr refusal(const QString& text)
{
    return std::make_exception_ptr(std::runtime_error(text.toStdString()));
}

} // namespace

struct guest_queues::operation {
    enum step { waiting_for_connection, deleting, declaring, binding };

    guest_queue_request request;
    QString queue;
    QStringList unconfirmed; // routing keys sent and not confirmed yet
    step at = waiting_for_connection;
    tarvex::Resolver<void> done;

    // The key the queue is named after, which its bounds count for.
    QString key() const { return request.keys.value(0); }

    // The broker's text may name the queue, and with it a client's key.
    QString masked(QString text) const
    {
        for (const QString& key : request.keys)
            if (!key.isEmpty())
                text.replace(key, QStringLiteral("****"));
        return text;
    }
};

guest_queues::guest_queues(AmqpClient& client, QString exchange, bool quiet, int per_key, QObject* parent)
    : QObject(parent), client(client), exchange(std::move(exchange)), quiet(quiet), per_key(qMax(1, per_key))
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &guest_queues::onTimeout);
    connect(&client, &AmqpClient::connected, this, &guest_queues::onConnected);
    connect(&client, &AmqpClient::disconnected, this, &guest_queues::onDisconnected);
    connect(&client, &AmqpClient::queueDeleted, this, &guest_queues::onDeleted);
    connect(&client, &AmqpClient::queueDeclared, this, &guest_queues::onDeclared);
    connect(&client, &AmqpClient::queueBound, this, &guest_queues::onBound);
    connect(&client, &AmqpClient::serverError, this, &guest_queues::onServerError);
    connect(&client, &AmqpClient::refused, this, &guest_queues::onRefused);
}

guest_queues::~guest_queues()
{
    const std::exception_ptr gone = refusal(QStringLiteral("%1: the connection is closing").arg(kRefused));
    if (current)
        current->done.reject(gone);
    waiting.forEach([&gone](const std::shared_ptr<operation>& op) { op->done.reject(gone); });
}

tarvex::Promise<void> guest_queues::create(const guest_queue_request& request)
{
    auto refuse = [](const QString& text) {
        log_operator(_logger(), DEBUG) << text;
        return tarvex::Promise<void>::rejected(refusal(text));
    };
    if (quiet)
        return refuse(QStringLiteral("Rabbit_api_man: Can't create queue in quiet mode"));
    if (exchange.isEmpty())
        return refuse(QStringLiteral("%1: no API exchange to bind it to").arg(kRefused));
    // A channel the broker closed is opened again at once: a request meanwhile waits for it.
    if (!client.isConnected() && !channel_broken)
        return refuse(QString::fromLatin1(kRefused));

    auto op = std::make_shared<operation>();
    op->request = request;
    op->queue = request.queue_name();
    const QString over = overBound(*op);
    if (!over.isEmpty())
        return refuse(over);

    log_operator(_logger(), DEBUG) << "Rabbit_api_man: Create guest queue request received";
    waiting.push(op->key(), op);
    startNext();
    return op->done.promise();
}

QString guest_queues::overBound(const operation& op) const
{
    const QString key = op.key();
    QSet<QString> names;
    const auto made = declared_here.find(key);
    if (made != declared_here.end())
        names = made->second;
    int requests = waiting.waiting(key);
    waiting.forEachOf(key, [&names](const std::shared_ptr<operation>& w) { names.insert(w->queue); });
    if (current && current->key() == key) {
        ++requests;
        names.insert(current->queue);
    }
    if (!names.contains(op.queue) && names.size() >= per_key)
        return QStringLiteral("%1: an api_key may have at most %2 guest queues").arg(kRefused).arg(per_key);
    if (requests >= per_key)
        return QStringLiteral("%1: an api_key may have at most %2 requests under way").arg(kRefused).arg(per_key);
    return QString();
}

void guest_queues::startNext()
{
    if (current || waiting.empty())
        return;
    current = waiting.next();
    timer.start(timeout_ms);
    if (client.isConnected() && !channel_broken)
        begin();
}

void guest_queues::onConnected()
{
    channel_broken = false;
    if (current && current->at == operation::waiting_for_connection)
        begin();
}

void guest_queues::begin()
{
    if (declared_here[current->key()].contains(current->queue)) {
        current->at = operation::deleting;
        client.deleteQueue(current->queue);
        return;
    }
    declare();
}

void guest_queues::declare()
{
    tarvex::broker::QueueDeclaration d;
    d.name = current->queue;
    d.durable = true;
    d.arguments.insert(QStringLiteral("x-max-length"), current->request.max_length);
    d.arguments.insert(QStringLiteral("x-expires"), static_cast<qint64>(current->request.expires_s * 1000));
    current->at = operation::declaring;
    client.declareQueue(d);
}

void guest_queues::onDeleted(const QString& queue)
{
    if (!current || current->at != operation::deleting || queue != current->queue)
        return;
    // Gone from the broker; the operation under way still counts the name.
    declared_here[current->key()].remove(queue);
    declare();
}

void guest_queues::onDeclared(const QString& queue)
{
    if (!current || current->at != operation::declaring || queue != current->queue)
        return;
    declared_here[current->key()].insert(queue);
    log_operator(_logger(), DEBUG) << " Rabbit_api_man: Queue declared";
    bind();
}

void guest_queues::bind()
{
    current->at = operation::binding;
    current->unconfirmed = current->request.routing_keys();
    for (const QString& key : current->unconfirmed)
        client.bindQueue(current->queue, exchange, key);
}

void guest_queues::onBound(const QString& queue, const QString& bound_exchange, const QString& routing_key)
{
    if (!current || current->at != operation::binding || queue != current->queue || bound_exchange != exchange)
        return;
    current->unconfirmed.removeOne(routing_key);
    if (!current->unconfirmed.isEmpty())
        return;
    log_operator(_logger(), DEBUG) << " Rabbit_api_man: Queue bound";
    finish();
}

void guest_queues::onServerError(int code, const QString& text)
{
    // The client reopens the channel and reports connected() again; nothing is sent before.
    channel_broken = true;
    if (!current || current->at == operation::waiting_for_connection)
        return;
    refuseCurrent(QStringLiteral("%1: the broker refused it (%2 %3)").arg(kRefused).arg(code).arg(current->masked(text)));
}

void guest_queues::onRefused(const QString& queue, const QString& why)
{
    // The step never reached the broker; the channel is fine.
    if (!current || current->at == operation::waiting_for_connection || queue != current->queue)
        return;
    refuseCurrent(QStringLiteral("%1: %2").arg(kRefused, why));
}

void guest_queues::onDisconnected()
{
    if (!current || current->at == operation::waiting_for_connection)
        return;
    refuseCurrent(QStringLiteral("%1: the guest-queue connection was lost").arg(kRefused));
}

void guest_queues::onTimeout()
{
    if (current)
        refuseCurrent(QStringLiteral("%1: no answer from the broker in time").arg(kRefused));
}

void guest_queues::refuseCurrent(const QString& why)
{
    log_operator(_logger(), DEBUG) << why;
    finish(refusal(why));
}

void guest_queues::finish(std::exception_ptr error)
{
    timer.stop();
    const std::shared_ptr<operation> op = std::move(current);
    current.reset();
    if (error)
        op->done.reject(error);
    else
        op->done.resolve();
    startNext();
}
