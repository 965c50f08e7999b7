/*
 * Runs a command-API connection, its engine and its storage inside the test process and talks to
 * them through a real broker. A request goes out under requestKey on the API exchange, the
 * connection consumes it and hands it to the engine or storage, and the reply returns through the
 * same exchange under replyKey to replyQueue, where the fixture's client reads it. SetUp() just
 * chooses names, prepare() writes the settings and opens the database once, and start() builds the
 * rest from what the database then holds. Clients, devices and settings therefore have to be in
 * place before start().
 */
#include "api_broker_fixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QUuid>

#include "broker_test_util.h"
#include "dbman.h"
#include "storage_inbox.h"
#include "environment.h"
#include "fair_pool.h"
#include "ibs_repository.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "idlapp_repository.h"
#include "meta_types.h"
#include "pooled_connection.h"
#include "queued_connection.h"
#include "rabbit_api_man.h"
#include "rabbit_device_publisher.h"
#include "rabbit_man_dl.h"
#include "rabbit_man_ul.h"
#include "reply_lanes.h"
#include "test_env.h"
#include "vantri_man.h"
#include "vantri_man_door.h"

namespace {

// start() reads stations, devices and queued downlinks under this administrator's scope, so that
// the engine is not limited to one user's relations.
QList<client_model> admin_scope()
{
    return {client_model{QStringLiteral("admin"), 1, client_model::admin}};
}

// Leases of the process-wide pool point at the database of the test that made them.
void forget_pooled_instances()
{
    // Work still running in the pool may hold a lease, so it has to end before the pool is reset.
    tarvex::fair_pool::process().waitForDone();
    pooled_connection::reset_pool();
}

} // namespace

// The constructor and destructor are defined here because the header only forward-declares
// rabbit_api_man, and a unique_ptr needs the complete type to delete its object.
ApiBrokerFixture::ApiBrokerFixture() = default;
ApiBrokerFixture::~ApiBrokerFixture() = default;

void ApiBrokerFixture::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    tarvex::register_meta_types();
    forget_pooled_instances();
    // One tag begins every name, which keeps this test's exchanges, queues and keys apart from
    // those of other tests on the same broker.
    const QString tag = brokertest::unique(QStringLiteral("api"));
    apiExchange = tag + QStringLiteral(".x");
    apiQueue = tag + QStringLiteral(".requests");
    requestKey = tag + QStringLiteral(".cmd");
    replyKey = tag + QStringLiteral(".replies");
    replyQueue = tag + QStringLiteral(".reply_queue");
    publisherExchange = tag + QStringLiteral(".params");
    publisherQueue = tag + QStringLiteral(".params_queue");
}

void ApiBrokerFixture::TearDown()
{
    // The order matters: the connection and the device publisher go first because they were given
    // the engine and storage, then pooled work ends while the database is still open, and the
    // database goes last.
    api_.reset();
    publisher_.reset();
    forget_pooled_instances();
    dbman_.reset();
    engine_.reset();
    db_.reset();
    // The client is null when the test never reached start(). It is kept until the end because it
    // deletes what was declared on the broker.
    if (client_) {
        client_->deleteQueue(replyQueue);
        client_->deleteQueue(rabbit_man_ul::queueNameFor(apiQueue, 2, 0));
        client_->deleteQueue(rabbit_man_ul::queueNameFor(apiQueue, 2, 1));
        client_->deleteExchange(apiExchange);
        client_->deleteQueue(publisherQueue);
        client_->deleteExchange(publisherExchange);
        for (const QString& x : extraExchanges_)
            client_->deleteExchange(x);
    }
    client_.reset();
}

void ApiBrokerFixture::prepare(const Options& options)
{
    // The first call decides: later options change neither the settings file nor the instance
    // numbers. As addClient() calls this with defaults, a test with settings of its own must call
    // prepare(options) before adding clients, and start(options) still reads the remaining options
    // itself.
    if (prepared_)
        return;
    prepared_ = true;
    {
        // The inner block destroys this object, and so writes the file, before environment::init
        // reads it.
        QSettings s(path(QStringLiteral("tarvex.ini")), QSettings::IniFormat);
        s.clear();
        s.setValue("GENERAL_SETTINGS/LOG_FILE_PATH", path("main.log"));
        s.setValue("GENERAL_SETTINGS/VANTRI_LOG_FILE_PATH", path("vantri.log"));
        s.setValue("GENERAL_SETTINGS/LOG_LEVEL", "DEBUG");
        s.setValue("DBMAN/PLUGIN_PATH", testenv::binaryDir());
        s.setValue("SQLITE_CONNECTION/DATABASE", path("main.db3"));
        s.setValue("SQLITE_CONNECTION/BACKUP_FILE", path("backup.db3"));
        // These are written last, so a test can override a default above by giving the same key.
        for (auto it = options.settings.constBegin(); it != options.settings.constEnd(); ++it)
            s.setValue(it.key(), it.value());
    }
    // The fixture keeps a plain pointer and does not delete the environment.
    env_ = environment::init(path(QStringLiteral("tarvex.ini")), options.instances, options.instance_id);
    db_ = env_->create_database();
    ASSERT_TRUE(db_);
}

