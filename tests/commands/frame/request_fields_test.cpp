// The request fields: each form of a field within its bound, a fault that names the field and
// where it stands, values of another form left to their reader but at a number field, where a
// number is read as written; every row of the command table with its fields; the runner
// refusing a field over its bound before the handler looks at the request and leaving out a
// record over one; the one rule for a 32-bit id; a number written in a URL's query.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <stdexcept>

#include "command_fields.h"
#include "command_params.h"
#include "command_table.h"
#include "device_phy_list.h"
#include "exceptions.h"
#include "handler_runner.h"
#include "json_read.h"
#include "phy.h"

using namespace request_fields;

namespace {

field textField(const char* key, int bytes, client_text::Form form = client_text::Form::name)
{
    field f;
    f.key = QLatin1String(key);
    f.text = text_bound{bytes, form};
    return f;
}

field numberField(const char* key, double min, double max)
{
    field f;
    f.key = QLatin1String(key);
    f.number = number_bound{true, min, max};
    return f;
}

field arrayField(const char* key, array_bound bound)
{
    field f;
    f.key = QLatin1String(key);
    f.array = std::move(bound);
    return f;
}

// An api key list, as an array or as one comma-separated text of at most 10 bytes.
field keyText(array_bound keys)
{
    field f = arrayField("k", std::move(keys));
    f.text = text_bound{10, client_text::Form::free};
    f.text_is_list = true;
    return f;
}

bool phy(const QJsonValue& v)
{
    return v.isDouble() && device_phy_list::isChannel(v.toDouble());
}

// A value for a field, and the fault it has (empty: none).
struct FaultCase {
    const char* name;
    field f;
    QJsonValue value;
    QString fault;
};

void expectFaults(const std::vector<FaultCase>& cases)
{
    for (const FaultCase& c : cases)
        EXPECT_EQ(fault(c.f, c.value), c.fault) << c.name;
}

QJsonArray numbers(int count, int first = 1)
{
    QJsonArray a;
    for (int i = 0; i < count; ++i)
        a.append(first + i);
    return a;
}

} // namespace

TEST(RequestFields, AMemberOfAFormWithoutABoundIsLeftToItsReader)
{
    array_bound two;
    two.max_elements = 2;
    const std::vector<field> fields{textField("a", 2), textField("b", 2), numberField("n", 0, 10),
                                    arrayField("l", two)};
    EXPECT_EQ(fault_in(QJsonObject{{"a", 12345}, {"b", QJsonArray{"long text"}}, {"n", 9}, {"l", "1,2,3"},
                                   {"undeclared", QString(100, 'x')}},
                       fields),
              "");
    EXPECT_EQ(fault_in(QJsonObject{{"a", "ok"}, {"b", "long"}}, fields), "\"b\" is longer than 2 bytes");
    EXPECT_EQ(fault_in(QJsonObject{{"a", "long"}, {"b", "long"}}, fields), "\"a\" is longer than 2 bytes")
        << "the first field in declared order";
}

