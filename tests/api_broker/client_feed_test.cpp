// What API clients receive on the API exchange about their devices: every application
// uplink, device heartbeat and downlink status, once per API key of the device, read back by
// a client of our own bound to the routing keys on the harness's broker.
#include <QJsonDocument>
#include <QStringList>
#include <functional>

#include "api_broker_fixture.h"
#include "api_client_json.h"
#include "clock.h"
#include "rabbit_api_man.h"


// Time passes on both clocks: the wall clock the streams are paced on, the monotonic one the
// log lines count their intervals on.
[[maybe_unused]] static void timePasses(qint64 ms)
{
    tarvex::Clock::advanceMs(ms);
    tarvex::Clock::advanceMonotonicMs(ms);
}

namespace {

const QString kLiveTraffic = QStringLiteral("*.*.ul.#");

QDateTime at(qint64 s) { return QDateTime::fromSecsSinceEpoch(s, Qt::UTC); }

// Type, protocol and modem id make up the tail of the expected routing keys, T1.P2.1234, unless a
// case changes them.
vantri_dev_model device(QStringList keys)
{
    vantri_dev_model d;
    d.modem_id = 1234;
    d.hw_type = QStringLiteral("T1");
    d.protocol = QStringLiteral("P2");
    d.apikeys = std::move(keys);
    return d;
}

ultr_model uplink()
{
    // Every value is fixed, so two calls give equal models; the byte-for-byte check of the body
    // relies on that. The payload's first byte, 03, is what the MULTIPORT case resolves to
    // ZK_ELECTRO.
    ultr_model m;
    m.modem_id = 1234;
    m.station_id = 77;
    m.payload = QByteArray::fromHex("03a1");
    m.phy = UL_DBPSK_50_PROT_D;
    m.time_detected = at(1700000000);
    m.time_saved = at(1700000001);
    return m;
}

// drain() allows the first message a long wait and then stops after a short quiet, so it collects
// surplus messages too and the key lists can be compared exactly.
class ClientFeed : public ApiBrokerFixture {
protected:
    // Every message on the client's queue until it is quiet for a moment.
    std::vector<RawMessage> drain(int firstWaitMs = 5000) { return drainQueue(replyQueue, firstWaitMs, 300); }
    static QStringList keysOf(const std::vector<RawMessage>& ms) { return routingKeysOf(ms); }
};

TEST_F(ClientFeed, EachEventOncePerKeyOfTheDevice)
{
    start();
    listenAlsoOn(kLiveTraffic);

    struct Case {
        const char* name;
        std::function<void(rabbit_api_man&)> event;
        QStringList routing_keys;
    };
    // The second word of a routing key is the API key's place in the device's list, counted from
    // 0. A device without keys still publishes once, as "none" with place 0.
    const Case cases[] = {
        {"uplink of a device with two keys",
         [](rabbit_api_man& a) { a.ul_out(uplink(), device({"k1", "k2"})); },
         {"k1.0.ul.T1.P2.1234", "k2.1.ul.T1.P2.1234"}},
        {"uplink of a device without keys", [](rabbit_api_man& a) { a.ul_out(uplink(), device({})); },
         {"none.0.ul.T1.P2.1234"}},
        {"MULTIPORT uplink: the protocol of its first byte",
         [](rabbit_api_man& a) {
             // multiport_protocol stays unset, so the expected name can come only from the
             // payload.
             vantri_dev_model d = device({"k1"});
             d.protocol = QStringLiteral("MULTIPORT");
             a.ul_out(uplink(), d);
         },
         {"k1.0.ul.T1.ZK_ELECTRO.1234"}},
        {"MULTIPORT heartbeat: the device's latest protocol",
         [](rabbit_api_man& a) {
             // A heartbeat model has no payload here to tell the protocol, so the device's
             // multiport_protocol has to supply it.
             vantri_dev_model d = device({"k1"});
             d.protocol = QStringLiteral("MULTIPORT");
             d.multiport_protocol = QStringLiteral("ZK_GAS");
             hb_model h;
             h.modem_id = 1234;
             a.dev_hb_out(h, d);
         },
         {"k1.0.ul.T1.ZK_GAS.1234"}},
        {"downlink status: the downlink's own protocol",
         [](rabbit_api_man& a) {
             // ZK_HEAT differs from the device's own P2, so the routing key shows which of the two
             // was used.
             dlapp_model r;
             r.modem_id = 1234;
             r.tag_id = QStringLiteral("plain-id");
             r.status = dlapp_model::dl_queued;
             r.protocol = QStringLiteral("ZK_HEAT");
             a.dl_status_change(r, device({"k1", "k2", "k3"}));
         },
         {"k1.0.ul.T1.ZK_HEAT.1234", "k2.1.ul.T1.ZK_HEAT.1234", "k3.2.ul.T1.ZK_HEAT.1234"}},
        {"a key holding %1 stays literal", [](rabbit_api_man& a) { a.ul_out(uplink(), device({"a%1b", "c%2"})); },
         {"a%1b.0.ul.T1.P2.1234", "c%2.1.ul.T1.P2.1234"}},
    };
    // All cases share one connection and queue; draining after each event keeps its messages out
    // of the next case.
    for (const Case& c : cases) {
        c.event(api());
        const std::vector<RawMessage> got = drain();
        EXPECT_EQ(keysOf(got), c.routing_keys) << c.name;
        // front() is reached only when there is a message, so an empty result fails the key
        // comparison above and nothing more.
        for (const RawMessage& m : got)
            EXPECT_EQ(m.body, got.front().body) << c.name << ": one body for every key";
    }

    // The body on the wire is the codec's, byte for byte.
    api().ul_out(uplink(), device({"k1"}));
    const std::vector<RawMessage> one = drain();
    // ASSERT rather than EXPECT: front() on an empty vector below would be undefined.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.front().body, toJson(uplink(), device({"k1"})).toJson(QJsonDocument::Compact));
}

TEST_F(ClientFeed, RoutingKeyTooLongIsDroppedAloneAndThePublisherStaysUp)
{
    // With both clocks held, the interval between log lines passes only where timePasses() moves
    // them.
    tarvex::FixedClockScope clock(tarvex::Clock::nowMs());
    tarvex::FixedMonotonicScope monotonic;
    start();
    listenAlsoOn(kLiveTraffic);
    // The first key comes to 250 + 16 = 266 bytes, over AMQP's limit of 255 for a routing key. The
    // second keeps its place 1 although the first is dropped.
    api().ul_out(uplink(), device({QString(250, QLatin1Char('x')), QStringLiteral("k1")}));
    EXPECT_EQ(keysOf(drain()), QStringList{"k1.1.ul.T1.P2.1234"});
    EXPECT_FALSE(newLogLines().filter(QStringLiteral("routing key longer than 255 bytes")).isEmpty());
    // A further uplink on the same connection shows that the dropped key did not take the
    // publisher down.
    api().ul_out(uplink(), device({"k2"}));
    EXPECT_EQ(keysOf(drain()), QStringList{"k2.0.ul.T1.P2.1234"});

    // A device whose stored type makes every key too long: its traffic is left out with a
    // line now and then, not one per message.
    timePasses(10000);
    vantri_dev_model poisoned = device({"k1", "k2"});
    // 300 characters of type exceed the limit by themselves, however short the API key is.
    poisoned.hw_type = QString(300, QChar(1));
    for (int i = 0; i < 200; ++i)
        api().ul_out(uplink(), poisoned);
    // Published after the flood, this message must be the only one to arrive.
    api().ul_out(uplink(), device({"k3"}));
    EXPECT_EQ(keysOf(drain()), QStringList{"k3.0.ul.T1.P2.1234"});
    EXPECT_EQ(newLogLines().filter(QStringLiteral("routing key longer than 255 bytes")).size(), 1);
    timePasses(10000);
    api().ul_out(uplink(), poisoned);
    // The loop dropped 200 x 2 = 400 keys, one of them with the line counted above. The 399 silent
    // ones and the first key of this uplink make 400; its second key is silent again.
    EXPECT_EQ(newLogLines().filter(QStringLiteral("routing key longer than 255 bytes; 400 so since")).size(), 1);
}

TEST_F(ClientFeed, QuietModePublishesNothing)
{
    Options quiet;
    quiet.quiet = true;
    start(quiet);
    listenAlsoOn(kLiveTraffic);
    dlapp_model r;
    // The id has the prefix that a secondary connection lets through, and quiet mode must hold it
    // back all the same.
    r.tag_id = QStringLiteral("secondary-1");
    r.status = dlapp_model::dl_queued;
    api().ul_out(uplink(), device({"k1"}));
    api().dev_hb_out(hb_model(), device({"k1"}));
    api().dl_status_change(r, device({"k1"}));
    EXPECT_TRUE(silentFor(1000));
}

TEST_F(ClientFeed, SecondaryConnectionPassesOnlyItsOwnDownlinks)
{
    Options secondary;
    secondary.secondary = true;
    start(secondary);
    listenAlsoOn(kLiveTraffic);
    // Two ids must fail: one differs from the prefix only in its capital S, the other lacks it.
    // The bare word "secondary" with nothing after it still counts as a match.
    for (const char* id : {"secondary5c3e", "Secondary5c3e", "5c3e0000-plain", "secondary"}) {
        dlapp_model r;
        r.modem_id = 1234;
        r.tag_id = QString::fromLatin1(id);
        r.status = dlapp_model::dl_inprocess;
        api().dl_status_change(r, device({"k1"}));
    }
    const std::vector<RawMessage> got = drain();
    QStringList ids;
    // status_id in the body carries the tag_id, which tells the messages apart; their routing keys
    // would not, as device and key are the same for all.
    for (const RawMessage& m : got)
        ids << QJsonDocument::fromJson(m.body).object().value("status_id").toString();
    EXPECT_EQ(ids, (QStringList{"secondary5c3e", "secondary"}));
}

} // namespace
