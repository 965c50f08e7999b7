// Which instance takes a broker request: a table of cases with two instances.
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
        {"no sharded key: every instance", R"({"msg_type":"stats"})", true, true},
        {"4 belongs to instance 0", R"({"msg_type":"stats","sharded":4})", true, false},
        {"5 belongs to instance 1", R"({"msg_type":"stats","sharded":5})", false, true},
        {"text counts as 0", R"({"msg_type":"stats","sharded":"5"})", true, false},
        {"a fraction counts as 0", R"({"msg_type":"stats","sharded":5.5})", true, false},
        {"a negative counts as 0", R"({"msg_type":"stats","sharded":-1})", true, false},
        {"null counts as 0", R"({"msg_type":"stats","sharded":null})", true, false},
        {"above 2^31 read unsigned", R"({"msg_type":"stats","sharded":2147483649})", false, true},
        {"above 2^32 read unsigned", R"({"msg_type":"stats","sharded":4294967297})", false, true},
        {"dl with KEY in its data's payload: every instance",
         R"({"msg_type":"dl","sharded":5,"data":{"payload":"00KEY1234"}})", true, true},
        {"dl with KEY in its own payload when it has no data", R"({"msg_type":"dl","sharded":5,"payload":"KEY"})",
         true, true},
        {"dl without KEY", R"({"msg_type":"dl","sharded":5,"data":{"payload":"00key"}})", false, true},
        {"dl whose data is not an object", R"({"msg_type":"dl","sharded":5,"data":["KEY"]})", false, true},
        {"KEY matters only to dl", R"({"msg_type":"send_dl","sharded":5,"data":{"payload":"KEY"}})", false, true},
    };
    for (const Case& c : cases) {
        const QJsonObject r = QJsonDocument::fromJson(c.request).object();
        EXPECT_EQ(instance_takes_request(r, Shard{2, 0}), c.instance0) << c.name;
        EXPECT_EQ(instance_takes_request(r, Shard{2, 1}), c.instance1) << c.name;
        EXPECT_TRUE(instance_takes_request(r, Shard{1, 0})) << c.name << ": one instance takes all";
    }
}
