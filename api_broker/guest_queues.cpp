/*
 * Creates guest queues at the broker, one operation at a time. create() refuses at once what can
 * be judged here; otherwise it lines the operation up and returns its promise. startNext() makes
 * an operation `current`, begin() sends its setup, and a client signal or the single timer ends it
 * through finish(), which settles the promise and starts the next. For each key, declared_here
 * records the queues made and backoff the broker's refusals, and both decide about later requests.
 */
#include "guest_queues.h"

#include <stdexcept>
#include <vector>

#include "amqp_client.h"
#include "clock.h"
#include "logger.h"

using tarvex::broker::AmqpClient;
using tarvex::broker::QueueSetup;

namespace {

const char* const kRefused = "Rabbit_api_man: Can't create queue";

std::exception_ptr refusal(const QString& text)
{
    return std::make_exception_ptr(std::runtime_error(text.toStdString()));
}

} // namespace

// One request from acceptance to answer, shared by pointer between the line and `current`. `at`
// tells whether its setup has been sent, which decides what a time-out or a lost connection means
// for it.
struct guest_queues::operation {
    enum step { waiting_for_client, at_broker };

    guest_queue_request request;
    QString queue;
    step at = waiting_for_client;
    quint64 setup_id = 0; // of the setup sent for it, once at the broker
    bool delete_first = false;
    tarvex::Resolver<void> done;

    // The key the queue is named after, which its bounds count for.
    QString key() const { return request.keys.value(0); }

    // The broker's text may name the queue, and with it a client's key.
    QString masked(QString text) const
    {
        // Every key of the request is masked, not just the first. Empty ones are skipped because
        // QString::replace with an empty search text would insert the mask around each character.
        for (const QString& key : request.keys)
            if (!key.isEmpty())
                text.replace(key, QStringLiteral("****"));
        return text;
    }
};

// Both bounds are raised to at least 1: with per_key at 0, overBound() would refuse every request.
guest_queues::guest_queues(AmqpClient& client, QString exchange, bool quiet, int per_key, qint64 max_bytes,
                           QObject* parent)
    : QObject(parent), client(client), exchange(std::move(exchange)), quiet(quiet), per_key(qMax(1, per_key)),
      max_bytes(qMax<qint64>(1, max_bytes))
{
    // Single-shot, and used for both waits: for the client and for the broker's answer. Starting
    // it again replaces the wait under way.
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &guest_queues::onTimeout);
    connect(&client, &AmqpClient::connected, this, &guest_queues::onConnected);
    connect(&client, &AmqpClient::disconnected, this, &guest_queues::onDisconnected);
    connect(&client, &AmqpClient::queueSetUp, this, &guest_queues::onSetUp);
    connect(&client, &AmqpClient::queueSetupRefused, this, &guest_queues::onSetupRefused);
    connect(&client, &AmqpClient::serverError, this, &guest_queues::onServerError);
}

guest_queues::~guest_queues()
{
    // Everything still open is rejected so that no caller waits for an answer that cannot come.
    // This bypasses finish(), which would start the next operation during destruction.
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
    // Judged before the push, so the counts do not yet include this request.
    const QString refused = refusalBeforeBroker(*op);
    if (!refused.isEmpty())
        return refuse(refused);

    log_operator(_logger(), DEBUG) << "Rabbit_api_man: Create guest queue request received";
    waiting.push(op->key(), op);
    // May begin this operation at once. The local pointer keeps it alive, so its promise can be
    // returned even if it has already been settled.
    startNext();
    return op->done.promise();
}

QString guest_queues::refusalBeforeBroker(const operation& op) const
{
    // The back-off is checked first: a key that must wait is told for how long, whether or not it
    // is over its bound as well.
    const QString waits = waitingAfterRefusals(op.key());
    return waits.isEmpty() ? overBound(op) : waits;
}