TEST(RequestFields, EachFormWithinItsBound)
{
    array_bound two;
    two.max_elements = 2;
    array_bound twoIds;
    twoIds.max_elements = 2;
    twoIds.different_ids = true;
    array_bound keys;
    keys.max_elements = 3;
    keys.element_text = text_bound{4, client_text::Form::free};
    array_bound phys;
    phys.max_elements = device_phy_list::kMaxElements;
    phys.element = element_rule{&phy, "a phy channel"};
    array_bound records;
    records.max_elements = 3;
    records.record = {textField("t", 2), arrayField("p", phys)};

    expectFaults({
        {"number at the top", numberField("n", -5, 10), 10, ""},
        {"number one over", numberField("n", -5, 10), 11, "\"n\" must be a whole number from -5 to 10"},
        {"number one under", numberField("n", -5, 10), -6, "\"n\" must be a whole number from -5 to 10"},
        {"a fraction inside", numberField("n", -5, 10), 2.5, "\"n\" must be a whole number from -5 to 10"},
        {"a fraction over the top", numberField("n", -5, 10), 10.5, "\"n\" must be a whole number from -5 to 10"},
        {"two elements", arrayField("l", two), QJsonArray{1, 2}, ""},
        {"three elements", arrayField("l", two), QJsonArray{1, 2, 3}, "\"l\" holds more than 2 elements"},
        {"ids: repeated, two different", arrayField("l", twoIds), QJsonArray{1, 1, "1", 2, 2.0}, ""},
        {"ids: three different", arrayField("l", twoIds), QJsonArray{1, 2, "3"},
         "Too many ids in \"l\": a list may hold at most 2 different ids"},
        {"keys within", arrayField("k", keys), QJsonArray{"abcd", 5, QJsonValue::Null}, ""},
        {"a key too long", arrayField("k", keys), QJsonArray{"abcd", "abcde"}, "element 1 of \"k\" is longer than 4 bytes"},
        {"too many keys", arrayField("k", keys), QJsonArray{"a", "b", "c", "d"}, "\"k\" holds more than 3 elements"},
        {"keys as a text within", keyText(keys), ",abcd,,b,c", ""},
        {"a key of a text too long", keyText(keys), "abcd,abcde", "element 1 of \"k\" is longer than 4 bytes"},
        {"too many keys in a text", keyText(keys), "a,b,c,d", "\"k\" holds more than 3 elements"},
        {"a key text over its whole bound", keyText(keys), "a,b,c,d,e,f,g,h", "\"k\" is longer than 10 bytes"},
        {"phys known", arrayField("p", phys), QJsonArray{0, 3, 10, 17, 20, 33, 50, 51}, ""},
        {"a text is no channel", arrayField("p", phys), QJsonArray{21, "21"}, "element 1 of \"p\" is not a phy channel"},
        {"phy 4 is no channel", arrayField("p", phys), QJsonArray{21, 4}, "element 1 of \"p\" is not a phy channel"},
        {"phy -1 is no channel", arrayField("p", phys), QJsonArray{-1}, "element 0 of \"p\" is not a phy channel"},
        {"phy 21.5 is no channel", arrayField("p", phys), QJsonArray{21.5}, "element 0 of \"p\" is not a phy channel"},
        {"phy 2^32+21 is no channel", arrayField("p", phys), QJsonArray{4294967317.0},
         "element 0 of \"p\" is not a phy channel"},
        {"as many phys as channels", arrayField("p", phys), QJsonArray{21, 21, 21, 21, 21, 21, 21, 21, 21, 21,
                                                                         21, 21, 21, 21, 21, 21, 21, 21, 21, 21,
                                                                         21, 21, 21, 21, 21, 21, 21, 21},
         ""},
        {"one phy more than channels", arrayField("p", phys), numbers(29, 0), "\"p\" holds more than 28 elements"},
        {"records within", arrayField("r", records), QJsonArray{QJsonObject{{"t", "ok"}}, QJsonObject{}}, ""},
        {"a record that is no object", arrayField("r", records), QJsonArray{QJsonObject{{"t", "ok"}}, 5},
         "element 1 of \"r\" must be an object"},
        {"a record's text", arrayField("r", records), QJsonArray{QJsonObject{{"t", "ok"}}, QJsonObject{{"t", "no!"}}},
         "\"t\" in element 1 of \"r\" is longer than 2 bytes"},
        {"a record's phy list", arrayField("r", records), QJsonArray{QJsonObject{{"p", QJsonArray{24, 100}}}},
         "element 1 of \"p\" in element 0 of \"r\" is not a phy channel"},
        {"too many records", arrayField("r", records), QJsonArray{1, 2, 3, 4}, "\"r\" holds more than 3 elements"},
    });
}

// A list of ids takes one id in its place, as a number or a text of its digits, on every
// reader alike; any other value, null included, is refused naming the field: it used to be read
// as no list, so that a delete answered success and kept the device and a read lost its filter.
TEST(RequestFields, OneIdIsAListOfThatOneAndNothingElseIsAList)
{
    const QString wanted = "\"l\" must be a whole number from -2147483648 to 4294967295 or an array of them";
    struct Case {
        const char* name;
        QJsonValue value;
        QString fault;
        std::vector<int> read; // by params::id_list and params::int_list
    };
    const Case cases[] = {
        {"a number", 206766372, "", {206766372}},
        {"the text of its digits", "7303", "", {7303}},
        {"an id above 2^31-1", 4294967294.0, "", {-2}},
        {"an array", QJsonArray{7303, "7304"}, "", {7303, 7304}},
        {"an empty array", QJsonArray{}, "", {}},
        {"an object", QJsonObject{{"a", 1}}, wanted, {}},
        {"a boolean", true, wanted, {}},
        {"null", QJsonValue::Null, wanted, {}},
        {"a text of two ids", "1,2", wanted, {}},
        {"a fraction", 2.5, wanted, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fault(ids("l"), c.value), c.fault) << c.name;
        EXPECT_EQ(fault(relations("l"), c.value), c.fault) << c.name << ": a client's relations alike";
        const QJsonObject data{{"l", c.value}};
        EXPECT_EQ(params::id_list(data, "l"), c.read) << c.name;
        EXPECT_EQ(params::int_list(data, "l"), c.read) << c.name;
    }
    EXPECT_EQ(fault_in(QJsonObject{}, {ids("l")}), "") << "an absent list is no filter";
}

