// A long "get_ul_history" replay on the real broker and a real SQLite file: it paces itself by
// its publisher's backlog, so when the broker takes the messages slowly the replay waits
// instead of queueing the whole history in memory, commands asked meanwhile are answered (the
// replay does not stand in front of their replies), and every message arrives in the end.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "api_broker_fixture.h"
#include "broker_test_util.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "iultr_repository.h"
#include "rabbit_api_db_requester.h"
#include "rabbit_api_man.h"
#include "rabbit_man_dl.h"
#include "stalling_proxy.h"
#include "test_env.h"

namespace {

const QList<client_model> kAdminScope{client_model{QStringLiteral("check"), 0, client_model::admin}};
const qint64 kT0 = 1700000000;
constexpr int kRows = 30000;
constexpr int kCommands = 10;

class LongHistory : public ApiBrokerFixture {
protected:
    // Device 10 of key "k1" with kRows application uplinks, ten a second, their payload their
    // number; an administrator key.
    void storeHistory()
    {
        vantri_dev_model d;
        d.modem_id = 10;
        d.hw_type = QStringLiteral("meter");
        d.protocol = QStringLiteral("water");
        d.no_key = true;
        database().CreateDevRepository(kAdminScope)->CreateDevice(d);
        std::list<ultr_model> rows;
        for (int i = 0; i < kRows; ++i) {
            ultr_model m;
            m.modem_id = 10;
            m.station_id = 7;
            m.time_detected = QDateTime::fromSecsSinceEpoch(kT0 + i / 10, Qt::UTC);
            m.time_saved = m.time_detected;
            m.payload = QByteArray::number(i);
            m.type = EntryType::ULAPP;
            rows.push_back(m);
        }
        database().BeginTransaction();
        database().CreateUltrRepository(kAdminScope)->AddMessages(rows);
        database().CommitTransaction();
        addClient("admin-key", client_model::admin);
        addClient("k1", client_model::user, {10});
    }
    void TearDown() override
    {
        if (!history.isEmpty())
            client().deleteQueue(history);
        ApiBrokerFixture::TearDown();
    }
    QString history;
};

QJsonObject request(QJsonObject data)
{
    return QJsonObject{{"msg_type", "get_ul_history"}, {"data", data}};
}

} // namespace

TEST_F(LongHistory, AReplayWaitsForASlowBrokerIsDeliveredWholeAndLetsCommandsThrough)
{
    StallingProxy proxy(brokertest::brokerUrl());
    Options options;
    options.broker_url = proxy.url();
    prepare(options);
    storeHistory();
    start(options);
    history = apiQueue + QStringLiteral(".history");
    client().declareQueue(history);
    client().bind(history, apiExchange, QStringLiteral("*.*.ul_history.#"));

    // The broker stops reading the replay's connection: its socket fills, then its backlog.
    ASSERT_EQ(proxy.stall((apiExchange + QStringLiteral(" history")).toUtf8()), 1);
    const QJsonObject started = call(request({{"api_key", "admin-key"}, {"limit", -1}}));
    EXPECT_EQ(started.value("msg_type").toString(), "response");
    tarvex::broker::AmqpClient& publisher = api().history_publisher()->client();
    ASSERT_TRUE(testenv::waitUntil([&] { return publisher.publishBacklog() >= rabbit_man_dl::kRoomMark; }, 60000))
        << "backlog " << publisher.publishBacklog();
    testenv::processEventsFor(1500); // an unpaced replay would keep reading pages meanwhile
    EXPECT_LE(publisher.publishBacklog(), rabbit_man_dl::kRoomMark + rabbit_api_db_requester::kPageMessages)
        << "the replay waits for room instead of queueing the history";

    // Commands are answered meanwhile.
    for (int i = 0; i < kCommands; ++i)
        publish({{"msg_type", "stats"}, {"sender", replyKey}, {"cmd_id", QStringLiteral("during-%1").arg(i)}});
    QStringList answered;
    for (int i = 0; i < kCommands; ++i)
        if (const std::optional<QJsonObject> r = nextReply())
            answered << r->value("cmd_id").toString();
    EXPECT_EQ(answered.size(), kCommands) << answered.join(' ').toStdString();

    // The broker reads again: the whole history arrives, in order.
    ASSERT_EQ(proxy.resume((apiExchange + QStringLiteral(" history")).toUtf8()), 1);
    int received = 0, outOfOrder = 0;
    for (const RawMessage& m : drainQueue(history, 30000, 5000)) {
        const QJsonObject o = QJsonDocument::fromJson(m.body).object();
        if (QByteArray::fromHex(o.value("payload").toString().toLatin1()).toInt() != received)
            ++outOfOrder;
        ++received;
    }
    EXPECT_EQ(received, kRows) << "the whole history, nothing lost";
    EXPECT_EQ(outOfOrder, 0);
}