QString guest_queues::waitingAfterRefusals(const QString& key) const
{
    const qint64 left = backoff.remainingMs(key, tarvex::Clock::nowMs());
    if (left == 0)
        return QString();
    // The time is rounded up to whole seconds: 1 ms left reads 1 s and 4001 ms reads 5 s, so a
    // caller who waits that long is not too early.
    return QStringLiteral("%1: the broker refused this api_key's last %2 requests; next try in %3 s")
        .arg(kRefused)
        .arg(backoff.refusalsInARow(key))
        .arg((left + 999) / 1000);
}

QString guest_queues::overBound(const operation& op) const
{
    const QString key = op.key();
    // Names come from the queues already made, the waiting operations and the current one. Being a
    // set, it counts a name found in several of them once.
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
    // A name already counted passes, as it adds no queue. With per_key 2 and queues A and B,
    // another request for A goes on to the next check while C is refused.
    if (!names.contains(op.queue) && names.size() >= per_key)
        return QStringLiteral("%1: an api_key may have at most %2 guest queues").arg(kRefused).arg(per_key);
    // Limits repeats of one name too: with per_key 2, one operation current and one waiting refuse
    // a third, whatever its queue.
    if (requests >= per_key)
        return QStringLiteral("%1: an api_key may have at most %2 requests under way").arg(kRefused).arg(per_key);
    return QString();
}

bool guest_queues::clientReady() const
{
    return client.isConnected() && !channel_broken;
}

void guest_queues::startNext()
{
    // Called after each push and each finish, so it must do nothing while an operation is current;
    // this keeps a single setup under way.
    if (current || waiting.empty())
        return;
    current = waiting.next()->item;
    // If the client is not ready the operation stays current and unsent, until onConnected()
    // begins it or the timer gives up.
    if (clientReady())
        begin();
    else
        timer.start(client_wait_ms); // the wait for the client, shared by every operation behind
}

void guest_queues::onConnected()
{
    channel_broken = false;
    if (current && current->at == operation::waiting_for_client)
        begin();
}

void guest_queues::begin()
{
    const auto made = declared_here.find(current->key());
    QueueSetup s;
    // A fresh number for each setup lets the handlers tell its answer from a late one to an
    // earlier setup.
    s.id = ++last_setup_id;
    // A queue made here earlier under this name is deleted first, because AMQP refuses to declare
    // an existing queue again with different arguments, such as a new max_length.
    s.deleteFirst = made != declared_here.end() && made->second.contains(current->queue);
    s.declaration.name = current->queue;
    s.declaration.durable = true;
    s.declaration.arguments.insert(QStringLiteral("x-max-length"), current->request.max_length);
    s.declaration.arguments.insert(QStringLiteral("x-max-length-bytes"), max_bytes);
    s.declaration.arguments.insert(QStringLiteral("x-expires"), static_cast<qint64>(current->request.expires_s * 1000));
    s.exchange = exchange;
    s.routingKeys = current->request.routing_keys();
    // State and id are set before the setup is handed over: an answer signalled during that call
    // would otherwise be ignored by the handlers.
    current->at = operation::at_broker;
    current->setup_id = s.id;
    current->delete_first = s.deleteFirst;
    // Replaces any wait for the client still running, so the broker gets the full timeout_ms to
    // answer.
    timer.start(timeout_ms);
    client.setUpQueueApart(s);
}

void guest_queues::onSetUp(quint64 id, const QString& queue)
{
    // If setup 5 timed out and 6 is under way, a late answer to 5 stops here instead of completing
    // the wrong request.
    if (!current || current->at != operation::at_broker || id != current->setup_id)
        return;
    // Recorded before finish(), which clears `current`. From here the name counts towards the
    // key's bound, and a repeat request deletes the queue first.
    declared_here[current->key()].insert(queue);
    backoff.succeeded(current->key());
    log_operator(_logger(), DEBUG) << " Rabbit_api_man: Queue declared";
    log_operator(_logger(), DEBUG) << " Rabbit_api_man: Queue bound";
    finish();
}