void ApiBrokerFixture::addClient(const QString& apikey, client_model::Role role, std::list<int> devices,
                                 std::list<int> stations)
{
    prepare();
    db_->CreateClientRepository()->AddOrUpdateClientInfo(apikey, role, devices, stations);
}

ampq_api_settings ApiBrokerFixture::connectionSettings(const Options& options) const
{
    ampq_api_settings s;
    s.login = options.broker_url.isEmpty() ? brokertest::brokerUrl() : options.broker_url;
    s.vhost = QStringLiteral("/");
    s.exchange = apiExchange;
    s.queue_name = apiQueue;
    // The same exchange and key that publishRaw() uses by default, so requests reach the
    // connection's queue.
    s.binds = {qMakePair(apiExchange, requestKey)};
    s.durable = false;
    s.secondary = options.secondary;
    return s;
}

void ApiBrokerFixture::start(const Options& options)
{
    prepare(options);
    // The reply queue is bound before the connection exists, because an exchange drops a message
    // that no queue is bound for.
    client_ = std::make_unique<RawAmqp>(brokertest::brokerUrl());
    ASSERT_TRUE(client_->ok());
    client_->declareExchange(apiExchange);
    client_->declareQueue(replyQueue);
    client_->bind(replyQueue, apiExchange, replyKey);

    const auto clients = db_->CreateClientRepository();
    // The engine gets its data as it stands now. A client stored later is unknown to it until the
    // relations are read again and passed on.
    engine_ = std::make_shared<VantriMan>(
        db_->CreateBSRepository(admin_scope())->GetAllStations(), db_->CreateDevRepository(admin_scope())->GetAllDevices(),
        db_->CreateDlappRepository(admin_scope())->GetAllQueuedMessages(), clients->GetAllApiKeysAndDevices(),
        clients->GetAllApiKeysAndStations(), clients->ListOfAdminApiKeys(), Shard{env_->instances_num(), env_->instance_id()},
        env_->time_sync_locked(), env_->get_dbman_settings());
    dbman_ = std::make_shared<DBMan>(env_->create_database(), *env_);
    // Wired as in the server: a write is answered once storage confirms the commit behind it.
    tarvex::connect_queued(engine_.get(), &VantriMan::db_confirm_commands_stored, dbman_->inbox(),
                           &StorageInbox::confirm_commands_stored, Qt::QueuedConnection);
    const std::shared_ptr<CommandCommits> commits = engine_->commandCommits();
    // The lambdas hold the shared pointer by value, so the commit record lives as long as these
    // connections. Being direct, they run in the thread that emits the signal, without waiting for
    // an event loop.
    QObject::connect(dbman_.get(), &DBMan::commands_stored_up_to, dbman_.get(),
                     [commits](quint64 n) { commits->committed(n); }, Qt::DirectConnection);
    QObject::connect(dbman_.get(), &DBMan::commands_refused, dbman_.get(),
                     [commits](quint64 n, const QString& fault) { commits->refused(n, fault); }, Qt::DirectConnection);
    // A plain pointer is captured because a shared one, held by a connection of the same object,
    // would keep DBMan alive for ever.
    DBMan* storage = dbman_.get();
    QObject::connect(storage, &DBMan::writes_refused, storage,
                     [commits, storage] { commits->storageRefuses(storage->refusal()); }, Qt::DirectConnection);
    QObject::connect(storage, &DBMan::writes_accepted, storage, [commits] { commits->storageTakesWrites(); },
                     Qt::DirectConnection);
    if (options.device_publisher) {
        client_->declareExchange(publisherExchange);
        client_->declareQueue(publisherQueue);
        client_->bind(publisherQueue, publisherExchange, QStringLiteral("#"));
        // In this thread: queued publications run while the test waits for replies.
        publisher_ = std::make_shared<rabbit_device_publisher>(brokertest::brokerUrl(), publisherExchange,
                                                               QStringLiteral("/"), false);
        publisher_->start();
        ASSERT_TRUE(testenv::waitUntil([this] { return publisher_->publisher().isConnected(); }, 20000))
            << "the device publisher did not connect";
    }
    command_services services;
    services.door = makeEngineApi(engine_);
    services.storage = dbman_;
    // Null unless the device_publisher option was set.
    services.device_publisher = publisher_;
    // Built from the same values as the engine's shard, so both agree on which instance this is.
    services.shard = Shard{env_->instances_num(), env_->instance_id()};
    api_ = std::make_unique<rabbit_api_man>(connectionSettings(options), services, options.quiet);
    if (options.private_connection)
        api_->markPrivate();
    // The guest-queue client too: a create_queue before it is up is refused, as it should be.
    ASSERT_TRUE(testenv::waitUntil(
        [this] {
            // Each of these connects on its own, so one being up says nothing about the others.
            return api_->consumer().isConsuming() && api_->publisher().isConnected() &&
                   api_->history_publisher()->isConnected() && api_->guestQueueClient().isConnected() &&
                   api_->replyLanes().largePublisher().isConnected();
        },
        20000))
        << "the command-API connection did not come up";
    // Moves the log offset past the start-up lines, so the test's first call returns just what
    // came after them.
    newLogLines();
}

