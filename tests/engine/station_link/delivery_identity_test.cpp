// A station-link delivery's identity crosses the thread hand-overs with its body: the real
// consumer on the test broker, the station codec on a thread of its own (queued both ways,
// as a busy server could run it) and the engine in the test's thread, with the recorder
// standing in for storage. Whatever the queues do to the timing, the uplinks reach the
// engine with the delivery that brought them, the engine's mark never passes a delivery
// whose uplink it still holds, and a delivery the broker hands over again reaches the
// engine as such.
#include "broker_test_util.h"
#include "json_man.h"
#include "queued_connection.h"
#include "rabbit_man_ul.h"
#include "radio_support.h"
#include "raw_amqp.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

using namespace radiotest;

namespace {

// A raw-form uplink of generation D from `modem` as station 7 heard it now.
QByteArray uplinkBody(quint32 modem, int header)
{
    const QJsonObject o{{"msg_type", "msg_vantri_d"},
                        {"bs_id", 7},
                        {"modem_id", int(modem)},
                        {"phy", int(UL_DBPSK_50_PROT_D)},
                        {"flags", header},
                        {"payload", "1111111111111111"},
                        {"freq_channel", 868800000},
                        {"crc_internal", 0},
                        {"signal_rssi", -100},
                        {"signal_snr", 10},
                        {"time_detected", double(kNow) / 1000.0}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

class DeliveryIdentity : public RadioTest {
protected:
    void SetUp() override
    {
        brokertest::TestLog::instance();
        url = brokertest::brokerUrl();
        ASSERT_FALSE(url.isEmpty());
        raw = std::make_unique<RawAmqp>(url);
        exchange = brokertest::unique("identity.x");
        raw->declareExchange(exchange);
        queue = brokertest::unique("identity");

        EngineConfig c;
        c.stations = {station(7)};
        c.devices = {device(1)};
        build(c);

        codecThread.setObjectName(QStringLiteral("codec"));
        codec = new JSONMan(true);
        codec->moveToThread(&codecThread);
        QObject::connect(&codecThread, &QThread::finished, codec, &QObject::deleteLater);
        codecThread.start();
        // Queued as the server queues between threads, so the thread checker sees each hand-over.
        tarvex::connect_queued(codec, &JSONMan::ul_ready, man.get(), &VantriMan::handle_ultr);
        tarvex::connect_queued(codec, &JSONMan::delivery_decoded, man.get(), &VantriMan::close_station_delivery);
        // After the engine's own slot, on the engine's thread: the engine has seen the end.
        VantriMan* engine = man.get();
        QObject::connect(
            codec, &JSONMan::delivery_decoded, engine,
            [this, engine](quint64) { tarvex::post_queued(engine, [this] { ++closedAtEngine; }); },
            Qt::DirectConnection);
    }
    void TearDown() override
    {
        link.reset();
        codecThread.quit();
        codecThread.wait();
        if (!raw)
            return;
        raw->deleteQueue(queue);
        raw->deleteExchange(exchange);
    }
    std::unique_ptr<rabbit_man_ul> consumer()
    {
        ampq_api_settings s;
        s.login = url;
        s.vhost = "/";
        s.exchange = exchange;
        s.queue_name = queue;
        s.durable = true;
        s.binds.append({exchange, "k.#"});
        auto c = std::make_unique<rabbit_man_ul>(s, 1, 0);
        c->acknowledgeWhenStored();
        return c;
    }
    // The station link wired as the server wires it; storage "holds" a set as soon as the
    // recorder has it, so the mark is acknowledged at once.
    void connectLink()
    {
        link = consumer();
        tarvex::connect_queued(link.get(), &rabbit_man_ul::delivery_received, codec, &JSONMan::parse_delivery);
        QObject::connect(link.get(), &rabbit_man_ul::acknowledgements_due, man.get(),
                         &VantriMan::flush_for_acknowledgement);
        man->set_station_window(link->prefetch());
        QObject::connect(man.get(), &VantriMan::db_confirm_stored, link.get(), &rabbit_man_ul::acknowledge_up_to);
        ASSERT_TRUE(testenv::waitUntil([&] { return link->isConsuming(); }));
    }
    void publish(const QByteArray& body) { raw->publish(exchange, "k.1", body); }
    // The delivery of each packet row handed to storage, by its radio header.
    std::map<quint32, StationDelivery> storedDeliveries() const
    {
        std::map<quint32, StationDelivery> byHeader;
        for (const auto& batch : rec.saved_ultrs)
            for (const ultr& u : batch)
                if (u.get_model().type == EntryType::UL_Uniq)
                    byHeader[u.get_model().iterator] = u.delivery;
        return byHeader;
    }

    QString url, exchange, queue;
    std::unique_ptr<RawAmqp> raw;
    QThread codecThread;
    JSONMan* codec = nullptr; // lives in codecThread, deleted when it finishes
    std::unique_ptr<rabbit_man_ul> link;
    int closedAtEngine = 0;
};

} // namespace

TEST_F(DeliveryIdentity, UplinksReachTheEngineWithTheirDeliveryAndHoldItBackWhileQueued)
{
    connectLink();
    publish(uplinkBody(1, 0x01));
    publish(uplinkBody(2, 0x05)); // a device the engine asks storage about: it waits queued
    publish("not a station message");
    publish(uplinkBody(1, 0x02));
    ASSERT_TRUE(testenv::waitUntil([&] { return closedAtEngine == 4; }));
    ASSERT_EQ(rec.questions.size(), 1u);
    EXPECT_EQ(man->ulQueueSize(), 1);

    man->flush_for_acknowledgement();
    const std::map<quint32, StationDelivery> stored = storedDeliveries();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.at(1).sequence, 1u);
    EXPECT_EQ(stored.at(2).sequence, 4u);
    EXPECT_FALSE(stored.at(1).redelivered);
    EXPECT_FALSE(stored.at(2).redelivered);
    EXPECT_TRUE(testenv::waitUntil([&] { return link->unacknowledgedCount() == 3; }))
        << "acknowledged up to the delivery before the queued uplink's, not "
        << 4 - link->unacknowledgedCount();

    man->db_all_device_params_updated(device(2), false, dlapp_model());
    QMetaObject::invokeMethod(man.get(), "processAllUplinks");
    man->flush_for_acknowledgement();
    EXPECT_EQ(storedDeliveries().size(), 3u);
    EXPECT_TRUE(testenv::waitUntil([&] { return link->unacknowledgedCount() == 0; }));
}

TEST_F(DeliveryIdentity, ADeliveryHandedOverAgainReachesTheEngineAsRedelivered)
{
    {
        // A first consumer takes the delivery and goes away before anything acknowledged it.
        auto first = consumer();
        int received = 0;
        QObject::connect(first.get(), &rabbit_man_ul::delivery_received, [&] { ++received; });
        ASSERT_TRUE(testenv::waitUntil([&] { return first->isConsuming(); }));
        publish(uplinkBody(1, 0x03));
        ASSERT_TRUE(testenv::waitUntil([&] { return received == 1; }));
    }

    connectLink();
    ASSERT_TRUE(testenv::waitUntil([&] { return closedAtEngine == 1; }));
    ASSERT_EQ(rec.uniq_tests.size(), 1u) << "storage is asked whether it holds the packet already";
    EXPECT_EQ(rec.uniq_tests[0].delivery.sequence, 1u);
    EXPECT_TRUE(rec.uniq_tests[0].delivery.redelivered);
    man->flush_for_acknowledgement();
    testenv::processEventsFor(200);
    EXPECT_EQ(link->unacknowledgedCount(), 1) << "the question holds the delivery";

    man->message_uniq(rec.uniq_tests[0], true);
    man->flush_for_acknowledgement();
    ASSERT_EQ(storedDeliveries().size(), 1u);
    EXPECT_EQ(storedDeliveries().at(3).sequence, 1u);
    EXPECT_TRUE(testenv::waitUntil([&] { return link->unacknowledgedCount() == 0; }));
}
