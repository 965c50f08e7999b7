// Which instance takes a broker request: a table of cases with two instances. Exactly one takes
// a request that carries "sharded" or that the instance rule gives one instance (a command on
// devices, a write of what all instances share); each takes the others.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "shard_rule.h"

TEST(ShardRule, TwoInstances)
{
    struct Case {
        const char* name;
        const char* request;
        bool instance0;
        bool instance1;
    };
    const Case cases[] = {
        {"no sharded key, nothing of one instance: every instance", R"({"msg_type":"stats"})", true, true},
        {"4 belongs to instance 0", R"({"msg_type":"stats","sharded":4})", true, false},
        {"5 belongs to instance 1", R"({"msg_type":"stats","sharded":5})", false, true},
        {"text counts as 0", R"({"msg_type":"stats","sharded":"5"})", true, false},
        {"a fraction counts as 0", R"({"msg_type":"stats","sharded":5.5})", true, false},
        {"a negative counts as 0", R"({"msg_type":"stats","sharded":-1})", true, false},
        {"null counts as 0", R"({"msg_type":"stats","sharded":null})", true, false},
        {"above 2^31 read unsigned", R"({"msg_type":"stats","sharded":2147483649})", false, true},
        {"above 2^32 read unsigned", R"({"msg_type":"stats","sharded":4294967297})", false, true},
        {"sharded names the instance whatever the device", R"({"msg_type":"dl","sharded":4,"data":{"modem_id":5}})",
         true, false},
        {"dl: the modem's instance", R"({"msg_type":"dl","data":{"modem_id":5,"payload":"01"}})", false, true},
        {"dl with KEY: still the modem's instance alone",
         R"({"msg_type":"dl","data":{"modem_id":5,"payload":"00[KEY4]"}})", false, true},
        {"dl read from the request itself when it has no data", R"({"msg_type":"dl","modem_id":5})", false, true},
        {"dl whose data is not an object: names no device, instance 0 refuses it",
         R"({"msg_type":"dl","data":["KEY"]})", true, false},
        {"device_write: its first device's instance",
         R"({"msg_type":"device_write","data":{"device_array":[{"modem_id":4},{"modem_id":5}]}})", true, false},
        {"a station write: instance 0", R"({"msg_type":"bs_write","data":{"bs_array":[{"bs_id":5}]}})", true, false},
        {"client relations: instance 0", R"({"msg_type":"clients","data":{}})", true, false},
    };
    for (const Case& c : cases) {
        const QJsonObject r = QJsonDocument::fromJson(c.request).object();
        EXPECT_EQ(instance_takes_request(r, Shard{2, 0}), c.instance0) << c.name;
        EXPECT_EQ(instance_takes_request(r, Shard{2, 1}), c.instance1) << c.name;
        EXPECT_TRUE(instance_takes_request(r, Shard{1, 0})) << c.name << ": one instance takes all";
    }
}

// A request under the routing key of one instance reached no other: that instance takes it
// (and refuses a device it does not serve), whatever instance the rule would name.
TEST(ShardRule, ARequestAddressedToOneInstanceIsItsOwn)
{
    const QJsonObject addressed =
        QJsonDocument::fromJson(R"({"msg_type":"dl","routingKey":"cmd.in.instance.0","data":{"modem_id":5}})").object();
    EXPECT_TRUE(instance_takes_request(addressed, Shard{2, 0}));
    const QJsonObject broadcast =
        QJsonDocument::fromJson(R"({"msg_type":"dl","routingKey":"cmd.in.ostrel_secondary","data":{"modem_id":5}})")
            .object();
    EXPECT_FALSE(instance_takes_request(broadcast, Shard{2, 0}));
    EXPECT_TRUE(instance_takes_request(broadcast, Shard{2, 1}));
}
