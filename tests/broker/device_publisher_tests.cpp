// The device publisher in its own thread, against the test broker.
#include "broker_test_util.h"
#include "meta_types.h"
#include "queued_call.h"
#include "rabbit_device_publisher.h"
#include "raw_amqp.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <gtest/gtest.h>
#include <set>

using namespace brokertest;

namespace {

// Gives a test its own exchange and queue, with a plain broker connection reading back what the
// publisher sent. The publisher exists only between startPublisher() and stop(), so
// startPublisher() has to come before any publishThere().
class DevicePublisher : public ::testing::Test {
protected:
    void SetUp() override
    {
        tarvex::register_meta_types();
        log = &TestLog::instance(1, 0);
        url = brokerUrl();
        ASSERT_FALSE(url.isEmpty());
        raw = std::make_unique<RawAmqp>(url);
        exchange = unique("params.x");
        queue = unique("params.q");
        raw->declareExchange(exchange);
        raw->declareQueue(queue, false, true);
        // "#" matches any routing key, so a message sent under a wrong key still arrives and fails
        // expectEnvelope() instead of going missing.
        raw->bind(queue, exchange, "#");
    }
    void TearDown() override
    {
        // The publisher's thread has ended before its exchange is deleted, so nothing can still be
        // publishing to it.
        stop();
        raw->deleteExchange(exchange);
    }
    // Built in this thread and moved into its own, as the composition root does.
    void startPublisher(bool sendClientDevices)
    {
        // The log is one shared instance that outlives a test, so the mark keeps an earlier
        // publisher's "Connected" line from ending the wait below.
        const int mark = log->mark();
        publisher = new rabbit_device_publisher(url, exchange, "/", sendClientDevices, nullptr);
        publisher->moveToThread(&thread);
        // Deletion happens in the publisher's own thread: Qt still runs deferred deletes once
        // finished() is emitted. That is why stop() deletes nothing itself.
        QObject::connect(&thread, &QThread::finished, publisher, &QObject::deleteLater);
        thread.start();
        // Queued by name, so start() runs from the event loop of the publisher's thread; a direct
        // call would run it in the test's thread.
        QMetaObject::invokeMethod(publisher, "start", Qt::QueuedConnection);
        ASSERT_TRUE(testenv::waitUntil([&] { return !log->matching(mark, " Rabbit_man_dl: Connected").isEmpty(); }));
    }
    // Calls publish() on the publisher's thread with copies taken here, before the hand-over,
    // where the race checker sees them.
    template <class... A>
    void publishThere(const A&... args)
    {
        // The lambda captures this local pointer rather than the fixture, so the other thread
        // never reads the publisher member, which stop() resets.
        rabbit_device_publisher* p = publisher;
        tarvex::post_queued(p, [p, args...] { p->publish(args...); });
    }
    void stop()
    {
        // Makes stop() harmless when the thread was never started or has already ended.
        if (!thread.isRunning())
            return;
        thread.quit();
        // Returns only after the thread has finished, pending deletion of the publisher included,
        // so the pointer is cleared when nothing uses it any more.
        thread.wait();
        publisher = nullptr;
    }
    // Gives back fewer than count messages when a wait comes up empty, so callers check the size
    // before they index. With count 0 the queue is not touched at all.
    QList<QJsonObject> take(int count)
    {
        QList<QJsonObject> out;
        for (int i = 0; i < count; ++i) {
            const auto m = raw->waitGet(queue);
            if (!m)
                break;
            QJsonObject o = QJsonDocument::fromJson(m->body).object();
            // The routing key is not part of the body; adding it here lets expectEnvelope() check
            // body and key from one object.
            o.insert("__routing_key", m->routingKey);
            out << o;
        }
        return out;
    }
    // Absence can only be shown by waiting: 300 ms are allowed for a surplus message to arrive.
    // Call it after take(), or the expected messages count as surplus.
    bool queueStaysEmpty()
    {
        testenv::processEventsFor(300);
        return !raw->get(queue).has_value();
    }

    // Sets no manufacturer; the tests expect man_type "Zelkor" in the output, which has to come
    // from the part of hw_type before the underscore.
    static vantri_dev_model device(quint32 id)
    {
        vantri_dev_model d;
        d.modem_id = id;
        d.hw_type = "Zelkor_M1";
        return d;
    }
    static bs_model station(quint32 id)
    {
        bs_model b;
        b.bs_id = id;
        return b;
    }

