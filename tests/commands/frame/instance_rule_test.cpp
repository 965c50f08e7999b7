// Which instance serves a request when several share the network: the one instance that answers
// each broker request, and the refusal of a device another instance serves, on both roads.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <optional>

#include "instance_rule.h"

namespace {

// Checks how instances that share the network divide requests. A device belongs to the instance
// whose number is the device id, read unsigned, modulo the count of instances; the tables expect
// instance 0 for station writes and for downlinks that name no device, and all instances for
// reads. One test asks who answers, the next asks what an instance does with a device it does not
// serve, and the last asks which changes concern the other instances too. The tables are plain
// data: their JSON text is parsed here and handed to instance_rule together with the message type.
QJsonDocument data(const char* json)
{
    // A typo in a row's JSON raises no error: fromJson then gives a null document, and the row
    // would quietly test a request without data.
    return QJsonDocument::fromJson(json);
}

} // namespace

TEST(InstanceRule, TheOneInstanceThatAnswersABrokerRequest)
{
    // No instance has the number -1, so the table can use it for the empty optional that means no
    // single instance was chosen.
    constexpr int each = -1; // every instance answers for its own part
    const struct {
        const char* name;
        const char* msg_type;
        const char* data;
        // Expected remainders: id 8 gives 0 of two and 2 of three. Id 2147483649 gives 1 and 0;
        // its signed form -2147483647 must give the same, where a signed remainder by 2 would be
        // -1.
        int of_two;
        int of_three;
    } cases[] = {
        {"dl: the modem's instance", "dl", R"({"modem_id":7,"payload":"01"})", 1, 1},
        {"dl with a KEY of another instance: still the modem's", "dl", R"({"modem_id":7,"payload":"[KEY8]"})", 1, 1},
        {"send_dl", "send_dl", R"({"modem_id":8})", 0, 2},
        {"an id written as its digits", "send_dl", R"({"modem_id":"8"})", 0, 2},
        {"an id above 2^31 read unsigned, as the engine holds it", "send_dl", R"({"modem_id":2147483649})", 1, 0},
        {"the same id written signed", "send_dl", R"({"modem_id":-2147483647})", 1, 0},
        {"no device named: instance 0 refuses it", "dl", R"({"payload":"01"})", 0, 0},
        {"prot names its device by dev_id", "prot", R"({"dev_id":5})", 1, 2},
        {"device_write: the first element's device", "device_write",
         R"({"device_array":[{"modem_id":5},{"modem_id":6}]})", 1, 2},
        {"device_write without elements", "device_write", R"({"device_array":[]})", 0, 0},
        {"deletedevice: the first id", "deletedevice", R"({"dev_ids":[4,5]})", 0, 1},
        {"deletedevice of a single id", "deletedevice", R"({"dev_ids":5})", 1, 2},
        {"a station write: instance 0", "bs_write", R"({"bs_array":[{"bs_id":5}]})", 0, 0},
        {"a station delete", "deletestation", R"({"bs_ids":[5]})", 0, 0},
        {"the integration's stations", "bs_parameters", R"([{"bs_id":5}])", 0, 0},
        {"client relations", "clients", R"({"clients_devices":[]})", 0, 0},
        {"the integration's client relations", "clients_devices", R"([])", 0, 0},
        {"a message delete", "deletemessage", R"({"modem_id":5})", 0, 0},
        {"a read: each for its own part", "device", R"({"dev_ids":[5]})", each, each},
        {"the integration's devices: each its own", "device_parameters", R"([{"modem_id":5}])", each, each},
        {"statistics", "stats", R"({})", each, each},
        {"an unknown command: each refuses it", "nosuch", R"({"modem_id":5})", each, each},
    };
    for (const auto& c : cases) {
        // Two counts tell ids apart that one would not: 5 and 7 both leave 1 modulo 2, but 2 and 1
        // modulo 3.
        for (const auto& [instances, expected] : {std::pair<int, int>{2, c.of_two}, {3, c.of_three}}) {
            const std::optional<int> answering = instance_rule::answering_instance(c.msg_type, data(c.data), instances);
            EXPECT_EQ(answering.value_or(each), expected) << c.name << ", " << instances << " instances";
        }
        // With a single instance, an empty optional and instance 0 come to the same thing, so both
        // are accepted here.
        EXPECT_EQ(instance_rule::answering_instance(c.msg_type, data(c.data), 1).value_or(0), 0)
            << c.name << ": one instance answers everything";
    }
}

