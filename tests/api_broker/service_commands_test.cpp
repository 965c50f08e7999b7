// "stats", "stop" and "time_sync_unlock" over the broker with real storage; the client scope
// and its errors; the administrators' keys re-read with the client relations.
#include <gtest/gtest.h>

#include <QJsonArray>

#include "api_broker_fixture.h"
#include "dbman.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "test_env.h"
#include "vantri_man.h"

namespace {

// The base SetUp() must run first, since it makes the names start() uses. The two clients are
// stored before start(), because the engine copies keys and roles from the database when it is
// built.
class ServiceCommands : public ApiBrokerFixture {
protected:
    void SetUp() override
    {
        ApiBrokerFixture::SetUp();
        addClient("admin-key", client_model::admin);
        addClient("user-key", client_model::user);
        start();
    }
};

} // namespace

TEST_F(ServiceCommands, StatsAnswersWithoutAnyKey)
{
    const QJsonObject reply = call({{"msg_type", "stats"}, {"cmd_id", "s"}});
    EXPECT_EQ(reply.value("msg_type").toString(), "response");
    const QJsonObject stats = reply.value("data").toObject();
    // QJsonObject::keys() returns the keys sorted, upper case before lower, so the expected list
    // has to keep that order. The comparison is exact: a key added to the reply, or taken out of
    // it, must be changed here too.
    EXPECT_EQ(stats.keys(),
              (QStringList{"TelecomVersion", "bsOnline", "dlAppMessLast24Hour", "dlAppMessLastHour", "dlMessLast24Hour",
                           "dlMessLastHour", "dlMessPerSec", "modemsLast24Hour", "modemsLastHour", "runnedTime",
                           "successRateOfDlAppDelivery", "successRateOfDlAppDelivery_daily", "ulAppMessLast24Hour",
                           "ulAppMessLastHour", "ulAppMessPerSec", "ulMessLast24Hour", "ulMessLastHour",
                           "ulMessPerSec"}));
    EXPECT_TRUE(stats.value("runnedTime").toString().startsWith("days: "));
    // The default of -1 keeps a missing or non-numeric field from passing as the expected 0.
    EXPECT_EQ(stats.value("modemsLastHour").toInt(-1), 0);
}

TEST_F(ServiceCommands, StopFromAUserIsRefusedAndNothingStops)
{
    const QJsonObject reply = call({{"msg_type", "stop"}, {"api_key", "user-key"}});
    EXPECT_EQ(reply.value("data").toObject(), (QJsonObject{{"message", "Operation not permited"}}));
    // A second message on the reply queue within 100 ms would fail this.
    EXPECT_TRUE(silentFor(100));
}

TEST_F(ServiceCommands, TheClientScopeAndItsErrors)
{
    struct Case {
        const char* name;
        QJsonObject data;
        QString error;
    };
    // The error repeats the keys that were looked up. In the last row the blank after the comma
    // stays part of the second key, so joining "nobody" and " admin-key" with a comma and a blank
    // gives two blanks in the expected text.
    const Case cases[] = {
        {"no api_key", {}, "no api key(s) in db "},
        {"unknown key", {{"api_key", "nobody"}}, "no api key(s) in db nobody"},
        {"empty array", {{"api_key", QJsonArray()}}, "no api key(s) in db "},
        {"bare number", {{"api_key", 12345}}, "no api key(s) in db "},
        {"blank after the comma matches nothing", {{"api_key", "nobody, admin-key"}},
         "no api key(s) in db nobody,  admin-key"},
    };
    for (const Case& c : cases) {
        const QJsonObject reply = call({{"msg_type", "time_sync_unlock"}, {"data", c.data}});
        EXPECT_EQ(reply.value("msg_type").toString(), "error") << c.name;
        EXPECT_EQ(reply.value("data").toString(), c.error) << c.name;
    }
    // One unknown key next to a known one: the scope holds the known client.
    const QJsonObject mixed = call({{"msg_type", "time_sync_unlock"}, {"data", QJsonObject{{"api_key", "nobody,admin-key"}}}});
    EXPECT_EQ(mixed.value("msg_type").toString(), "response");
}

