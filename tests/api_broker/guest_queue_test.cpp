// "create_queue" over the broker: the guest queues and bindings as the broker itself lists
// them (rabbitmqctl against the harness's node), the refusals, concurrent requests, a
// declaration the broker refuses, and a guest-queue connection that is down.
#include <QJsonArray>
#include <QMap>
#include <QUuid>

#include "amqp_client.h"
#include "api_broker_fixture.h"
#include "guest_queues.h"
#include "rabbit_api_man.h"
#include "test_env.h"

namespace {

class GuestQueues : public ApiBrokerFixture {
protected:
    void SetUp() override
    {
        ApiBrokerFixture::SetUp();
        tag = QUuid::createUuid().toString(QUuid::Id128).left(10);
    }
    void TearDown() override
    {
        for (const QString& q : made)
            client().deleteQueue(q);
        ApiBrokerFixture::TearDown();
    }
    // A key of this test only (keys may not hold dots).
    QString key(const char* name) const { return QString::fromLatin1(name) + tag; }
    QString queue(const QString& name)
    {
        made << name;
        return name;
    }
    QJsonObject createQueue(QJsonObject data)
    {
        return call(QJsonObject{{"msg_type", "create_queue"}, {"cmd_id", "7"}, {"data", data}}, 20000);
    }
    // What the broker lists now (rabbitmqctl is slow: one snapshot for many checks).
    struct Listing {
        QMap<QString, QString> queues;       // name -> "name durable arguments"
        QMap<QString, QStringList> bindings; // queue -> routing keys from the API exchange, sorted
    };
    Listing listing(bool with_bindings = true)
    {
        Listing l;
        for (const QString& line : testenv::rabbitmqctl({"list_queues", "-q", "name", "durable", "arguments"}).split('\n'))
            if (line.startsWith(QLatin1String("guest.")))
                l.queues.insert(line.section('\t', 0, 0), line.simplified());
        if (!with_bindings)
            return l;
        for (const QString& line :
             testenv::rabbitmqctl({"list_bindings", "-q", "source_name", "destination_name", "routing_key"}).split('\n')) {
            const QStringList f = line.split('\t');
            if (f.size() == 3 && f[0] == apiExchange)
                l.bindings[f[1]] << f[2];
        }
        for (QStringList& keys : l.bindings)
            keys.sort();
        return l;
    }

    QString tag;
    QStringList made;
};

TEST_F(GuestQueues, QueuesAndBindingsAsTheBrokerListsThem)
{
    addClient(key("k1"), client_model::user);
    addClient(key("k2"), client_model::user);
    addClient(key("adm"), client_model::admin);
    start();

    struct Case {
        const char* name;
        QJsonObject data;
        QString queue;
        QString arguments; // as listed
        QStringList bindings;
    };
    const Case cases[] = {
        {"one key, defaults", {{"api_key", key("k1")}}, "guest." + key("k1"),
         "true [{\"x-expires\",86400000},{\"x-max-length\",1000}]", {key("k1") + ".#"}},
        {"two keys, a name and a binding",
         {{"api_key", key("k1") + "," + key("k2")}, {"name", "inbox"}, {"bind", "ul.#"}}, "guest." + key("k1") + ".inbox",
         "", {key("k1") + ".ul.#", key("k2") + ".ul.#"}},
        {"an administrator key binds every key",
         {{"api_key", key("k2") + "," + key("adm")}, {"name", "all"}}, "guest." + key("k2") + ".all", "", {"*.#"}},
        {"expiry beyond 2^31 ms, length modulo 10000",
         {{"api_key", key("k2")}, {"expires", 2500000}, {"max_length", 12345}}, "guest." + key("k2"),
         "true [{\"x-expires\",2500000000},{\"x-max-length\",2345}]", {key("k2") + ".#"}},
    };
    for (const Case& c : cases) {
        queue(c.queue);
        const QJsonObject reply = createQueue(c.data);
        EXPECT_EQ(reply.value("msg_type").toString(), "response") << c.name << ": " << reply.value("data").toString().toStdString();
        EXPECT_EQ(reply.value("data").toObject(), QJsonObject()) << c.name;
    }
    const Listing l = listing();
    for (const Case& c : cases) {
        EXPECT_TRUE(l.queues.contains(c.queue)) << c.name;
        if (!c.arguments.isEmpty()) {
            EXPECT_EQ(l.queues.value(c.queue), c.queue + " " + c.arguments) << c.name;
        }
        EXPECT_EQ(l.bindings.value(c.queue), c.bindings) << c.name;
    }

    // The queue collects what is published for its key.
    api().send_result(QJsonObject{{"x", 1}}, key("k1") + ".0.ul.T1.P2.1");
    EXPECT_TRUE(client().waitGet("guest." + key("k1"), 5000).has_value());
}

TEST_F(GuestQueues, RefusedRequestsAreErrorReplies)
{
    addClient(key("k1"), client_model::user);
    addClient("a.b", client_model::user);
    start();
    struct Case {
        const char* name;
        QJsonValue data;
        QString error;
    };
    const Case cases[] = {
        {"data not an object", QJsonArray{1}, "Illegal data format!"},
        {"key as an array", QJsonObject{{"api_key", QJsonArray{key("k1")}}}, "Rabbit api man: api_key not specified!"},
        {"unknown key", QJsonObject{{"api_key", key("k1") + ",nobody"}}, "no api key(s) in db nobody"},
        {"a stored key with a dot", QJsonObject{{"api_key", "a.b"}}, "Rabbit api man: api_key not usable for a queue"},
        {"a wildcard key", QJsonObject{{"api_key", "#"}}, "Rabbit api man: api_key not usable for a queue"},
        {"an empty piece", QJsonObject{{"api_key", key("k1") + ","}}, "Rabbit api man: api_key not usable for a queue"},
        {"expiry 0 after the modulo", QJsonObject{{"api_key", key("k1")}, {"expires", 2592000}},
         "Rabbit api man: expires must be at least 1 s"},
        {"expiry given as text", QJsonObject{{"api_key", key("k1")}, {"expires", "60"}},
         "Rabbit api man: expires must be at least 1 s"},
        {"negative length", QJsonObject{{"api_key", key("k1")}, {"max_length", -5}},
         "Rabbit api man: max_length must not be negative"},
        {"a queue name too long", QJsonObject{{"api_key", key("k1")}, {"name", QString(300, 'n')}},
         "Rabbit api man: queue name too long"},
    };
    for (const Case& c : cases) {
        const QJsonObject reply = call(QJsonObject{{"msg_type", "create_queue"}, {"data", c.data}});
        EXPECT_EQ(reply.value("msg_type").toString(), "error") << c.name;
        EXPECT_EQ(reply.value("data").toString(), c.error) << c.name;
    }
    EXPECT_FALSE(listing(false).queues.contains("guest." + key("k1"))) << "nothing was declared";
}

TEST_F(GuestQueues, ConcurrentRequestsKeepTheirOwnKeys)
{
    const QStringList keys{key("ca"), key("cb"), key("cc")};
    for (const QString& k : keys)
        addClient(k, client_model::user);
    start();
    for (const QString& k : keys) {
        queue("guest." + k);
        publish(QJsonObject{{"msg_type", "create_queue"}, {"sender", replyKey}, {"cmd_id", k},
                            {"data", QJsonObject{{"api_key", k}, {"bind", "ul.#"}}}});
    }
    for (int i = 0; i < keys.size(); ++i) {
        const std::optional<QJsonObject> reply = nextReply(20000);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->value("msg_type").toString(), "response") << reply->value("cmd_id").toString().toStdString();
    }
    const Listing l = listing();
    for (const QString& k : keys)
        EXPECT_EQ(l.bindings.value("guest." + k), QStringList{k + ".ul.#"});
}