// A record a write names is an object with its id; the records are an array. The integration's
// records of the same kinds are left out alone for it (TheRunnerLeavesOutARecordOverABound).
TEST(RequestFields, ARecordIsAnObjectNamingItsId)
{
    const std::vector<field> deviceWrite{records("device_array", device_record())};
    const std::vector<field> stationWrite{records("bs_array", station_record())};
    struct Case {
        const char* name;
        const std::vector<field>& fields;
        QJsonObject data;
        QString fault;
    };
    const QJsonObject device{{"modem_id", 10}};
    const Case cases[] = {
        {"devices", deviceWrite, {{"device_array", QJsonArray{device, QJsonObject{{"modem_id", "11"}}}}}, ""},
        {"a device that is no object", deviceWrite, {{"device_array", QJsonArray{device, 5}}},
         "element 1 of \"device_array\" must be an object"},
        {"a device named by nothing", deviceWrite,
         {{"device_array", QJsonArray{device, QJsonObject{{"hw_type", "meter"}}}}},
         "\"modem_id\" in element 1 of \"device_array\" is missing"},
        {"a device named by null", deviceWrite, {{"device_array", QJsonArray{QJsonObject{{"modem_id", QJsonValue::Null}}}}},
         "\"modem_id\" in element 0 of \"device_array\" must be a whole number from -2147483648 to 4294967295"},
        {"devices given as an object", deviceWrite, {{"device_array", device}}, "\"device_array\" must be an array"},
        {"devices given as null: none", deviceWrite, {{"device_array", QJsonValue::Null}}, ""},
        {"a station named by nothing", stationWrite, {{"bs_array", QJsonArray{QJsonObject{{"comment", "c"}}}}},
         "\"bs_id\" in element 0 of \"bs_array\" is missing"},
        {"a station that is no object", stationWrite, {{"bs_array", QJsonArray{"7303"}}},
         "element 0 of \"bs_array\" must be an object"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fault_in(c.data, c.fields), c.fault) << c.name;
}

// A closed set takes exactly the names a read shows (the name a read shows for no value
// included), nothing else, not even null: "drx" used to be stored as NRX, "bogus" as DL_PSK_200,
// "sma" as PCB, "UL_CARRIER" as a phy no read can show.
TEST(RequestFields, AClosedSetTakesExactlyTheNamesAReadShows)
{
    const std::vector<field> record = device_record();
    auto deviceFault = [&](const char* key, const QJsonValue& v) {
        return fault_in(QJsonObject{{"modem_id", 10}, {QLatin1String(key), v}}, record);
    };
    const QString modes = "NRX, DRX, CRX, TRANSPARENT, OFF or INVALID";
    const QString phys = packet_phy_names().join(", ") + " or UNKNOWN";
    struct Case {
        const char* key;
        QJsonValue value;
        QString fault; // after the field's name
    };
    const Case cases[] = {
        {"dl_mode", "drx", "must be " + modes},
        {"dl_mode", "BOGUS", "must be " + modes},
        {"dl_mode", "", "must be " + modes},
        {"dl_mode", "TRANSPARRENT", "must be " + modes},
        {"dl_mode", QJsonValue::Null, "must be a text"},
        {"dl_mode", 1, "must be a text"},
        {"dl_phy", "bogus", "must be " + phys},
        {"dl_phy", "dl_psk_200", "must be " + phys},
        {"ul_phy", "UL_CARRIER", "must be " + phys},
        {"ul_phy", "OSC_CAL", "must be " + phys},
        {"tx_antenna", "sma", "must be PCB or SMA"},
        {"rx_antenna", "XYZ", "must be PCB or SMA"},
        {"rx_antenna", QJsonValue::Null, "must be a text"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(deviceFault(c.key, c.value), QStringLiteral("\"%1\" %2").arg(c.key, c.fault))
            << c.key << " " << c.value.toString().toStdString();

    // Every name a read can show is taken back.
    for (int v = -5; v <= 300; ++v) {
        const auto phy = static_cast<vantri_phy_channel_t>(v);
        EXPECT_EQ(deviceFault("dl_phy", packet_phy_name(phy)), "") << v;
        EXPECT_EQ(deviceFault("ul_phy", packet_phy_name(phy)), "") << v;
    }
    for (int v = -5; v <= 10; ++v)
        EXPECT_EQ(deviceFault("dl_mode", vantri_str_from_mode(static_cast<vantri_mode_t>(v))), "") << v;
    for (int v = -1; v <= 3; ++v)
        EXPECT_EQ(deviceFault("tx_antenna", vantri_str_from_antenna(static_cast<vantri_rf_antenna_t>(v))), "") << v;

    // A filter on a set takes its names, or the empty text for any; where it is matched by the
    // engine's own reading, only the names that name a value.
    EXPECT_EQ(fault(mode_filter("dl_mode"), ""), "");
    EXPECT_EQ(fault(mode_filter("dl_mode"), "INVALID"), "\"dl_mode\" must be NRX, DRX, CRX, TRANSPARENT, OFF or empty");
    EXPECT_EQ(fault(phy_filter("ul_phy"), "UNKNOWN"), "");
    EXPECT_EQ(fault(phy_filter("ul_phy"), "ul_psk_200"),
              "\"ul_phy\" must be " + packet_phy_names().join(", ") + ", UNKNOWN or empty");
    const command_row* report = CommandTable::standard().find("stinfo");
    EXPECT_EQ(fault_in(QJsonObject{{"mode", "drx"}}, report->fields.members),
              "\"mode\" must be NRX, DRX, CRX, TRANSPARENT or OFF");
    EXPECT_EQ(fault_in(QJsonObject{{"dl_phy", "UNKNOWN"}}, report->fields.members),
              "\"dl_phy\" must be " + packet_phy_names().mid(0, 25).join(", ") + " or UL_DBPSK_25600_PROT_E");
    const command_row* downlink = CommandTable::standard().find("dl");
    EXPECT_EQ(fault_in(QJsonObject{{"dl_phy", "DL_PSK_500"}}, downlink->fields.members), "");
    EXPECT_NE(fault_in(QJsonObject{{"dl_phy", "bogus"}}, downlink->fields.members), "") << "it used to queue phy 0";
}

// A device key is all its 64 hexadecimal digits, or empty to clear it: "zz-not-hex-zz" used to
// clear the key, and a short or separated text to store a key nobody gave.
TEST(RequestFields, ADeviceKeyIsAllItsDigitsOrEmpty)
{
    const QString wanted = "\"key\" must be 64 hexadecimal digits, or empty to clear the key";
    const QString digits = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
    struct Case {
        const char* name;
        QJsonValue key;
        QString fault;
    };
    const Case cases[] = {
        {"64 digits of both cases", digits, ""},
        {"empty: cleared", "", ""},
        {"not hexadecimal", "zz-not-hex-zz", wanted},
        {"63 digits", digits.left(63), wanted},
        {"65 digits", digits + "0", wanted},
        {"separated", digits.left(32) + " " + digits.left(32), wanted},
        {"a non-digit among 64", digits.left(63) + "g", wanted},
        {"null", QJsonValue::Null, "\"key\" must be a text"},
        {"a number", 12, "\"key\" must be a text"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fault_in(QJsonObject{{"modem_id", 10}, {"key", c.key}}, device_record()), c.fault) << c.name;
}

// A payload is hexadecimal digits of whole bytes around at most one placeholder, on every
// downlink command: "01GG02" used to go out as 0102, "012" as 0012, "zz" as an empty downlink.
TEST(RequestFields, APayloadIsHexadecimalDigitsOfWholeBytes)
{
    struct Case {
        const char* payload;
        QString fault; // after "\"payload\" "
    };
    const Case cases[] = {
        {"0102", ""},
        {"0a0B", ""},
        {"", ""},
        {"0102[KEY123]0A", ""},
        {"[TIME]", ""},
        {"01GG02", "holds a character that is no hexadecimal digit"},
        {"zz", "holds a character that is no hexadecimal digit"},
        {"01 02", "holds a character that is no hexadecimal digit"},
        {"01]02", "holds a character that is no hexadecimal digit"},
        {"012", "holds half a byte"},
        {"01[TIME]2", "holds half a byte"},
        {"0[TIME]12", "holds half a byte before its placeholder"},
        {"01[TIME", "holds a placeholder without its closing bracket"},
        {"01[A]02[B]", "holds more than one placeholder"},
        {"01[A[B]02", "holds more than one placeholder"},
    };
    for (const char* command : {"dl", "send_dl"})
        for (const Case& c : cases)
            EXPECT_EQ(fault_in(QJsonObject{{"payload", c.payload}}, CommandTable::standard().find(command)->fields.members),
                      c.fault.isEmpty() ? QString() : "\"payload\" " + c.fault)
                << command << " " << c.payload;
}

// A flag stored as 0 or 1 takes 0 or 1: 5 and -1 used to be stored as 1.
TEST(RequestFields, AFlagIsZeroOrOne)
{
    for (const char* key : {"ul_foreigh_access", "dl_foreigh_access"})
        for (const QJsonValue& v : {QJsonValue(5), QJsonValue(-1), QJsonValue(true)})
            EXPECT_EQ(fault_in(QJsonObject{{"bs_id", 1}, {QLatin1String(key), v}}, station_record()),
                      QStringLiteral("\"%1\" must be a whole number from 0 to 1").arg(key))
                << key;
    for (const char* command : {"dl", "send_dl"})
        EXPECT_EQ(fault_in(QJsonObject{{"f_ack", 2}}, CommandTable::standard().find(command)->fields.members),
                  "\"f_ack\" must be a whole number from 0 to 1")
            << command;
    EXPECT_EQ(fault_in(QJsonObject{{"bs_id", 1}, {"ul_foreigh_access", 0}, {"dl_foreigh_access", 1}}, station_record()),
              "");
}

// A downlink id a client names is a short text: any other would be stored as given (an id of
// another type as the empty id).
TEST(RequestFields, ADownlinkIdIsANonEmptyShortText)
{
    const QString empty = "\"tag_id\" must be a non-empty string";
    struct Case {
        const char* label;
        QJsonValue id;
        QString fault;
    };
    const Case cases[] = {
        {"a UUID", "0f8fad5b-d9cb-469f-a165-70867728950e", ""},
        {"128 bytes", QString(128, 'i'), ""},
        {"129 bytes", QString(129, 'i'), "\"tag_id\" is longer than 128 bytes"},
        {"a control character", "a\nb", "\"tag_id\" holds a control character"},
        {"empty", "", empty},
        {"a number", 5, empty},
        {"a boolean", true, empty},
        {"null names none: the server makes one", QJsonValue::Null, ""},
        {"an array", QJsonArray{"id"}, empty},
        {"an object", QJsonObject{{"id", "x"}}, empty},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fault(downlink_id("tag_id"), c.id), c.fault) << c.label;
}

// The phy channels the device lists may hold are the values the phy names name.
TEST(RequestFields, APhyChannelIsAValueWithAName)
{
    int channels = 0;
    for (int v = -5; v <= 300; ++v) {
        const bool named = !station_phy_name(static_cast<vantri_phy_channel_t>(v)).isEmpty();
        EXPECT_EQ(device_phy_list::isChannel(v), named) << v;
        channels += named ? 1 : 0;
    }
    EXPECT_EQ(channels, device_phy_list::kMaxElements);
}

// The fields are a column of the command table: the runner checks a request against its own
// row's, and an integration command's records have theirs.
TEST(RequestFields, EveryRowOfTheCommandTableHoldsItsFields)
{
    for (const command_row& row : CommandTable::standard().rows())
        EXPECT_EQ(CommandTable::standard().rule(row.msg_type).fields, &row.fields) << row.msg_type.toStdString();
    for (const char* integration : {"device_parameters", "clients_devices", "bs_parameters"})
        EXPECT_FALSE(CommandTable::standard().find(integration)->fields.records.empty())
            << integration << ": its data is an array of records";
    EXPECT_EQ(CommandTable::standard().rule("nothing").fields, nullptr);
}

// A number field takes a JSON number of its kind and nothing else: no text, boolean, null or
// fraction is ever read as a number it is not (as 0, or as the default).
TEST(RequestFields, ANumberIsReadAsWritten)
{
    const QString whole32 = "\"n\" must be a whole number from -2147483648 to 2147483647";
    const QString anId = "\"n\" must be a whole number from -2147483648 to 4294967295";
    expectFaults({
        {"whole", whole("n"), 446000000, ""},
        {"whole, written with a point", whole("n"), 446000000.0, ""},
        {"whole, a fraction", whole("n"), 446000000.5, whole32},
        {"whole, a text of digits", whole("n"), "446000001", whole32},
        {"whole, a boolean", whole("n"), true, whole32},
        {"whole, null", whole("n"), QJsonValue::Null, whole32},
        {"whole, an array", whole("n"), QJsonArray{1}, whole32},
        {"whole, an object", whole("n"), QJsonObject{{"n", 1}}, whole32},
        {"whole, 2^31", whole("n"), 2147483648.0, whole32},
        {"an id, unsigned", id("n"), 4294967294.0, ""},
        {"an id, signed", id("n"), -2, ""},
        {"an id, 2^32", id("n"), 4294967296.0, anId},
        {"an id, a text of its digits", id("n"), "4294967294", ""},
        {"an id, a text of its signed digits", id("n"), "-2", ""},
        {"an id, a text beyond 32 bits", id("n"), "4294967296", anId},
        {"an id, a text with a fraction", id("n"), "2.0", anId},
        {"32 bits, a time after 2038", bits32("n"), 4102444800.0, ""},
        {"a range", whole("n", 0, 65535), 65536, "\"n\" must be a whole number from 0 to 65535"},
        {"a switch, a boolean", whole_or_boolean("n"), false, ""},
        {"a switch, a number", whole_or_boolean("n"), 1, ""},
        {"a switch, a text", whole_or_boolean("n"), "1",
         "\"n\" must be a whole number from -2147483648 to 2147483647 or a boolean"},
        {"a latitude", real("n", -90, 90), 55.75, ""},
        {"a latitude at its end", real("n", -90, 90), -90, ""},
        {"a latitude over", real("n", -90, 90), 90.001, "\"n\" must be a number from -90 to 90"},
        {"a latitude of 1e3", real("n", -90, 90), 1e3, "\"n\" must be a number from -90 to 90"},
        {"a longitude under", real("n", -180, 180), -180.5, "\"n\" must be a number from -180 to 180"},
        {"a real number, a text", real("n", -90, 90), "55.75", "\"n\" must be a number from -90 to 90"},
        {"a real number, null", real("n", -90, 90), QJsonValue::Null, "\"n\" must be a number from -90 to 90"},
    });
    EXPECT_EQ(fault_in(QJsonObject{{"x", 1}}, {whole("n")}), "") << "an absent number is its reader's default";
    EXPECT_EQ(fault_in(QJsonObject{{"device_array", QJsonArray{QJsonObject{{"modem_id", 10}, {"dl_base_freq", "1"}}}}},
                       {records("device_array", device_record())}),
              "\"dl_base_freq\" in element 0 of \"device_array\" must be a whole number from -2147483648 to 2147483647")
        << "nested records alike";
}

// A text or a list a write stores is taken in its own kind only (null reads as none, but for a
// name of a closed set): a phy name given as a number used to be answered success and change
// nothing.
TEST(RequestFields, AWrittenFieldOfAnotherKindIsRefused)
{
    auto deviceFault = [](const QJsonObject& record) { return fault_in(record, device_record()); };
    auto stationFault = [](const QJsonObject& record) { return fault_in(record, station_record()); };
    EXPECT_EQ(deviceFault({{"modem_id", 10}, {"dl_phy", 5}}), "\"dl_phy\" must be a text");
    EXPECT_EQ(deviceFault({{"modem_id", 10}, {"hw_type", true}}), "\"hw_type\" must be a text");
    EXPECT_EQ(deviceFault({{"modem_id", 10}, {"key", QJsonArray{"a"}}}), "\"key\" must be a text");
    EXPECT_EQ(deviceFault({{"modem_id", 10}, {"ul_bitrates", "21,24"}}), "\"ul_bitrates\" must be an array");
    EXPECT_EQ(deviceFault({{"modem_id", 10}, {"hw_type", QJsonValue::Null}, {"ul_bitrates", QJsonValue::Null}}), "");
    EXPECT_EQ(deviceFault({{"modem_id", 10}, {"dl_phy", QJsonValue::Null}}), "\"dl_phy\" must be a text")
        << "null would read as a phy it does not name";
    EXPECT_EQ(deviceFault({{"modem_id", "10"}, {"dl_phy", "UNKNOWN"}, {"ul_bitrates", QJsonArray{21}}}), "");
    EXPECT_EQ(stationFault({{"bs_id", 1}, {"comment", 5}}), "\"comment\" must be a text");
    EXPECT_EQ(stationFault({{"bs_id", 1}, {"latitude", 1e3}}), "\"latitude\" must be a number from -90 to 90");
    EXPECT_EQ(stationFault({{"bs_id", 1}, {"longitude", -181}}), "\"longitude\" must be a number from -180 to 180");
    EXPECT_EQ(stationFault({{"bs_id", 1}, {"latitude", -90}, {"longitude", 180}}), "");
    EXPECT_EQ(fault_in(QJsonObject{{"type", 5}}, {compared("type")}), "") << "a text only compared is left to its reader";
}

// One rule reads every device and station id, single or in a list: a whole number from -2^31
// to 2^32-1, both forms of an id above 2^31-1 naming it, written as a number or as decimal
// digits. A fraction, a boolean or any other text is no id.
TEST(RequestFields, OneRuleForA32BitId)
{
    struct Case {
        const char* name;
        QJsonValue value;
        bool is_id;
        quint32 id;
    };
    const Case cases[] = {
        {"small", 1234, true, 1234},
        {"above 2^31-1", 2147483649.0, true, 2147483649u},
        {"the same id written signed", -2147483647, true, 2147483649u},
        {"-1 is the highest id", -1, true, 4294967295u},
        {"2^32-1", 4294967295.0, true, 4294967295u},
        {"-2^31", -2147483648.0, true, 2147483648u},
        {"decimal digits", "4294967294", true, 4294967294u},
        {"decimal digits, signed", "-2", true, 4294967294u},
        {"a whole number written with a point", 15.0, true, 15},
        {"2^32", 4294967296.0, false, 0},
        {"below -2^31", -2147483649.0, false, 0},
        {"1e300", 1e300, false, 0},
        {"a fraction", 12.5, false, 0},
        {"digits beyond 32 bits", "4294967296", false, 0},
        {"a text that is no number", "12a", false, 0},
        {"a text with a blank", " 12", false, 0},
        {"a text with a point", "12.0", false, 0},
        {"the empty text", "", false, 0},
        {"a minus alone", "-", false, 0},
        {"a boolean", true, false, 0},
        {"null", QJsonValue::Null, false, 0},
    };
    const field list = ids("l");
    for (const Case& c : cases) {
        quint32 read = 0;
        EXPECT_EQ(codec_json::readUInt32Id(c.value, &read), c.is_id) << c.name;
        EXPECT_EQ(codec_json::toUInt32Id(c.value), c.id) << c.name;
        EXPECT_EQ(params::element_to_int(c.value), static_cast<int>(c.id)) << c.name << ": a list's reader alike";
        EXPECT_EQ(params::uint32_or(QJsonObject{{"k", c.value}}, "k", 7), c.is_id ? c.id : 7u) << c.name;
        EXPECT_EQ(fault(list, QJsonArray{1, c.value}).isEmpty(), c.is_id) << c.name << ": in a list";
        EXPECT_EQ(fault(id("k"), c.value).isEmpty(), c.is_id) << c.name << ": a single id alike";
    }
    EXPECT_EQ(fault(list, QJsonArray{1, 2.5}),
              "element 1 of \"l\" is not a whole number from -2147483648 to 4294967295");
    EXPECT_EQ(params::id_list(QJsonObject{{"l", QJsonArray{4294967294.0, "-2", -2, "4294967294"}}}, "l"),
              std::vector<int>{-2})
        << "both forms of one id, as numbers or digits, name it once";
    EXPECT_EQ(params::modem_id(QJsonObject{{"dev_id", -2}}, "dev_id"), 4294967294u);
}

// In a URL's query every value is a text: a number field's value becomes the number written
// there (or the boolean, where the field takes one), and any other text stays a text for the
// field's bound to refuse.
TEST(RequestFields, ANumberWrittenInAQueryIsThatNumber)
{
    struct Case {
        const char* text;
        QJsonValue value;
    };
    const Case cases[] = {
        {"10", 10},
        {"-2", -2},
        {"+7", 7},
        {"4294967294", 4294967294.0},
        {"446000000.5", 446000000.5},
        {"1e3", 1000},
        {"007", 7},
        {"abc", "abc"},
        {"10abc", "10abc"},
        {"", ""},
        {" 10", " 10"},
        {"1.", "1."},
        {".5", ".5"},
        {"0x10", "0x10"},
        {"1e999", "1e999"},
        {"true", "true"},
    };
    const number_bound whole32 = *whole("n").number;
    for (const Case& c : cases)
        EXPECT_EQ(number_from_query(whole32, c.text), c.value) << c.text;
    const number_bound orBoolean = *whole_or_boolean("n").number;
    EXPECT_EQ(number_from_query(orBoolean, "true"), QJsonValue(true)) << "where the field takes a boolean";
    EXPECT_EQ(number_from_query(orBoolean, "false"), QJsonValue(false));
    EXPECT_EQ(number_from_query(orBoolean, "1"), QJsonValue(1));
    EXPECT_EQ(number_from_query(orBoolean, "True"), QJsonValue("True"));
}

// A record of an integration request over a bound is left out alone (its line: the broker's
// integration tests); the handler sees the others.
TEST(RequestFields, TheRunnerLeavesOutARecordOverABound)
{
    const command_fields fields{{}, {textField("t", 2)}};
    model::command cmd;
    cmd.msg_type = "integration";
    cmd.data = QJsonDocument(QJsonArray{QJsonObject{{"t", "ok"}}, QJsonObject{{"t", "long"}}, QJsonObject{}, 5});
    check(&fields, cmd);
    EXPECT_EQ(cmd.data.array(), (QJsonArray{QJsonObject{{"t", "ok"}}, QJsonObject{}})) << "nor one that is no object";

    // A record that names no device or station has nothing to be applied to.
    model::command devices;
    devices.msg_type = "device_parameters";
    devices.data = QJsonDocument(QJsonArray{QJsonObject{{"modem_id", 10}}, QJsonObject{{"hw_type", "meter"}}});
    check(&CommandTable::standard().find("device_parameters")->fields, devices);
    EXPECT_EQ(devices.data.array(), (QJsonArray{QJsonObject{{"modem_id", 10}}}));

    model::command whole_request;
    whole_request.data = QJsonDocument(QJsonArray{QJsonObject{{"t", "ok"}}});
    check(&fields, whole_request);
    EXPECT_EQ(whole_request.data.array().size(), 1);
}

namespace {

struct Watched {
    int* before = nullptr;
    int* ran = nullptr;
    std::optional<QJsonDocument> before_access(const model::command&)
    {
        ++*before;
        return std::nullopt;
    }
};

struct WatchedDocument : Watched {
    QJsonDocument exec(const model::command&)
    {
        ++*ran;
        return QJsonDocument(QJsonObject{{"ran", true}});
    }
};

struct WatchedPromise : Watched {
    tarvex::Promise<QJsonDocument> exec(const model::command&)
    {
        ++*ran;
        return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument(QJsonObject{{"ran", true}}));
    }
};

} // namespace

// The bound comes before anything the handler does, on both kinds of handler.
TEST(RequestFields, TheRunnerRefusesAFieldOverItsBoundBeforeTheHandler)
{
    const command_fields fields{{textField("name", 4)}};
    access_rule rule;
    rule.fields = &fields;
    model::command over;
    over.data = QJsonDocument(QJsonObject{{"name", "fives"}});
    model::command within;
    within.data = QJsonDocument(QJsonObject{{"name", "four"}});

    int before = 0, ran = 0;
    WatchedDocument document;
    document.before = &before;
    document.ran = &ran;
    try {
        run_document_command(document, rule, over);
        ADD_FAILURE() << "not refused";
    } catch (const MessageException& e) {
        EXPECT_STREQ(e.what(), "\"name\" is longer than 4 bytes");
    }
    EXPECT_EQ(before + ran, 0);
    EXPECT_EQ(as_document(run_document_command(document, rule, within)).object().value("ran"), true);

    before = ran = 0;
    auto promise = std::make_shared<WatchedPromise>();
    promise->before = &before;
    promise->ran = &ran;
    handler_runner<WatchedPromise> runner(promise);
    runner.enforce(rule);
    EXPECT_THROW(runner.start(over), MessageException);
    EXPECT_EQ(before + ran, 0);
}