TEST_F(ServiceCommands, TimeSyncLockIsReadBySomeoneAndSetByAnAdministrator)
{
    const QJsonObject refused = call({{"msg_type", "time_sync_unlock"}, {"api_key", "user-key"}, {"lock", 1}});
    EXPECT_EQ(refused.value("msg_type").toString(), "error");
    EXPECT_EQ(refused.value("data").toString(), "Operation not permited");
    // The refused request carried a lock of 1, so this shows that it changed nothing, and the
    // table below starts from an unlocked engine.
    EXPECT_FALSE(engine().isTimeSyncLocked());

    struct Case {
        const char* name;
        QJsonValue lock; // Undefined: absent
        bool result;
        bool locked;
    };
    // The rows depend on their order, as each starts from the lock the row before it left: row 2
    // locks, so row 3, which sends no lock, reports true. "result" is true for a row that sets the
    // lock and false for one that just asks. The last row must leave the engine locked for the
    // loop after the table.
    const Case cases[] = {
        {"absent only reports", QJsonValue::Undefined, false, false},
        {"true locks", true, true, true},
        {"absent reports the lock", QJsonValue::Undefined, false, true},
        {"0 unlocks", 0, true, false},
        {"5 locks", 5, true, true},
        {"0 unlocks again", 0, true, false},
        {"1 locks", 1, true, true},
        {"false unlocks", false, true, false},
        {"2 locks", 2, true, true},
    };
    for (const Case& c : cases) {
        QJsonObject data{{"api_key", QJsonArray{"admin-key"}}};
        // An absent lock has to be left out of the request, since a null one is refused, as the
        // last loop shows.
        if (!c.lock.isUndefined())
            data.insert("lock", c.lock);
        const QJsonObject reply = call({{"msg_type", "time_sync_unlock"}, {"data", data}});
        EXPECT_EQ(reply.value("data").toObject(), (QJsonObject{{"lock", c.locked}, {"result", c.result}})) << c.name;
        EXPECT_EQ(engine().isTimeSyncLocked(), c.locked) << c.name;
    }
    // Neither a number nor a boolean: refused, the lock as it was.
    for (const QJsonValue& lock : {QJsonValue(QJsonValue::Null), QJsonValue("yes"), QJsonValue(0.5)}) {
        const QJsonObject reply =
            call({{"msg_type", "time_sync_unlock"}, {"data", QJsonObject{{"api_key", "admin-key"}, {"lock", lock}}}});
        EXPECT_EQ(reply.value("msg_type").toString(), "error");
        EXPECT_EQ(reply.value("data").toString(),
                  "\"lock\" must be a whole number from -2147483648 to 2147483647 or a boolean");
        // The lock is on at this point, so a null wrongly taken as 0 or false would unlock the
        // engine and be seen here.
        EXPECT_TRUE(engine().isTimeSyncLocked());
    }
}

TEST_F(ServiceCommands, ADemotedAdministratorLosesItsRightsWithTheNextRelationsRead)
{
    // start() does not make this connection, so without it the keys read from storage would not
    // reach the engine.
    QObject::connect(storagePtr().get(), &DBMan::admin_api_keys_read, &engine(), &VantriMan::update_admin_api_keys);
    EXPECT_TRUE(engine().isApiKeyAdmin("admin-key"));
    // This goes straight to the database, past the engine, which keeps its earlier list of
    // administrators until the relations are read again.
    database().CreateClientRepository()->AddOrUpdateClientInfo("admin-key", client_model::user, {}, {});
    database().CreateClientRepository()->AddOrUpdateClientInfo("new-admin", client_model::admin, {}, {});
    storagePtr()->request_all_device_client_relations();
    EXPECT_TRUE(testenv::waitUntil([&] { return !engine().isApiKeyAdmin("admin-key"); }));
    // No second wait is needed if one update replaces the whole list: the new key arrives with the
    // loss of the old one.
    EXPECT_TRUE(engine().isApiKeyAdmin("new-admin"));
    EXPECT_FALSE(engine().isApiKeyAdmin(""));
}
