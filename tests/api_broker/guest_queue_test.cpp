// "create_queue" over the broker: the guest queues and bindings as the broker itself lists
// them (rabbitmqctl against the harness's node), the refusals, concurrent requests, a
// declaration the broker refuses (the key's own trouble: the channel others wait on stays up,
// and a key refused again and again waits), a channel the broker closed and a guest-queue
// connection that is down, the per-key cap and the turns that keep one key's burst from
// holding another key's requests.
#include <QJsonArray>
#include <QMap>
#include <QSignalSpy>
#include <QUuid>
#include <functional>
#include <memory>
#include <vector>

#include "amqp_client.h"
#include "api_broker_fixture.h"
#include "clock.h"
#include "guest_queues.h"
#include "rabbit_api_man.h"
#include "test_env.h"

using tarvex::broker::AmqpClient;

namespace {

// Creates guest queues on a real broker and compares the outcome with what the broker lists and
// what the requester is told. Requests take one of two paths: as "create_queue" messages through
// the command layer, answered by reply messages, or straight into guest_queues::create, answered
// by a promise, where timing and order matter. Names carry a tag made anew for each test and are
// noted in a list that TearDown deletes, so tests sharing the broker don't meet each other's
// queues. The server must be started before guestQueues() or a request is used, and several tests
// fix the clock or shorten a time-out first, since their expected texts and orders depend on it.
class GuestQueues : public ApiBrokerFixture {
protected:
    void SetUp() override
    {
        ApiBrokerFixture::SetUp();
        // Id128 gives hex digits without braces or dashes, so the ten kept characters add no dot
        // to a key. A queue with default arguments outlives the test by up to a day, so equal
        // names in a later run would meet old queues.
        tag = QUuid::createUuid().toString(QUuid::Id128).left(10);
    }
    void TearDown() override
    {
        // The list may hold one name several times, or names whose declaration was refused, so
        // deleteQueue is also called for queues that don't exist. The deletions come before the
        // base TearDown because they still use the fixture's client().
        for (const QString& q : made)
            client().deleteQueue(q);
        ApiBrokerFixture::TearDown();
    }
    // A key of this test only (keys may not hold dots).
    QString key(const char* name) const { return QString::fromLatin1(name) + tag; }
    // Notes the name before the queue exists, so a test that stops at a failed ASSERT still has it
    // deleted. It returns the name, so the call can wrap an argument.
    QString queue(const QString& name)
    {
        made << name;
        return name;
    }
    QJsonObject createQueue(QJsonObject data)
    {
        // The cmd_id is the same for each call, so this suits one request at a time; tests with
        // several under way publish their own messages with distinct ids.
        return call(QJsonObject{{"msg_type", "create_queue"}, {"cmd_id", "7"}, {"data", data}}, 20000);
    }
    // What the broker lists now (rabbitmqctl is slow: one snapshot for many checks).
    struct Listing {
        QMap<QString, QString> queues;       // name -> "name durable arguments"
        QMap<QString, QStringList> bindings; // queue -> routing keys from the API exchange, sorted
    };
    // Passing false saves the second rabbitmqctl run and leaves bindings empty, so a check that a
    // queue has no bindings proves nothing on such a listing.
    Listing listing(bool with_bindings = true)
    {
        Listing l;
        // simplified() turns the tabs between columns into single spaces: name, tab, "true", tab,
        // arguments becomes "name true [...]", the form the tests compare with. The prefix test
        // drops the queues that aren't guests', among them the harness's own.
        for (const QString& line : testenv::rabbitmqctl({"list_queues", "-q", "name", "durable", "arguments"}).split('\n'))
            if (line.startsWith(QLatin1String("guest.")))
                l.queues.insert(line.section('\t', 0, 0), line.simplified());
        if (!with_bindings)
            return l;
        for (const QString& line :
             testenv::rabbitmqctl({"list_bindings", "-q", "source_name", "destination_name", "routing_key"}).split('\n')) {
            // Split on tabs without trimming, so an empty first column stays a field. RabbitMQ
            // lists each queue's implicit binding to the default exchange with an empty source,
            // and the exchange test below then leaves it out.
            const QStringList f = line.split('\t');
            if (f.size() == 3 && f[0] == apiExchange)
                l.bindings[f[1]] << f[2];
        }
        // The broker promises no order, so the keys are sorted here; expected lists must be
        // written in sorted order too.
        for (QStringList& keys : l.bindings)
            keys.sort();
        return l;
    }

