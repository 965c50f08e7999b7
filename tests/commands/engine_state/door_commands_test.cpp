// The commands that need only the engine's answers, against a fake door: what they ask of the
// engine and what they make of its answers. (The access check before them is the runner's,
// tested with the access kinds.)
#include <gtest/gtest.h>

#include <QJsonObject>
#include <memory>
#include <optional>

#include "downlink_checks.h"
#include "engine_access.h"
#include "fake_engine_api.h"
#include "integration_parameter_handlers.h"
#include "pooled_connection.h"
#include "promise_errors.h"
#include "prot_api_handler.h"
#include "stop_app_handler.h"
#include "test_env.h"
#include "time_sync_unlock_handler.h"

using testcmd::FakeEngineApi;

namespace {

// Text that is not valid JSON becomes a null document without any error, so a slip in a table
// shows up as a command without data.
model::command command(const char* msg_type, const char* json)
{
    model::command c;
    c.msg_type = QString::fromLatin1(msg_type);
    c.data = QJsonDocument::fromJson(QByteArray(json));
    return c;
}

// The settled reply as compact JSON ("" for the empty document), "error: <text>", or
// "pending" when none came in time.
QString settled(const tarvex::Promise<QJsonDocument>& p, int wait_ms)
{
    std::optional<QString> out;
    p.then([&](const QJsonDocument& d) { out = QString::fromUtf8(d.toJson(QJsonDocument::Compact)); })
        .fail_any([&](const std::exception_ptr& e) {
            out = QStringLiteral("error: ") + QString::fromStdString(tarvex::exception_text(e));
        });
    // The promise may settle after then() has returned, so the result is awaited here. On a
    // timeout the optional is still empty and the caller reads "pending".
    testenv::waitUntil([&] { return out.has_value(); }, wait_ms);
    return out.value_or(QStringLiteral("pending"));
}

} // namespace

// An absent "lock" and a null one differ: the first only reports the state, the second unlocks. Of
// the values tried, just true and a non-zero number lock. "result" tells whether a change was
// asked for, so it is false for the mere report.
TEST(DoorCommands, TimeSyncLockIsReadAndSet)
{
    struct Case {
        const char* name;
        bool locked_before;
        const char* data;
        const char* reply;
        bool locked_after;
    };
    const Case cases[] = {
        {"absent: only reported", true, R"({})", R"({"lock":true,"result":false})", true},
        {"true locks", false, R"({"lock":true})", R"({"lock":true,"result":true})", true},
        {"a non-zero number locks", false, R"({"lock":7})", R"({"lock":true,"result":true})", true},
        {"false unlocks", true, R"({"lock":false})", R"({"lock":false,"result":true})", false},
        {"zero unlocks", true, R"({"lock":0})", R"({"lock":false,"result":true})", false},
        {"null unlocks", true, R"({"lock":null})", R"({"lock":false,"result":true})", false},
        {"text unlocks", true, R"({"lock":"yes"})", R"({"lock":false,"result":true})", false},
    };
    for (const Case& c : cases) {
        // A new door for each case, so the lock state starts from the row and not from the case
        // before.
        auto door = std::make_shared<FakeEngineApi>();
        door->locked = c.locked_before;
        TimeSincUnlockApiHandler h(door);
        const QJsonDocument reply = h.exec(command("time_sync_unlock", c.data));
        EXPECT_EQ(QString::fromUtf8(reply.toJson(QJsonDocument::Compact)), QString::fromLatin1(c.reply)) << c.name;
        // The door is checked besides the reply, since a reply could claim a change that never
        // reached the engine.
        EXPECT_EQ(door->locked, c.locked_after) << c.name;
    }
}

TEST(DoorCommands, StopAsksTheEngineOnceAndARefusedCallerReadsTheRowsText)
{
    auto door = std::make_shared<FakeEngineApi>();
    StopAppHandler h(door);
    EXPECT_EQ(h.exec(command("stop", R"({"api_key":"adm"})")).object().value("message").toString(),
              QStringLiteral("Service is stopped"));
    EXPECT_EQ(door->stops, 1);
    // The refusal text is made by a static function, without a handler and so without a door. The
    // count below stays at 1, showing that a refused caller stops nothing.
    EXPECT_EQ(StopAppHandler::refusal_reply(QStringLiteral("Operation not permited")).object().value("message"),
              QStringLiteral("Operation not permited"));
    EXPECT_EQ(door->stops, 1);
}

