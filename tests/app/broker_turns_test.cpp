// One client's burst over the broker waits in that client's own line in the server's waiting
// room, never in front of another client's request, in the running program: the burst is taken
// off the API queue at once (what is over the client's share kept as its refusal, answered in its
// turn), and another client's "stats" sent after the whole burst is answered before all but a few
// of the burst's answers, whatever the burst holds. Judged by the order of the answers on the
// reply queue, not by the clock. (When the broker's queue and the engine's thread were one line for
// every client, the other client's answer came after the burst's refusals, every one of them.)
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>

#include "server_with_clients.h"

namespace {

constexpr int kWaitingPerClient = 10;
constexpr quint32 kFirstDevice = 1048577;
constexpr int kDevices = 50000;
// A client's requests handed from the waiting room and unanswered at most (request_room.h).
constexpr int kHandedPerClient = 8;

struct load {
    const char* name;
    int requests;
    std::function<QJsonObject(int)> request; // the burst's i-th
};

// Every device the key sees, searched for a frequency offset none has: seconds each.
QJsonObject slowList(const QJsonValue& keys)
{
    return {{"msg_type", "device"}, {"data", QJsonObject{{"api_key", keys}, {"limit", 0}, {"max_offset", 1000000}}}};
}

QJsonObject thousandDevices(int i)
{
    QJsonArray devices;
    for (int d = 0; d < 1000; ++d)
        devices.append(QJsonObject{{"modem_id", qint64(kFirstDevice + quint32(d))}, {"dl_strength", (i + d) % 20}});
    return {{"msg_type", "device_write"}, {"data", QJsonObject{{"api_key", "burst-key"}, {"device_array", devices}}}};
}

class BrokerTurns : public ServerWithClients, public ::testing::WithParamInterface<load> {
protected:
    void startServing()
    {
        setGeneral("COMMAND_WAITING_PER_CLIENT", QString::number(kWaitingPerClient));
        startWith([](SqliteFile& db) {
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'burst-key', 0), (2, 'other-user', 1)");
            db.exec(QStringLiteral("INSERT INTO radiomodems (id, vantri_ver, key, latitude, longitude, geo_prec, dl_mode) "
                                   "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < %2) "
                                   "SELECT %3 + x, 4, '%1', 0, 0, 0, 2 FROM n")
                        .arg(QString(64, QLatin1Char('A')))
                        .arg(kDevices - 1)
                        .arg(kFirstDevice));
        });
    }
};

} // namespace

TEST_P(BrokerTurns, AnotherClientsAnswerComesBeforeAllButAFewOfABurstsAnswers)
{
    const load& l = GetParam();
    ASSERT_NO_FATAL_FAILURE(startServing());
    // The burst's key confirmed by storage, as a client's keys are once it has been answered.
    ASSERT_EQ(call({{"msg_type", "device"}, {"data", QJsonObject{{"api_key", "burst-key"}, {"dev_ids", QJsonArray{1}}}}})
                  .value("msg_type")
                  .toString(),
              "response");

    for (int i = 0; i < l.requests; ++i)
        send(l.request(i), QString("burst-%1").arg(i));
    send({{"msg_type", "stats"}, {"data", QJsonObject{{"api_key", "other-user"}}}}, "other");

    int burstBefore = -1, burstAnswered = 0, burstRefused = 0;
    while (burstBefore < 0 || burstAnswered < l.requests) {
        const std::optional<RawMessage> m = broker->waitGet(replyQueue, 240000);
        ASSERT_TRUE(m) << "answers so far: " << burstAnswered << " of the burst, other's " << (burstBefore >= 0);
        const QJsonObject reply = QJsonDocument::fromJson(m->body).object();
        if (reply.value("cmd_id").toString() == "other") {
            EXPECT_EQ(reply.value("msg_type").toString(), "response") << m->body.toStdString();
            burstBefore = burstAnswered;
            continue;
        }
        ++burstAnswered;
        if (reply.value("data").toString().startsWith("Too many commands waiting"))
            ++burstRefused;
    }
    EXPECT_LE(burstBefore, kHandedPerClient) << "answers of the burst before the other client's";
    EXPECT_GE(burstRefused, l.requests - kHandedPerClient - kWaitingPerClient - 8)
        << "the burst past its client's share refused";
}

INSTANTIATE_TEST_SUITE_P(
    Loads, BrokerTurns,
    ::testing::Values(load{"slow_lists", 200, [](int) { return slowList("burst-key"); }},
                      load{"slow_lists_under_made_up_first_keys", 200,
                           [](int i) { return slowList(QJsonArray{QString("made-up-%1").arg(i), "burst-key"}); }},
                      load{"writes_of_a_thousand_devices", 120, thousandDevices}),
    [](const ::testing::TestParamInfo<load>& info) { return std::string(info.param.name); });
