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
        {"records within", arrayField("r", records), QJsonArray{QJsonObject{{"t", "ok"}}, 5, "text"}, ""},
        {"a record's text", arrayField("r", records), QJsonArray{QJsonObject{{"t", "ok"}}, QJsonObject{{"t", "no!"}}},
         "\"t\" in element 1 of \"r\" is longer than 2 bytes"},
        {"a record's phy list", arrayField("r", records), QJsonArray{QJsonObject{{"p", QJsonArray{24, 100}}}},
         "element 1 of \"p\" in element 0 of \"r\" is not a phy channel"},
        {"too many records", arrayField("r", records), QJsonArray{1, 2, 3, 4}, "\"r\" holds more than 3 elements"},
    });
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

// A text or a list a write stores is taken in its own kind only (null reads as none): a phy
// name given as a number used to be answered success and change nothing.
TEST(RequestFields, AWrittenFieldOfAnotherKindIsRefused)
{
    auto deviceFault = [](const QJsonObject& record) { return fault_in(record, device_record()); };
    auto stationFault = [](const QJsonObject& record) { return fault_in(record, station_record()); };
    EXPECT_EQ(deviceFault({{"modem_id", 10}, {"dl_phy", 5}}), "\"dl_phy\" must be a text");
    EXPECT_EQ(deviceFault({{"modem_id", 10}, {"hw_type", true}}), "\"hw_type\" must be a text");
    EXPECT_EQ(deviceFault({{"modem_id", 10}, {"key", QJsonArray{"a"}}}), "\"key\" must be a text");
    EXPECT_EQ(deviceFault({{"modem_id", 10}, {"ul_bitrates", "21,24"}}), "\"ul_bitrates\" must be an array");
    EXPECT_EQ(deviceFault({{"modem_id", 10}, {"dl_phy", QJsonValue::Null}, {"ul_bitrates", QJsonValue::Null}}), "");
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
    cmd.data = QJsonDocument(QJsonArray{QJsonObject{{"t", "ok"}}, QJsonObject{{"t", "long"}}, QJsonObject{}});
    check(&fields, cmd);
    EXPECT_EQ(cmd.data.array(), (QJsonArray{QJsonObject{{"t", "ok"}}, QJsonObject{}}));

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