    TestLog* log = nullptr;
    QString url, exchange, queue;
    std::unique_ptr<RawAmqp> raw;
    // Must have finished before the fixture is destroyed, since Qt aborts when a running QThread
    // is destroyed; stop() in TearDown() sees to that.
    QThread thread;
    // Not owned by the fixture: the thread's finished() signal deletes it.
    rabbit_device_publisher* publisher = nullptr;
};

void expectEnvelope(const QJsonObject& o, const QString& type, const QString& key)
{
    EXPECT_EQ(o.value("msg_type").toString(), type);
    EXPECT_EQ(o.value("msg_sender").toString(), "cmd.in.ostrel");
    EXPECT_EQ(o.value("__routing_key").toString(), key);
    const QString id = o.value("cmd_id").toString();
    // The length of a UUID written in braces: 32 hex digits, 4 hyphens and 2 braces.
    EXPECT_EQ(id.size(), 38);
    EXPECT_TRUE(id.startsWith('{') && id.endsWith('}')) << id.toStdString();
    EXPECT_TRUE(o.value("data").isArray());
}

} // namespace

TEST_F(DevicePublisher, DevicesGoInMessagesOfAtMost1000)
{
    startPublisher(false);
    struct Case {
        const char* name;
        int devices;
        QList<int> chunks;
    } cases[] = {
        {"empty map sends nothing", 0, {}},
        {"1000 make one message", 1000, {1000}},
        {"1001 make two", 1001, {1000, 1}},
        {"2001 make three", 2001, {1000, 1000, 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        dev_params_t devices;
        // Ids count down from 5000; with 2001 devices the last is 3000, so all of them stay above
        // the 0 that previous starts from.
        for (int i = 0; i < k.devices; ++i)
            devices.insert(quint32(5000 - i), device(quint32(5000 - i))); // inserted out of order
        const int mark = log->mark();
        publishThere(devices);
        const QList<QJsonObject> messages = take(k.chunks.size());
        ASSERT_EQ(messages.size(), k.chunks.size());
        EXPECT_TRUE(queueStaysEmpty());
        std::set<QString> ids;
        // Declared outside the message loop, so the order is checked across message borders too:
        // the single device of a last message must have a higher id than those before it.
        quint32 previous = 0;
        for (int i = 0; i < messages.size(); ++i) {
            expectEnvelope(messages[i], "device_parameters", "device.parameters");
            ids.insert(messages[i].value("cmd_id").toString());
            const QJsonArray data = messages[i].value("data").toArray();
            ASSERT_EQ(data.size(), k.chunks[i]);
            for (const QJsonValue& v : data) {
                EXPECT_EQ(v.toObject().value("man_type").toString(), "Zelkor");
                const quint32 id = quint32(v.toObject().value("modem_id").toInt());
                EXPECT_GT(id, previous) << "ascending modem id";
                previous = id;
            }
        }
        EXPECT_EQ(int(ids.size()), messages.size()) << "every message has its own cmd_id";
        // Messages can reach the queue before the publisher logs its total, so the log is counted
        // only after that line appears. The empty map logs one as well, for 0 devices.
        ASSERT_TRUE(testenv::waitUntil([&] { return !log->matching(mark, "devices, elapsed").isEmpty(); }));
        // The line says 1000 whatever the message holds: 2001 devices give three such lines,
        // although the third message carries one device.
        EXPECT_EQ(log->matching(mark, "Publish 1000 device parameter updates elapsed ").size(), k.chunks.size());
        EXPECT_EQ(log->matching(mark, QStringLiteral("Publish device parameter updates for total %1 devices, elapsed ").arg(k.devices)).size(), 1);
    }
}

// The four calls are posted in order to one thread, so the position of a message tells which call
// sent it. Unlike an empty device map, an empty station map does produce a message.
TEST_F(DevicePublisher, StationsAndSingleRecords)
{
    startPublisher(false);
    publishThere(bs_params_t());
    bs_params_t two;
    // Inserted in descending order, so finding 10 before 20 below shows that the output is sorted
    // by id.
    two.insert(20, station(20));
    two.insert(10, station(10));
    publishThere(two);
    publishThere(station(7));
    publishThere(device(99));

    const QList<QJsonObject> m = take(4);
    ASSERT_EQ(m.size(), 4);
    expectEnvelope(m[0], "bs_parameters", "bs.parameters");
    EXPECT_TRUE(m[0].value("data").toArray().isEmpty()) << "an empty station map still sends one message";
    expectEnvelope(m[1], "bs_parameters", "bs.parameters");
    ASSERT_EQ(m[1].value("data").toArray().size(), 2);
    EXPECT_EQ(m[1].value("data").toArray()[0].toObject().value("bs_id").toInt(), 10);
    EXPECT_EQ(m[1].value("data").toArray()[1].toObject().value("bs_id").toInt(), 20);
    expectEnvelope(m[2], "bs_parameters", "bs.parameters");
    EXPECT_EQ(m[2].value("data").toArray()[0].toObject().value("bs_id").toInt(), 7);
    expectEnvelope(m[3], "device_parameters", "device.parameters");
    EXPECT_EQ(m[3].value("data").toArray()[0].toObject().value("modem_id").toInt(), 99);
    EXPECT_EQ(m[3].value("data").toArray()[0].toObject().value("man_type").toString(), "Zelkor");
}

// The device map decides which keys are published; the station map only adds station ids to those
// keys.
TEST_F(DevicePublisher, ClientRelationsOneMessagePerKey)
{
    startPublisher(true);
    dev_clients_t devices, stations;
    devices.insert("key-a", {client_model::Role(1), {1, 2, 3}});
    devices.insert("key-b", {client_model::Role(0), {4}});
    // Same key as in the device map but another role, so "user" in the result can only come from
    // the device entry.
    stations.insert("key-a", {client_model::Role(0), {100}});
    stations.insert("key-only-stations", {client_model::Role(1), {200}});
    const int mark = log->mark();
    publishThere(devices, stations);
    const QList<QJsonObject> m = take(2);
    ASSERT_EQ(m.size(), 2);
    EXPECT_TRUE(queueStaysEmpty()) << "a key present only in the station map is not published";
    for (const QJsonObject& o : m)
        expectEnvelope(o, "clients_devices", "clients.devices");
    const QJsonObject a = m[0].value("data").toArray()[0].toObject();
    EXPECT_EQ(a.value("api_key").toString(), "key-a");
    EXPECT_EQ(a.value("role").toString(), "user") << "the role of the device pair";
    EXPECT_EQ(a.value("modem_ids").toArray(), QJsonArray({1, 2, 3}));
    EXPECT_EQ(a.value("station_ids").toArray(), QJsonArray({100}));
    const QJsonObject b = m[1].value("data").toArray()[0].toObject();
    EXPECT_EQ(b.value("api_key").toString(), "key-b");
    EXPECT_EQ(b.value("role").toString(), "admin");
    EXPECT_EQ(b.value("station_ids").toArray(), QJsonArray()) << "no station entry: empty station ids";
    ASSERT_TRUE(testenv::waitUntil([&] { return !log->matching(mark, "Publish total ").isEmpty(); }));
    // Only published keys count: 3 + 1 device ids make 4, and the one station is 100 of key-a,
    // because 200 belongs to the key that is skipped.
    EXPECT_EQ(log->matching(mark, "Publish total 4 client_device and 1 client_station relations for 2 clients, elapsed ").size(), 1);
}

TEST_F(DevicePublisher, ClientRelationsDeniedWithoutTheSetting)
{
    startPublisher(false);
    dev_clients_t devices;
    devices.insert("key-a", {client_model::Role(1), {1}});
    const int mark = log->mark();
    publishThere(devices, dev_clients_t());
    // Serves as a marker: it is posted after the denied call, so once it arrives the denied call
    // has been handled and its log line can be counted.
    publishThere(station(1));
    const QList<QJsonObject> m = take(1);
    ASSERT_EQ(m.size(), 1);
    EXPECT_EQ(m[0].value("msg_type").toString(), "bs_parameters") << "stations are still sent";
    EXPECT_TRUE(queueStaysEmpty());
    EXPECT_EQ(log->matching(mark, "Publish client_devices denied!").size(), 1);
}

// Bypasses publishThere(), so the overloads themselves must cope with a caller in another thread.
// The checks are that both messages arrive and keep the order of the calls.
TEST_F(DevicePublisher, DirectCallFromAnotherThreadRunsInThePublishersThread)
{
    startPublisher(false);
    // The "publishall" handler calls the map overloads directly from a pool thread.
    dev_params_t devices;
    devices.insert(1, device(1));
    publisher->publish(devices);
    bs_params_t stations;
    stations.insert(2, station(2));
    publisher->publish(stations);
    const QList<QJsonObject> m = take(2);
    ASSERT_EQ(m.size(), 2);
    EXPECT_EQ(m[0].value("msg_type").toString(), "device_parameters");
    EXPECT_EQ(m[1].value("msg_type").toString(), "bs_parameters");
}

// A device whose record is larger than one broker message (an oversize hardware type, stored
// before entry checks bounded it) is refused alone; the publications after it go out.
TEST_F(DevicePublisher, AnOversizeDeviceIsRefusedAloneAndTheNextPublicationsGoOut)
{
    startPublisher(false);
    constexpr int kLimit = 1048576;
    const MaxMessageBytesScope limit(kLimit);
    vantri_dev_model oversize = device(1);
    oversize.hw_type = QString(2 * kLimit, QChar(1)); // written back six bytes each
    const int mark = log->mark();
    publishThere(oversize);
    publishThere(device(2));
    publishThere(station(3));

    const QList<QJsonObject> m = take(2);
    ASSERT_EQ(m.size(), 2);
    expectEnvelope(m[0], "device_parameters", "device.parameters");
    EXPECT_EQ(m[0].value("data").toArray()[0].toObject().value("modem_id").toInt(), 2);
    expectEnvelope(m[1], "bs_parameters", "bs.parameters");
    EXPECT_TRUE(queueStaysEmpty());
    const QStringList refused = log->matching(mark, " was not published: ");
    ASSERT_EQ(refused.size(), 1) << log->since(mark).join('\n').toStdString();
    EXPECT_TRUE(refused[0].contains(" Error ")) << refused[0].toStdString();
    // The first part of the routing key is masked in the log, so "device.parameters" shows up as
    // "****.parameters".
    EXPECT_TRUE(refused[0].contains(" bytes to \"****.parameters\" was not published: body of "))
        << refused[0].toStdString();
    EXPECT_TRUE(refused[0].endsWith(QStringLiteral("above the maximum message size of %1 bytes").arg(kLimit)))
        << refused[0].toStdString();
    EXPECT_FALSE(refused[0].contains("\\u0001")) << "never the body";
}

// In a map publication, an oversize row costs only itself: the rows that would have shared its
// message go out, every message fits the bound, and messages close early when the bound comes
// before 1000 devices.
TEST_F(DevicePublisher, AnOversizeRowInAMapIsLeftOutAloneAndEveryMessageFits)
{
    startPublisher(false);
    constexpr int kLimit = 262144;
    // Set after the publisher has started, so the bound has to be looked up when publishing, not
    // kept from construction.
    const MaxMessageBytesScope limit(kLimit);
    // 65536 characters would fit into 262144 bytes as they are; escaped they take 393216. The row
    // is oversize only if its written form is measured.
    const QString oversizeText(kLimit / 4, QChar(1)); // written back six bytes each
    struct Case {
        const char* name;
        int rows;
        bool stations;
        quint32 oversizeId;
    } cases[] = {
        {"devices", 2500, false, 1500},
        {"stations", 2500, true, 7},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        dev_params_t devices;
        bs_params_t stations;
        for (quint32 id = 1; id <= quint32(k.rows); ++id) {
            if (k.stations) {
                bs_model b = station(id);
                b.address = id == k.oversizeId ? oversizeText : QStringLiteral("Main street %1").arg(id);
                stations.insert(id, b);
            } else {
                vantri_dev_model d = device(id);
                if (id == k.oversizeId)
                    d.hw_type = oversizeText;
                devices.insert(id, d);
            }
        }
        const int mark = log->mark();
        if (k.stations)
            publishThere(stations);
        else
            publishThere(devices);

        std::set<quint32> seen;
        quint32 previous = 0;
        int messages = 0;
        // The number of messages depends on the row sizes, so the queue is read until a wait
        // brings nothing.
        while (auto m = raw->waitGet(queue, 2000)) {
            ++messages;
            EXPECT_LE(m->body.size(), kLimit);
            const QJsonArray data = QJsonDocument::fromJson(m->body).object().value("data").toArray();
            // The limit of 1000 rows is checked for devices only; station messages are held to the
            // byte bound alone.
            if (!k.stations) {
                EXPECT_LE(data.size(), 1000);
            }
            for (const QJsonValue& v : data) {
                const quint32 id = quint32(v.toObject().value(k.stations ? "bs_id" : "modem_id").toInt());
                EXPECT_GT(id, previous) << "ascending id";
                previous = id;
                seen.insert(id);
            }
        }
        // By count alone, 2499 devices would fill 3 messages, so a fourth shows that size closed
        // one early. For stations a second message is enough.
        EXPECT_GT(messages, k.stations ? 1 : 3) << "the bound, not the count, closed messages";
        EXPECT_EQ(int(seen.size()), k.rows - 1) << "every other row went out";
        EXPECT_EQ(seen.count(k.oversizeId), 0u);
        const QStringList leftOut = log->matching(mark, " parameters left out of the publication: ");
        ASSERT_EQ(leftOut.size(), 1) << log->since(mark).join('\n').toStdString();
        EXPECT_TRUE(leftOut[0].contains(QStringLiteral(" %1 parameters left out").arg(k.oversizeId)))
            << leftOut[0].toStdString();
        EXPECT_TRUE(leftOut[0].endsWith(QStringLiteral("above the maximum message size of %1 bytes").arg(kLimit)));
        // The row must be dropped while the messages are put together. A " was not published: "
        // line would mean that a whole message was refused, along with the other rows in it.
        EXPECT_TRUE(log->matching(mark, " was not published: ").isEmpty()) << "nothing reached the refusal";
    }
}