// The rule throws served_elsewhere to refuse and simply returns to accept, so the test turns both
// outcomes into one text that a table can hold.
TEST(InstanceRule, ADeviceAnotherInstanceServesIsRefusedNamingThatInstance)
{
    const struct {
        const char* name;
        const char* msg_type;
        const char* data;
        // The count of instances comes first, then this instance's number: Shard{2, 1} serves the
        // odd ids, so device 7 passes and device 8 is sent to instance 0.
        Shard shard;
        const char* refusal; // empty: served here
    } cases[] = {
        {"own modem", "dl", R"({"modem_id":7})", Shard{2, 1}, ""},
        {"another's modem", "dl", R"({"modem_id":8})", Shard{2, 1},
         "Device 8 is served by instance 0 of 2: send its commands there"},
        {"send_dl of another's", "send_dl", R"({"modem_id":7})", Shard{3, 0},
         "Device 7 is served by instance 1 of 3: send its commands there"},
        {"prot of another's", "prot", R"({"dev_id":7})", Shard{2, 0},
         "Device 7 is served by instance 1 of 2: send its commands there"},
        {"a write whose second device is another's refuses the whole request", "device_write",
         R"({"device_array":[{"modem_id":5,"hw_type":"x"},{"modem_id":6}]})", Shard{2, 1},
         "Device 6 is served by instance 0 of 2: send its commands there"},
        {"a delete of another's among its own", "deletedevice", R"({"dev_ids":[3,5,4]})", Shard{2, 1},
         "Device 4 is served by instance 0 of 2: send its commands there"},
        {"an id above 2^31, read unsigned", "deletedevice", R"({"dev_ids":[2147483649]})", Shard{2, 0},
         "Device 2147483649 is served by instance 1 of 2: send its commands there"},
        {"one instance serves every device", "dl", R"({"modem_id":8})", Shard{1, 0}, ""},
        {"a command on no device", "bs_write", R"({"bs_array":[{"bs_id":8}]})", Shard{2, 1}, ""},
        {"a read names devices it filters by", "device", R"({"dev_ids":[8]})", Shard{2, 1}, ""},
        {"no device named", "dl", R"({"payload":"01"})", Shard{2, 1}, ""},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so a row that is served here cannot inherit the refusal of the
        // row before it.
        QString refusal;
        try {
            // A list has to be checked to its end: for Shard{2, 1} the ids 3 and 5 of [3,5,4] are
            // its own, and only the last one brings the refusal.
            instance_rule::refuse_devices_served_elsewhere(c.msg_type, data(c.data), c.shard);
        } catch (const served_elsewhere& e) {
            refusal = QString::fromUtf8(e.what());
        }
        EXPECT_EQ(refusal.toStdString(), std::string(c.refusal)) << c.name;
    }
}

TEST(InstanceRule, WhatAWriteChangesOfWhatEveryInstanceHoldsInItsEngine)
{
    const struct {
        const char* name;
        const char* msg_type;
        const char* data;
        // Unsigned, because a station id may reach 4294967295, which an int cannot hold.
        std::vector<quint32> stations;
        bool relations;
    } cases[] = {
        {"station writes name their stations", "bs_write", R"({"bs_array":[{"bs_id":5},{"bs_id":4294967295}]})",
         {5, 4294967295u}, false},
        {"the integration's stations", "bs_parameters", R"([{"bs_id":7}])", {7}, false},
        {"a station delete", "deletestation", R"({"bs_ids":[8,9,8]})", {8, 9}, false},
        {"client relations", "clients", R"({"clients_devices":[]})", {}, true},
        {"the integration's client relations", "clients_devices", R"([])", {}, true},
        {"a device write changes what one instance holds", "device_write", R"({"device_array":[{"modem_id":5}]})",
         {}, false},
        {"a message delete changes only the file", "deletemessage", R"({"modem_id":5})", {}, false},
    };
    for (const auto& c : cases) {
        const instance_rule::shared_change change = instance_rule::change_of(c.msg_type, data(c.data));
        // The comparison covers order and repeats: [8,9,8] must come out as 8, 9.
        EXPECT_EQ(change.stations, c.stations) << c.name;
        EXPECT_EQ(change.relations, c.relations) << c.name;
        // tells_other_instances knows only the message type while change_of also reads the data,
        // so this line keeps the two from drifting apart when a command is added to one of them.
        EXPECT_EQ(instance_rule::tells_other_instances(c.msg_type), !change.empty()) << c.name;
    }
}