void ApiBrokerFixture::publish(const QJsonObject& request, const QString& exchange)
{
    publishRaw(QJsonDocument(request).toJson(QJsonDocument::Compact), exchange);
}

// Takes bytes as they are, so a test can also send a body that is not valid JSON.
void ApiBrokerFixture::publishRaw(const QByteArray& body, const QString& exchange)
{
    client_->publish(exchange.isEmpty() ? apiExchange : exchange, requestKey, body);
}

std::optional<QByteArray> ApiBrokerFixture::nextReplyBytes(int timeoutMs)
{
    const std::optional<RawMessage> m = client_->waitGet(replyQueue, timeoutMs);
    if (!m)
        return std::nullopt;
    return m->body;
}

std::optional<QJsonObject> ApiBrokerFixture::nextReply(int timeoutMs)
{
    const std::optional<QByteArray> body = nextReplyBytes(timeoutMs);
    if (!body)
        return std::nullopt;
    // A body that is not a JSON object gives an empty object, while nullopt means that nothing
    // arrived in time.
    return QJsonDocument::fromJson(*body).object();
}

// Returns the next message on the reply queue without comparing "cmd_id", so earlier replies
// should be read first. On a timeout the test is marked failed but goes on with an empty object.
QJsonObject ApiBrokerFixture::call(QJsonObject request, int timeoutMs)
{
    if (!request.contains(QStringLiteral("sender")))
        request.insert(QStringLiteral("sender"), replyKey);
    publish(request);
    const std::optional<QJsonObject> reply = nextReply(timeoutMs);
    if (!reply) {
        ADD_FAILURE() << "no reply to " << QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
        return {};
    }
    return *reply;
}

// Needs start() with device_publisher set, as the queue is declared only then.
std::optional<QJsonObject> ApiBrokerFixture::nextPublication(int timeoutMs)
{
    const std::optional<RawMessage> m = client_->waitGet(publisherQueue, timeoutMs);
    if (!m)
        return std::nullopt;
    return QJsonDocument::fromJson(m->body).object();
}

bool ApiBrokerFixture::silentFor(int ms)
{
    // The whole time is waited even if a reply comes early, and the queue is looked at once, at
    // the end.
    testenv::processEventsFor(ms);
    return !client_->get(replyQueue).has_value();
}

void ApiBrokerFixture::listenAlsoOn(const QString& routingKey)
{
    // From here on nextReply() and call() may also return publications under this key; a test that
    // needs to tell them apart reads the routing key through client().
    client_->bind(replyQueue, apiExchange, routingKey);
}

void ApiBrokerFixture::bindQueueTo(const QString& exchange)
{
    client_->declareExchange(exchange);
    // Call after start(): the queue name is asked of the running consumer. The exchange is
    // remembered so that TearDown() deletes it.
    client_->bind(api_->consumer().queueName(), exchange, requestKey);
    extraExchanges_ << exchange;
}

QStringList ApiBrokerFixture::newLogLines()
{
    QFile f(path(QStringLiteral("main.log")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = f.readAll();
    // The offset counts bytes: if the last call ended at 300 and the file now has 450, the last
    // 150 are split into lines. A file that can't be opened leaves the offset as it was.
    const QByteArray fresh = all.mid(static_cast<int>(logOffset_));
    logOffset_ = all.size();
    QStringList lines;
    for (const QByteArray& line : fresh.split('\n'))
        if (!line.trimmed().isEmpty())
            lines << QString::fromUtf8(line.trimmed());
    return lines;
}

std::vector<RawMessage> ApiBrokerFixture::drainQueue(const QString& queue, int firstWaitMs, int nextWaitMs)
{
    std::vector<RawMessage> out;
    std::optional<RawMessage> m = client().waitGet(queue, firstWaitMs);
    while (m) {
        out.push_back(*m);
        // The shorter wait starts anew after each message, so a steady stream keeps the loop
        // going.
        m = client().waitGet(queue, nextWaitMs);
    }
    return out;
}

QStringList ApiBrokerFixture::routingKeysOf(const std::vector<RawMessage>& messages)
{
    QStringList keys;
    // Order and duplicates are kept, so a test can compare the exact sequence.
    for (const RawMessage& m : messages)
        keys << m.routingKey;
    return keys;
}
