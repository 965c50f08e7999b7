#pragma once
// A command-API connection as the server runs it, for tests of commands over the broker:
// a temporary directory with its settings file and SQLite database (the real storage plugin,
// loaded from the build directory), the engine and the storage manager built from that
// database, one rabbit_api_man on the harness's broker with names of its own, and a client
// of our own (plain rabbitmq-c) that publishes requests and reads replies from a queue bound
// to the reply exchange under `replyKey`.
//
//     class MyCommand : public ApiBrokerFixture {};
//     TEST_F(MyCommand, Answers) {
//         addClient("user-key", client_model::user, {100}, {});
//         start();
//         const QJsonObject reply = call({{"msg_type", "device"}, {"api_key", "user-key"}});
//         EXPECT_EQ(reply["msg_type"], "response");
//     }
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "client_model.h"
#include "raw_amqp.h"
#include "settings_records.h"

class DBMan;
class IDatabase;
class VantriMan;
class rabbit_api_man;
class rabbit_device_publisher;
class environment;

// How the connection under test is set up.
struct ApiBrokerOptions {
    int instances = 1;
    int instance_id = 0;
    bool quiet = false;
    bool secondary = false;
    // The connection serves the private command API.
    bool private_connection = false;
    // A device publisher on the harness's broker, given to the connection's handlers; what it
    // publishes lands in publisherQueue.
    bool device_publisher = false;
    // Extra settings, "SECTION/KEY" -> value, written before the settings are loaded.
    QMap<QString, QString> settings;
    // The connection's broker URL (a proxy in front of the harness's broker, say); the
    // harness's broker when empty. The test's own client always talks to the broker directly.
    QString broker_url;
};

class ApiBrokerFixture : public ::testing::Test {
protected:
    using Options = ApiBrokerOptions;

    ApiBrokerFixture();
    ~ApiBrokerFixture() override;

    void SetUp() override;
    void TearDown() override;

    // Writes the settings file and opens the database; done by start() when not called first.
    void prepare(const Options& options = Options());
    // A stored client with its relations (before start(), so the engine sees it too).
    void addClient(const QString& apikey, client_model::Role role, std::list<int> devices = {},
                   std::list<int> stations = {});
    // Builds the engine, the storage manager and the connection, and waits until the
    // connection consumes its queue.
    void start(const Options& options = Options());

    // Publishes a request to the connection's queue (through the API exchange, or through
    // `exchange` when given; that exchange must route "requestKey" to the queue, see bindQueueTo).
    void publish(const QJsonObject& request, const QString& exchange = QString());
    void publishRaw(const QByteArray& body, const QString& exchange = QString());
    // The next reply on `replyKey`, parsed; empty when none arrives within the time.
    std::optional<QJsonObject> nextReply(int timeoutMs = 10000);
    // The next reply's bytes as published.
    std::optional<QByteArray> nextReplyBytes(int timeoutMs = 10000);
    // Publishes `request` with "sender" set to replyKey (unless it has one) and returns the reply.
    QJsonObject call(QJsonObject request, int timeoutMs = 10000);
    // True when nothing arrives on the reply queue within `ms` (events are processed meanwhile).
    bool silentFor(int ms);
    // The next message the device publisher sent, parsed; empty when none arrives in time.
    std::optional<QJsonObject> nextPublication(int timeoutMs = 10000);
    // Binds the reply queue to one more routing key of the API exchange.
    void listenAlsoOn(const QString& routingKey);
    // Declares `exchange` (topic) and routes requestKey from it to the connection's queue.
    void bindQueueTo(const QString& exchange);

    // Main-log lines written since the last call.
    QStringList newLogLines();

    rabbit_api_man& api() { return *api_; }
    VantriMan& engine() { return *engine_; }
    std::shared_ptr<VantriMan> enginePtr() { return engine_; }
    std::shared_ptr<DBMan> storagePtr() { return dbman_; }
    IDatabase& database() { return *db_; }
    RawAmqp& client() { return *client_; }
    // Everything in `queue`: the first message may take `firstWaitMs`, the stream ends once
    // none follows within `nextWaitMs`.
    std::vector<RawMessage> drainQueue(const QString& queue, int firstWaitMs, int nextWaitMs);
    static QStringList routingKeysOf(const std::vector<RawMessage>& messages);
    QString path(const QString& name) const { return dir_.filePath(name); }

    QString apiExchange; // the connection's exchange: replies are published here
    QString apiQueue;    // the queue the connection consumes
    QString requestKey;  // routing key that reaches apiQueue
    QString replyKey;    // routing key the client's reply queue listens on
    QString replyQueue;
    QString publisherExchange; // the device publisher's exchange (with device_publisher)
    QString publisherQueue;    // bound to every routing key of publisherExchange

private:
    ampq_api_settings connectionSettings(const Options& options) const;

    QTemporaryDir dir_;
    bool prepared_ = false;
    environment* env_ = nullptr;
    std::shared_ptr<IDatabase> db_;
    std::shared_ptr<VantriMan> engine_;
    std::shared_ptr<DBMan> dbman_;
    std::shared_ptr<rabbit_device_publisher> publisher_;
    std::unique_ptr<rabbit_api_man> api_;
    std::unique_ptr<RawAmqp> client_;
    QStringList extraExchanges_;
    qint64 logOffset_ = 0;
};