TEST(DoorCommands, ProtAnswersWithTheEnginesSnapshot)
{
    struct Case {
        const char* name;
        bool unavailable;
        const char* data;
        QString reply;
        QList<quint32> asked;
    };
    // The engine's refusal reaches a caller as its error text. (A device the engine does not hold
    // is asked of storage: prot_command_test.cpp.)
    const QString unavailable = QStringLiteral("error: ") + engine_unavailable().what();
    // Both rows expect device 10 among the asks: the handler puts the question to the engine even
    // when the answer is a refusal, and does not answer on its own beforehand.
    const Case cases[] = {
        {"held device", false, R"({"dev_id":10})", R"({"vantri_state":"idle"})", {10}},
        {"engine takes no request", true, R"({"dev_id":10})", unavailable, {10}},
    };
    for (const Case& c : cases) {
        auto door = std::make_shared<FakeEngineApi>();
        door->protocol_states.insert(10, QJsonObject{{"vantri_state", "idle"}});
        door->unavailable = c.unavailable;
        // Held by a shared pointer until the end of the case, so the handler is still there when
        // its promise settles.
        auto h = std::make_shared<ProtApiHandler>(door, std::make_shared<pooled_connection>(), 200);
        EXPECT_EQ(settled(h->exec(command("prot", c.data), command_access()), 2000), c.reply) << c.name;
        EXPECT_EQ(door->protocol_asks, c.asked) << c.name;
    }
}

// Device records are filtered by the shard and reach the engine together in one call: as instance
// 1 of 2, the handler keeps 3 and 5 out of 3, 4 and 5. The second case expects one call with no
// devices, the third no call at all; the two must not be confused.
TEST(DoorCommands, IntegrationRecordsReachTheEngineAsOneCallPerRule)
{
    struct Case {
        const char* name;
        Shard shard;
        const char* data;
        QString error;               // empty: none
        QList<QList<quint32>> calls;  // the devices of each engine call
    };
    const Case cases[] = {
        {"this instance's devices only", Shard{2, 1}, R"([{"modem_id":3},{"modem_id":4},{"modem_id":5}])", "",
         {{3, 5}}},
        {"none of them: still one call", Shard{2, 1}, R"([{"modem_id":4}])", "", {{}}},
        {"no records: no call", Shard{}, R"([])", "", {}},
        {"not an array", Shard{}, R"({"modem_id":3})", "Illegal data format!", {}},
    };
    for (const Case& c : cases) {
        auto door = std::make_shared<FakeEngineApi>();
        DeviceParametersHandler h(door, c.shard);
        QString error;
        // A wrong format is reported by an exception from exec(). With none thrown the text stays
        // empty, which is what the table means by no error.
        try {
            h.exec(command("device_parameters", c.data));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
        QList<QList<quint32>> calls;
        // Just the device ids of each call are kept, because the table compares which devices were
        // passed on and not their parameters.
        for (const dev_params_t& d : door->device_parameters)
            calls << d.keys();
        EXPECT_EQ(calls, c.calls) << c.name;
    }

    auto door = std::make_shared<FakeEngineApi>();
    // This handler takes no shard, so the stations with ids 7 and 2 must both arrive, each as its
    // own entry and in the order of the records.
    BsParametersHandler stations(door);
    stations.exec(command("bs_parameters", R"([{"bs_id":7,"comment":"c","latitude":1.5},{"bs_id":2}])"));
    ASSERT_EQ(door->station_parameters.size(), 2);
    EXPECT_EQ(door->station_parameters[0].bs_id, 7u);
    EXPECT_EQ(door->station_parameters[1].bs_id, 2u);
    // Each stored as the fields its record names, and only they.
    EXPECT_EQ(door->station_fields_named,
              (QList<station_fields>{station_field::comment | station_field::latitude, 0}));
}

TEST(DoorCommands, ADownlinkIdIsHeldUntilItsRequestIsQueued)
{
    auto door = std::make_shared<FakeEngineApi>();
    // 0 stands for "no token yet", and the wait below relies on a real token being different from
    // it.
    quint64 token = 0;
    door->claimDownlinkId("id-1").then([&](quint64 t) { token = t; });
    ASSERT_TRUE(testenv::waitUntil([&] { return token != 0; }));
    // The claim object owns the token and gives the id back when it is destroyed. It is shared so
    // that the queueing can keep it alive after the caller lets go.
    auto claim = std::make_shared<const downlink::id_claim>(door, "id-1", token);

    downlink_request request;
    request.record.tag_id = "id-1";
    request.key_authorised = true;
    bool queued = false;
    downlink::queue_on_engine(door, request, claim).then([&] { queued = true; });
    // Drops the test's own reference. Had the queueing not kept one, the id would be free from
    // here on, before the engine had taken the request.
    claim.reset();  // the queueing holds it now
    ASSERT_TRUE(testenv::waitUntil([&] { return queued; }));
    ASSERT_EQ(door->queued.size(), 1);
    // The key_authorised flag set on the request has to reach the engine along with it.
    EXPECT_EQ(door->authorised, QList<bool>{true});
    EXPECT_FALSE(door->claimed.contains("id-1")) << "given back once the engine took the request";

    // A claim dropped without a request gives its id back as well.
    // Waited for until the continuation has run: it writes to this frame.
    quint64 second = 0;
    door->claimDownlinkId("id-2").then([&](quint64 t) { second = t; });
    ASSERT_TRUE(testenv::waitUntil([&] { return second != 0; }));
    // Proves that the id is held before the claim goes; without this, the last expectation would
    // also pass if the id had never been claimed.
    ASSERT_TRUE(door->claimed.contains("id-2"));
    { downlink::id_claim dropped(door, "id-2", second); }
    EXPECT_FALSE(door->claimed.contains("id-2"));
}