void guest_queues::onSetupRefused(quint64 id, int step, int code, const QString& text)
{
    if (!current || current->at != operation::at_broker || id != current->setup_id)
        return;
    // What the broker holds now under the name, as far as the refused setup got.
    QSet<QString>& made = declared_here[current->key()];
    // A refusal at binding means the declaration went through, so the queue exists and is counted.
    // A refusal at declaring after a delete means the old queue is gone, so its name is freed. At
    // other steps the record stays as it was.
    if (step == QueueSetup::Binding)
        made.insert(current->queue);
    else if (step == QueueSetup::Declaring && current->delete_first)
        made.remove(current->queue);

    if (code == 0) // never went on the wire: nothing of the broker's to count
        return refuseCurrent(QStringLiteral("%1: %2").arg(kRefused, text));
    brokerRefusedCurrent(
        QStringLiteral("%1: the broker refused it (%2 %3)").arg(kRefused).arg(code).arg(current->masked(text)));
}

void guest_queues::brokerRefusedCurrent(const QString& why)
{
    // Copied because refuseCurrent() clears `current`, while the key is still needed below.
    const QString key = current->key();
    const qint64 wait = backoff.refused(key, tarvex::Clock::nowMs());
    // From now on the key's requests are answered at once, those already waiting too.
    std::deque<std::shared_ptr<operation>> held;
    // Taken out before refuseCurrent(), since its finish() starts the next waiting operation,
    // which could be one of this key's. With no wait imposed they keep their turns.
    if (wait > 0)
        held = waiting.takeAllOf(key);
    refuseCurrent(why);
    if (wait == 0)
        return;
    log_operator(_logger(), DEBUG) << "Rabbit_api_man: the broker refused an api_key's guest queues "
                                   << backoff.refusalsInARow(key) << " times in a row: its requests wait "
                                   << wait / 1000 << " s";
    // Built after the refusal was recorded, so the text gives the new count and wait; all the held
    // operations get this same error.
    const std::exception_ptr error = refusal(waitingAfterRefusals(key));
    for (const std::shared_ptr<operation>& op : held)
        op->done.reject(error);
}

void guest_queues::onServerError()
{
    // The broker closed the client's own channel (never over a guest queue: those have
    // channels of their own). The client opens it again and reports connected() then; what
    // was under way hears disconnected() first.
    channel_broken = true;
}

void guest_queues::onDisconnected()
{
    // An operation not yet sent has lost nothing: it goes on waiting for the client under the
    // timer already running.
    if (!current || current->at == operation::waiting_for_client)
        return;
    refuseCurrent(QStringLiteral("%1: the guest-queue connection was lost").arg(kRefused));
}

void guest_queues::onTimeout()
{
    if (!current)
        return;
    const QString why = QStringLiteral("%1: no answer from the broker in time").arg(kRefused);
    // A silent broker ends only the operation it was asked about; those behind it still get their
    // turn.
    if (current->at == operation::at_broker)
        return refuseCurrent(why);
    // The client stayed away too long: nothing that waits for it is kept longer.
    std::vector<std::shared_ptr<operation>> behind;
    while (!waiting.empty())
        behind.push_back(waiting.next()->item);
    // Called once the line is empty, or finish() would start another operation with a new wait.
    refuseCurrent(why);
    const std::exception_ptr error = refusal(why);
    for (const std::shared_ptr<operation>& op : behind)
        op->done.reject(error);
}

void guest_queues::refuseCurrent(const QString& why)
{
    log_operator(_logger(), DEBUG) << why;
    finish(refusal(why));
}

void guest_queues::finish(std::exception_ptr error)
{
    // Stopped first, so this operation's wait cannot run out against the one started next.
    timer.stop();
    // Cleared before the promise is settled: if a handler calls create() straight away, the ended
    // operation no longer counts towards the key's bound or blocks startNext().
    const std::shared_ptr<operation> op = std::move(current);
    current.reset();
    if (error)
        op->done.reject(error);
    else
        op->done.resolve();
    // Comes last, after the answer. If a promise handler has already got another operation
    // started, this call returns at once.
    startNext();
}