TEST_F(GuestQueues, RefusedDeclarationIsAnErrorAndTheNextRequestWorks)
{
    addClient(key("r"), client_model::user);
    addClient(key("ok"), client_model::user);
    start();
    // A queue of that name with other arguments: the broker refuses the declaration.
    client().declareQueue(queue("guest." + key("r")), true);
    const QJsonObject refused = createQueue({{"api_key", key("r")}});
    EXPECT_EQ(refused.value("msg_type").toString(), "error");
    EXPECT_TRUE(refused.value("data").toString().startsWith("Rabbit_api_man: Can't create queue: the broker refused it (406"))
        << refused.value("data").toString().toStdString();
    EXPECT_FALSE(refused.value("data").toString().contains(key("r"))) << "the key is masked";

    queue("guest." + key("ok"));
    const QJsonObject next = createQueue({{"api_key", key("ok")}});
    EXPECT_EQ(next.value("msg_type").toString(), "response") << next.value("data").toString().toStdString();
    const Listing l = listing();
    EXPECT_TRUE(l.bindings.value("guest." + key("r")).isEmpty());
    EXPECT_EQ(l.bindings.value("guest." + key("ok")), QStringList{key("ok") + ".#"});
}

TEST_F(GuestQueues, RepeatedRequestReplacesTheQueueItDeclared)
{
    addClient(key("k1"), client_model::user);
    start();
    const QString name = queue("guest." + key("k1"));
    EXPECT_EQ(createQueue({{"api_key", key("k1")}}).value("msg_type").toString(), "response");
    const QJsonObject again = createQueue({{"api_key", key("k1")}, {"max_length", 5}, {"bind", "x"}});
    EXPECT_EQ(again.value("msg_type").toString(), "response") << again.value("data").toString().toStdString();
    const Listing l = listing();
    EXPECT_EQ(l.queues.value(name), name + " true [{\"x-expires\",86400000},{\"x-max-length\",5}]");
    EXPECT_EQ(l.bindings.value(name), QStringList{key("k1") + ".x"});
}

TEST_F(GuestQueues, GuestConnectionDownOrQuietIsRefusedAndTheServerRuns)
{
    addClient(key("k1"), client_model::user);
    start();
    api().guestQueueClient().disconnectFromBroker();
    const QJsonObject refused = createQueue({{"api_key", key("k1")}});
    EXPECT_EQ(refused.value("data").toString(), "Rabbit_api_man: Can't create queue");
    EXPECT_EQ(call(QJsonObject{{"msg_type", "stats"}}).value("msg_type").toString(), "response")
        << "the server keeps running";
    EXPECT_FALSE(listing(false).queues.contains("guest." + key("k1")));
}

TEST_F(GuestQueues, QuietModeRefuses)
{
    addClient(key("k1"), client_model::user);
    Options quiet;
    quiet.quiet = true;
    start(quiet);
    // Replies in quiet mode go out only under keys with "test".
    const QString testKey = replyKey + ".test";
    listenAlsoOn(testKey);
    const QJsonObject refused = call(QJsonObject{{"msg_type", "create_queue"}, {"sender", testKey},
                                                 {"data", QJsonObject{{"api_key", key("k1")}}}});
    EXPECT_EQ(refused.value("data").toString(), "Rabbit_api_man: Can't create queue in quiet mode");
}

} // namespace