    // A request as the command hands it to the connection once the keys are checked.
    guest_queue_request request(const QStringList& keys, const QString& name)
    {
        // A request built here skips the command's look-up of the keys in storage, which is why
        // the tests that use it add no clients.
        guest_queue_request r;
        r.keys = keys;
        r.suffix = "." + name;
        r.bind = "#";
        r.expires_s = 600;
        r.max_length = 10;
        // Registered under the name the request itself computes, so TearDown deletes exactly what
        // the connection declares.
        queue(r.queue_name());
        return r;
    }
    static QString errorText(const tarvex::Promise<void>& p)
    {
        // The promise holds an exception pointer, whose text can only be read by rethrowing it. A
        // pending or fulfilled promise gives an empty string, so a comparison with an expected
        // text fails for those too.
        try {
            if (p.error())
                std::rethrow_exception(p.error());
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    }
    // Read from default-constructed settings, not from the running server, so the expectations
    // follow a changed default but rest on the server using it.
    static int cap() { return ampq_api_settings{}.guest_queues_per_key; }
    static QString overCap()
    {
        return QStringLiteral("Rabbit_api_man: Can't create queue: an api_key may have at most %1 guest queues").arg(cap());
    }
    // Shares its number with overCap() but is another limit: this one counts requests not yet
    // answered, even when all name one queue, while overCap() counts different queues.
    static QString tooManyUnderWay()
    {
        return QStringLiteral("Rabbit_api_man: Can't create queue: an api_key may have at most %1 requests under way")
            .arg(cap());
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
        // Left empty where the row is about bindings; the comparison is then skipped.
        QString arguments; // as listed
        QStringList bindings;
    };
    // The first key listed names the queue, and each key adds a binding, except that an
    // administrator's key gives the single "*.#", where "*" stands for the one word a key is. In
    // the last row 2500000 s times 1000 is 2500000000 ms, above the 2147483647 a signed 32-bit
    // number holds, and 12345 modulo 10000 leaves 2345.
    const Case cases[] = {
        {"one key, defaults", {{"api_key", key("k1")}}, "guest." + key("k1"),
         "true [{\"x-expires\",86400000},{\"x-max-length\",1000},{\"x-max-length-bytes\",268435456}]", {key("k1") + ".#"}},
        {"two keys, a name and a binding",
         {{"api_key", key("k1") + "," + key("k2")}, {"name", "inbox"}, {"bind", "ul.#"}}, "guest." + key("k1") + ".inbox",
         "", {key("k1") + ".ul.#", key("k2") + ".ul.#"}},
        {"an administrator key binds every key",
         {{"api_key", key("k2") + "," + key("adm")}, {"name", "all"}}, "guest." + key("k2") + ".all", "", {"*.#"}},
        {"expiry beyond 2^31 ms, length modulo 10000",
         {{"api_key", key("k2")}, {"expires", 2500000}, {"max_length", 12345}}, "guest." + key("k2"),
         "true [{\"x-expires\",2500000000},{\"x-max-length\",2345},{\"x-max-length-bytes\",268435456}]", {key("k2") + ".#"}},
    };
    for (const Case& c : cases) {
        queue(c.queue);
        const QJsonObject reply = createQueue(c.data);
        EXPECT_EQ(reply.value("msg_type").toString(), "response") << c.name << ": " << reply.value("data").toString().toStdString();
        EXPECT_EQ(reply.value("data").toObject(), QJsonObject()) << c.name;
    }
    // Taken once after all the requests; this works because the four rows make four different
    // queues, none replacing another.
    const Listing l = listing();
    for (const Case& c : cases) {
        EXPECT_TRUE(l.queues.contains(c.queue)) << c.name;
        if (!c.arguments.isEmpty()) {
            EXPECT_EQ(l.queues.value(c.queue), c.queue + " " + c.arguments) << c.name;
        }
        // Whole lists are compared, so a binding too many fails as well as one missing.
        EXPECT_EQ(l.bindings.value(c.queue), c.bindings) << c.name;
    }

    // The queue collects what is published for its key.
    api().send_result(QJsonObject{{"x", 1}}, key("k1") + ".0.ul.T1.P2.1");
    // The routing key's first word is the api key, so "k1.#" takes the message. The "inbox"
    // queue's "k1.ul.#" would not, as the second word here is "0".
    EXPECT_TRUE(client().waitGet("guest." + key("k1"), 5000).has_value());
}

TEST_F(GuestQueues, RefusedRequestsAreErrorReplies)
{
    addClient(key("k1"), client_model::user);
    // Stored on purpose: the dotted key exists, so its refusal can only come from its form and not
    // from the look-up.
    addClient("a.b", client_model::user);
    start();
    struct Case {
        const char* name;
        // A plain JSON value and not an object, so that a row can send data of the wrong type.
        QJsonValue data;
        QString error;
    };
    // Each row breaks one rule and expects that rule's own text, which shows which check answered.
    // "#" is expected to fail as unusable, not as missing from storage, although this test stores
    // no such key. An expiry of 2592000 comes out as 0 and is refused, not replaced by the
    // default. A name of 300 characters is past the 255 bytes AMQP allows a queue name.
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
         "\"expires\" must be a whole number from -2147483648 to 2147483647"},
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
    // Rows with a valid k1 and no name would have made exactly this queue, so its absence covers
    // them together.
    EXPECT_FALSE(listing(false).queues.contains("guest." + key("k1"))) << "nothing was declared";
}

TEST_F(GuestQueues, ConcurrentRequestsKeepTheirOwnKeys)
{
    const QStringList keys{key("ca"), key("cb"), key("cc")};
    for (const QString& k : keys)
        addClient(k, client_model::user);
    start();
    // All three are published before any reply is read, so they can be under way together; keys or
    // bindings mixed up between them would show in the listing.
    for (const QString& k : keys) {
        queue("guest." + k);
        publish(QJsonObject{{"msg_type", "create_queue"}, {"sender", replyKey}, {"cmd_id", k},
                            {"data", QJsonObject{{"api_key", k}, {"bind", "ul.#"}}}});
    }
    // Replies may come in any order, so only their number and type are checked here, and the
    // cmd_id serves to name a failing one.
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
    // Only the start is compared, because what follows 406 is the broker's own wording.
    EXPECT_TRUE(refused.value("data").toString().startsWith("Rabbit_api_man: Can't create queue: the broker refused it (406"))
        << refused.value("data").toString().toStdString();
    // RabbitMQ's text for a 406 names the queue, and the queue's name contains the api key, so the
    // text must not be passed on as it came.
    EXPECT_FALSE(refused.value("data").toString().contains(key("r"))) << "the key is masked";

    queue("guest." + key("ok"));
    const QJsonObject next = createQueue({{"api_key", key("ok")}});
    EXPECT_EQ(next.value("msg_type").toString(), "response") << next.value("data").toString().toStdString();
    const Listing l = listing();
    // The refused request must leave nothing half done: the queue that was there before got no
    // binding from it.
    EXPECT_TRUE(l.bindings.value("guest." + key("r")).isEmpty());
    EXPECT_EQ(l.bindings.value("guest." + key("ok")), QStringList{key("ok") + ".#"});
}

TEST_F(GuestQueues, ABrokerRefusalStaysWithItsKeyAndTheOtherKeyIsAnsweredMeanwhile)
{
    const QString refused = key("r"), calm = key("ok");
    addClient(refused, client_model::user);
    addClient(calm, client_model::user);
    start();
    const tarvex::FixedClockScope clock(tarvex::Clock::nowMs()); // the refused key's wait lasts the test
    // 2 s for the broker's answer: its round trips fit many times over, a wait for a channel
    // the broker closed does not.
    api().guestQueues().setTimeoutMs(2000);
    // The key's queue of an earlier run, with other arguments: every declaration is refused.
    client().declareQueue(queue("guest." + refused), true);
    // Made before the first request, since a spy counts only the signals sent after its
    // construction.
    QSignalSpy channelClosed(&api().guestQueueClient(), &AmqpClient::disconnected);

    // One more than the refusals that start a wait, so with three allowed the refused key gets
    // three answers from the broker and one from the wait.
    const int rounds = 4;
    for (int i = 0; i < rounds; ++i) {
        const QString name = QStringLiteral("n%1").arg(i);
        queue("guest." + calm + "." + name);
        publish(QJsonObject{{"msg_type", "create_queue"}, {"sender", replyKey}, {"cmd_id", QStringLiteral("r%1").arg(i)},
                            {"data", QJsonObject{{"api_key", refused}}}});
        // mid(1) drops the "n" of the name, so the request for "n2" is answered as "ok2", which
        // pairs it with "r2" of the same round.
        publish(QJsonObject{{"msg_type", "create_queue"}, {"sender", replyKey}, {"cmd_id", "ok" + name.mid(1)},
                            {"data", QJsonObject{{"api_key", calm}, {"name", name}}}});
    }
    // The two keys' replies interleave, so they are gathered by cmd_id before anything is checked.
    QMap<QString, QJsonObject> replies;
    for (int i = 0; i < 2 * rounds; ++i) {
        const std::optional<QJsonObject> reply = nextReply(20000);
        ASSERT_TRUE(reply.has_value()) << "only " << i << " replies";
        replies.insert(reply->value("cmd_id").toString(), *reply);
    }
    for (int i = 0; i < rounds; ++i) {
        const QJsonObject ok = replies.value(QStringLiteral("ok%1").arg(i));
        EXPECT_EQ(ok.value("msg_type").toString(), "response") << i << ": " << ok.value("data").toString().toStdString();
    }
    QStringList refusals;
    for (int i = 0; i < rounds; ++i)
        refusals << replies.value(QStringLiteral("r%1").arg(i)).value("data").toString();
    EXPECT_EQ(refusals.filter("Rabbit_api_man: Can't create queue: the broker refused it (406 PRECONDITION_FAILED").size(),
              guest_refusal_backoff::kRefusalsBeforeWait)
        << refusals.join('\n').toStdString();
    // count() matches the whole text, where filter() above matches a part. The fixed clock keeps
    // the remaining wait at exactly 5 s. The 3 is written out here, so a change of
    // kRefusalsBeforeWait needs this text changed too.
    EXPECT_EQ(refusals.count("Rabbit_api_man: Can't create queue: the broker refused this api_key's last 3 requests; "
                             "next try in 5 s"),
              rounds - guest_refusal_backoff::kRefusalsBeforeWait)
        << refusals.join('\n').toStdString();
    EXPECT_TRUE(refusals.filter(refused).isEmpty()) << "the key is masked";
    // A refused declaration normally closes the AMQP channel it was sent on; if that were the
    // shared one, the other key's requests would be lost or delayed with it.
    EXPECT_EQ(channelClosed.count(), 0) << "the channel the other key waits on stayed up";

    const Listing l = listing();
    for (int i = 0; i < rounds; ++i)
        EXPECT_EQ(l.bindings.value(QStringLiteral("guest.%1.n%2").arg(calm).arg(i)), QStringList{calm + ".#"});
    EXPECT_TRUE(l.bindings.value("guest." + refused).isEmpty());
}

TEST_F(GuestQueues, AKeyRefusedAgainAndAgainWaitsAndTheOthersGoOn)
{
    start();
    // The key's wait now passes only through advanceMs, while waiting for the broker's answers
    // still takes real time.
    const tarvex::FixedClockScope clock(tarvex::Clock::nowMs());
    guest_queues& guests = api().guestQueues();
    const QString r = key("r");
    client().declareQueue(queue("guest." + r + ".x"), true); // refused for every declaration
    client().declareQueue(queue("guest." + r + ".z"), true);
    const QString brokerRefused = "Rabbit_api_man: Can't create queue: the broker refused it (406";
    const auto held = [](int refusals, int seconds) {
        return QStringLiteral("Rabbit_api_man: Can't create queue: the broker refused this api_key's last %1 requests; "
                              "next try in %2 s")
            .arg(refusals)
            .arg(seconds);
    };
    // Waits for the promise and turns it into one comparable text. It uses EXPECT because an
    // ASSERT can't return from a lambda that gives a value; a promise still pending yields an
    // empty string, which matches no expected outcome.
    const auto outcome = [&](const tarvex::Promise<void>& p) {
        EXPECT_TRUE(testenv::waitUntil([&] { return !p.isPending(); }, 20000));
        return p.isFulfilled() ? QStringLiteral("done") : errorText(p);
    };

    // Asked together: the third refusal holds the key, and its request still waiting is
    // answered at once.
    std::vector<tarvex::Promise<void>> together;
    for (int i = 0; i < 4; ++i)
        together.push_back(guests.create(request({r}, "x")));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(outcome(together[i]).startsWith(brokerRefused)) << i << ": " << outcome(together[i]).toStdString();
    EXPECT_EQ(outcome(together[3]).toStdString(), held(3, 5).toStdString());

    struct Step {
        const char* name;
        qint64 advance_ms;
        QString key;
        QString queue_name;
        bool tried;       // by the broker; else answered on the spot
        QString outcome;  // for the broker's refusals, how it starts
    };
    // The rows build on each other and must keep their order. Three refusals at 0 ms start a wait
    // of 5 s; at 4999 ms the one millisecond left is told as 1 s. At 5000 ms a try is refused, the
    // fourth, and the wait becomes 10 s; at 15000 ms the fifth makes it 20 s.
    const Step steps[] = {
        {"held for every name of the key", 0, r, "y", false, held(3, 5)},
        {"another key goes on", 0, key("ok"), "a", true, "done"},
        {"still held a moment before the wait ends", 4999, r, "x", false, held(3, 1)},
        {"the wait over, tried: refused again", 1, r, "x", true, brokerRefused},
        {"the wait doubles", 0, r, "x", false, held(4, 10)},
        {"the doubled wait over, tried again", 10000, r, "x", true, brokerRefused},
        {"and doubled again", 0, r, "x", false, held(5, 20)},
    };
    for (const Step& s : steps) {
        tarvex::Clock::advanceMs(s.advance_ms);
        const tarvex::Promise<void> p = guests.create(request({s.key}, s.queue_name));
        // Looked at before any event runs: a request held by the wait is already rejected when
        // create() returns, while one sent to the broker can't have its answer yet.
        EXPECT_EQ(p.isPending(), s.tried) << s.name;
        const QString got = outcome(p);
        EXPECT_TRUE(s.outcome == brokerRefused ? got.startsWith(s.outcome) : got == s.outcome)
            << s.name << ": " << got.toStdString();
    }

    // One request that goes through forgets the refusals: the next one is tried, not held.
    client().deleteQueue("guest." + r + ".x");
    // Exactly the 20 s of the last wait, so the request for "x" is tried again, now with no
    // conflicting queue in its way.
    tarvex::Clock::advanceMs(20000);
    EXPECT_EQ(outcome(guests.create(request({r}, "x"))).toStdString(), "done");
    EXPECT_TRUE(outcome(guests.create(request({r}, "z"))).startsWith(brokerRefused));
    // The refusal of "z" just before counts as the first of a new row. Had the five earlier ones
    // been kept, it would have been the sixth and this request would be rejected on the spot.
    const tarvex::Promise<void> again = guests.create(request({r}, "z"));
    EXPECT_TRUE(again.isPending()) << "tried by the broker";
    EXPECT_TRUE(outcome(again).startsWith(brokerRefused)) << outcome(again).toStdString();
}

TEST_F(GuestQueues, ARequestWhileTheClientsChannelReopensWaitsWithoutItsTimeOutRunning)
{
    start();
    guest_queues& guests = api().guestQueues();
    guests.setTimeoutMs(2000);
    AmqpClient& guestClient = api().guestQueueClient();
    // The client's own channel closed by the broker four times in a row: it is opened again
    // after 0, 1, 2 and then 4 s, the last wait longer than the time-out.
    tarvex::broker::QueueDeclaration conflicting;
    // Differs from the queue declared below under the same name, so each declaration sent on the
    // guest client's own channel makes the broker close that channel.
    conflicting.name = queue("guest." + key("c"));
    conflicting.autoDelete = true;
    client().declareQueue(conflicting.name, true);
    // Made after the first connection, so its count is the number of reopenings.
    QSignalSpy connected(&guestClient, &AmqpClient::connected);
    for (int i = 1; i <= 3; ++i) {
        guestClient.declareQueue(conflicting);
        // Each reopening is awaited before the next conflicting declaration, which needs an open
        // channel to be refused on.
        ASSERT_TRUE(testenv::waitUntil([&] { return connected.count() == i; }, 20000)) << i;
    }
    std::vector<tarvex::Promise<void>> during; // asked while the channel is closed
    // Context object of the connection below. Declared after the vector, it is destroyed first, so
    // the lambda is disconnected before the locals it refers to are gone.
    QObject scope;
    QObject::connect(&guestClient, &AmqpClient::disconnected, &scope, [&] {
        // Only the first closing after this point makes the request; a later one must not add
        // another.
        if (during.empty())
            during.push_back(guests.create(request({key("ok")}, "y")));
    });
    guestClient.declareQueue(conflicting);
    ASSERT_TRUE(testenv::waitUntil([&] { return !during.empty() && !during[0].isPending(); }, 20000));
    // If the 2 s ran from the moment of asking, the request would fail well before the channel is
    // back after 4 s. It succeeds only because the time-out starts once there is a channel.
    EXPECT_TRUE(during[0].isFulfilled()) << errorText(during[0]).toStdString();
}

TEST_F(GuestQueues, RequestsWaitingForAClientThatStaysAwayAreRefusedTogether)
{
    start();
    guest_queues& guests = api().guestQueues();
    // Bounds the wait for the client to come back, apart from the time-out for the broker's answer
    // that setTimeoutMs sets.
    guests.setClientWaitMs(300);
    AmqpClient& guestClient = api().guestQueueClient();
    tarvex::broker::QueueDeclaration conflicting;
    conflicting.name = queue("guest." + key("c"));
    conflicting.autoDelete = true;
    client().declareQueue(conflicting.name, true);
    std::vector<tarvex::Promise<void>> during;
    QObject scope;
    QObject::connect(&guestClient, &AmqpClient::disconnected, &scope, [&] {
        if (!during.empty())
            return;
        // Both are asked before the disconnect below, so they wait for a client that is reopening.
        // Asked after it, they would meet a client that is down, which is refused with a different
        // text. Two keys are used so that neither waits for the other's turn.
        during.push_back(guests.create(request({key("a")}, "y")));
        during.push_back(guests.create(request({key("b")}, "y")));
        guestClient.disconnectFromBroker(); // and it does not come back
    });
    guestClient.declareQueue(conflicting);
    ASSERT_TRUE(testenv::waitUntil(
        [&] { return during.size() == 2 && !during[0].isPending() && !during[1].isPending(); }, 20000));
    for (const tarvex::Promise<void>& p : during)
        EXPECT_EQ(errorText(p).toStdString(), "Rabbit_api_man: Can't create queue: no answer from the broker in time");
}

TEST_F(GuestQueues, RepeatedRequestReplacesTheQueueItDeclared)
{
    addClient(key("k1"), client_model::user);
    start();
    const QString name = queue("guest." + key("k1"));
    EXPECT_EQ(createQueue({{"api_key", key("k1")}}).value("msg_type").toString(), "response");
    // Other arguments for an existing queue would get a 406 if simply declared again, as a queue
    // the server didn't make does. Here the old queue goes: the listing must show length 5 and "x"
    // as the only binding, without the "#" of the first request.
    const QJsonObject again = createQueue({{"api_key", key("k1")}, {"max_length", 5}, {"bind", "x"}});
    EXPECT_EQ(again.value("msg_type").toString(), "response") << again.value("data").toString().toStdString();
    const Listing l = listing();
    EXPECT_EQ(l.queues.value(name), name + " true [{\"x-expires\",86400000},{\"x-max-length\",5},{\"x-max-length-bytes\",268435456}]");
    EXPECT_EQ(l.bindings.value(name), QStringList{key("k1") + ".x"});
}

TEST_F(GuestQueues, GuestConnectionDownOrQuietIsRefusedAndTheServerRuns)
{
    addClient(key("k1"), client_model::user);
    start();
    // Only the guest-queue connection goes down; the request and its refusal still travel over the
    // server's other one, as does the "stats" that follows.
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
    // Must come before the request, whose reply goes to this key and not to the usual one. For the
    // same reason the message is written out here instead of using createQueue().
    listenAlsoOn(testKey);
    const QJsonObject refused = call(QJsonObject{{"msg_type", "create_queue"}, {"sender", testKey},
                                                 {"data", QJsonObject{{"api_key", key("k1")}}}});
    EXPECT_EQ(refused.value("data").toString(), "Rabbit_api_man: Can't create queue in quiet mode");
}

TEST_F(GuestQueues, OneKeyGetsAtMostTheCapOfQueuesAndKeepsItsNames)
{
    // Has to stay above the cap, or nothing would be refused.
    const int asked = 40;
    const QString burst = key("burst");
    addClient(burst, client_model::user);
    addClient(key("calm"), client_model::user);
    start();
    for (int i = 0; i < asked; ++i) {
        const QString name = QStringLiteral("n%1").arg(i);
        queue("guest." + burst + "." + name);
        // The name doubles as the cmd_id, so each reply tells which queue was granted; which
        // requests win is not assumed.
        publish(QJsonObject{{"msg_type", "create_queue"}, {"sender", replyKey}, {"cmd_id", name},
                            {"data", QJsonObject{{"api_key", burst}, {"name", name}}}});
    }
    QStringList answered, refusals;
    for (int i = 0; i < asked; ++i) {
        const std::optional<QJsonObject> reply = nextReply(20000);
        ASSERT_TRUE(reply.has_value()) << "only " << i << " replies";
        if (reply->value("msg_type").toString() == "response")
            answered << "guest." + burst + "." + reply->value("cmd_id").toString();
        else
            refusals << reply->value("data").toString();
    }
    EXPECT_EQ(answered.size(), cap());
    EXPECT_EQ(refusals.size(), asked - cap());
    EXPECT_EQ(refusals.count(overCap()), refusals.size()) << refusals.join('|').toStdString();
    // The listing is a map, so its names come out sorted and can be compared with the sorted
    // answers as one string.
    const auto burstQueues = [&] {
        QStringList listed;
        for (const QString& q : listing(false).queues.keys())
            if (q.startsWith("guest." + burst + "."))
                listed << q;
        return listed;
    };
    answered.sort();
    EXPECT_EQ(burstQueues().join(' ').toStdString(), answered.join(' ').toStdString())
        << "the broker holds the queues answered, no more";

    // Asking again for one of its queues replaces it; another key counts for itself.
    ASSERT_FALSE(answered.isEmpty());
    // section('.', 2) takes what follows the second dot: "guest.<key>.n0" gives "n0". This relies
    // on keys holding no dots.
    const QJsonObject again = createQueue({{"api_key", burst}, {"name", answered.first().section('.', 2)}});
    EXPECT_EQ(again.value("msg_type").toString(), "response") << again.value("data").toString().toStdString();
    queue("guest." + key("calm"));
    EXPECT_EQ(createQueue({{"api_key", key("calm")}}).value("msg_type").toString(), "response");
    // The repeated request took the place of its own queue, so the total stays at the cap.
    EXPECT_EQ(burstQueues().size(), cap());
}

TEST_F(GuestQueues, AnotherKeyIsServedBeforeTheRestOfABurst)
{
    start();
    guest_queues& guests = api().guestQueues();
    // Shared with the callbacks, which may still run after a failed ASSERT has left the test.
    const auto served = std::make_shared<QStringList>();
    std::vector<tarvex::Promise<void>> asked;
    const auto ask = [&](const QString& k, const QString& name) {
        asked.push_back(guests.create(request({k}, name)));
        asked.back().then([served, name] { *served << name; });
    };
    // All asked before the broker confirms anything, a0 is under way meanwhile: each key gets
    // one operation per round, and a key that asks later is not served after the rest of a
    // burst.
    for (int i = 0; i < 8; ++i)
        ask(key("a"), QStringLiteral("a%1").arg(i));
    for (int i = 0; i < 4; ++i)
        ask(key("b"), QStringLiteral("b%1").arg(i));
    ask(key("c"), "c0");
    ASSERT_TRUE(testenv::waitUntil([&] { return served->size() == int(asked.size()); }, 20000))
        << served->join(' ').toStdString();
    // Rounds over the keys that still have work: a0 b0 c0, then a and b alternate until b's four
    // are done, and a's remaining four follow alone. The names are noted as the promises resolve,
    // so this is the order of completion.
    EXPECT_EQ(served->join(' ').toStdString(), "a0 b0 c0 a1 b1 a2 b2 a3 b3 a4 a5 a6 a7");
}

TEST_F(GuestQueues, OneKeysRequestsAreBoundedWhileTheyWait)
{
    start();
    guest_queues& guests = api().guestQueues();
    struct Case {
        const char* name;
        std::function<guest_queue_request(const QString& key, int i)> nth;
        QString refusal; // of the request after the cap
    };
    // The first row reaches the cap with different queues. The second names one queue throughout,
    // so only the number of unanswered requests can stop it. In the third the second key changes
    // each time, so a refusal shows that the first key is the one charged.
    const Case cases[] = {
        {"a new name each time", [&](const QString& k, int i) { return request({k}, QStringLiteral("n%1").arg(i)); },
         overCap()},
        {"the same name again and again", [&](const QString& k, int) { return request({k}, "same"); },
         tooManyUnderWay()},
        {"a list counts for its first key",
         [&](const QString& k, int i) { return request({k, key("x") + QString::number(i)}, QStringLiteral("n%1").arg(i)); },
         overCap()},
    };
    int row = 0;
    for (const Case& c : cases) {
        // A fresh key for each row, so the queues and requests of one row don't count in the next.
        const QString k = key("row") + QString::number(row++);
        std::vector<tarvex::Promise<void>> accepted;
        for (int i = 0; i < cap(); ++i)
            accepted.push_back(guests.create(c.nth(k, i)));
        // Asked with no event processed since the first, so all the accepted ones are still under
        // way, and the refusal must be there when create() returns.
        const tarvex::Promise<void> over = guests.create(c.nth(k, cap()));
        EXPECT_TRUE(over.isRejected()) << c.name << ": refused at once";
        EXPECT_EQ(errorText(over).toStdString(), c.refusal.toStdString()) << c.name;
        // The refusal must not disturb those accepted before it: each still has to finish, and
        // finish well.
        ASSERT_TRUE(testenv::waitUntil(
            [&] {
                for (const auto& p : accepted)
                    if (p.isPending())
                        return false;
                return true;
            },
            30000))
            << c.name;
        for (const auto& p : accepted)
            EXPECT_TRUE(p.isFulfilled()) << c.name << ": " << errorText(p).toStdString();
    }
}

} // namespace
