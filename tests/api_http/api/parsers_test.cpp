// The query and body parsers with the worked examples of their rules, and the CRC-32 that names
// the declared parameters.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <set>

#include "query_parsers.h"
#include "request_refused.h"
#include "command_table.h"
#include "route_table.h"

using namespace tarvex::http;

namespace {

QJsonValue json(const char* text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text + "]");
    EXPECT_FALSE(doc.isNull()) << text;
    return doc.array().at(0);
}

const http_route& route(const char* name)
{
    const http_route* r = findCommandRoute(QStringLiteral("/api/") + name);
    EXPECT_NE(r, nullptr) << name;
    return *r;
}

struct Case {
    const char* name;
    const char* query;
    const char* expected; // the object, as JSON
};

void expectCases(const std::vector<Case>& cases, const std::function<QJsonObject(const QString&)>& parse)
{
    for (const Case& c : cases)
        EXPECT_EQ(parse(QString::fromUtf8(c.query)), json(c.expected).toObject()) << c.name << ": " << c.query;
}

} // namespace

TEST(Crc32, MatchesPublishedValues)
{
    EXPECT_EQ(crc32("api_key"), 0xC912ED9Du);
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u); // the standard check value
    EXPECT_EQ(crc32(""), 0x00000000u);
    EXPECT_EQ(crc32_register(""), 0xFFFFFFFFu);
    EXPECT_EQ(crc32Bytes(QByteArray("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(Crc32, DeclaredNamesAreDistinctAndAllKnown)
{
    // The 55 declared names, listed here independently of the route table.
    const char* names[] = {"api_key", "dev_ids", "bs_ids", "lock", "message_types", "devices", "timefrom", "timeto",
                           "time_saved", "limit", "snr", "hours", "whitelist", "expand", "by_rssi", "by_2snr",
                           "wl_limit", "max_uls", "period", "online_status", "offset", "dl_status", "timezone_offset",
                           "ul_foreigh_access", "dl_foreigh_access", "fpga_temperature_a", "fpga_temperature_b",
                           "temperature_a", "temperature_b", "noise_a", "noise_b", "status_duration_a",
                           "status_duration_b", "dl_aver_busyness_a", "dl_aver_busyness_b", "max_offset", "clear",
                           "freq_plan", "ul_lasttime_from", "ul_lasttime_to", "work_bs", "type", "station_id",
                           "modem_id", "time_detected", "iter", "dev_id", "f_ack", "f_system", "dl_power", "frequency",
                           "priority", "dl_phy", "statuses", "tag_id"};
    std::set<std::uint32_t> crcs;
    for (const char* n : names)
        crcs.insert(crc32(n));
    EXPECT_EQ(crcs.size(), sizeof(names) / sizeof(names[0]));
    for (const http_route& r : commandRoutes()) {
        if (!r.get_params)
            continue;
        for (const declared_param& p : r.get_params->declared())
            EXPECT_EQ(crcs.count(p.crc), 1u) << r.name.toStdString();
    }
}

TEST(QuerySplit, KeepsOneValuePerKeyAndDropsMalformedPieces)
{
    const std::map<QString, QString> pairs = helpers::parseQuery("a=1&a=2&b&c=x=y&=v&d=&&e=%20");
    const std::map<QString, QString> expected{{"a", "2"}, {"", "v"}, {"d", ""}, {"e", "%20"}};
    EXPECT_EQ(pairs, expected);
}

TEST(GeneralGetQueryParser, TypesValuesByShape)
{
    expectCases(
        {
            {"numbers list", "x=1,2,3", R"({"x": [1, 2, 3]})"},
            {"blank after comma", "x=1, 2", R"({"x": [1, 2]})"},
            {"words list is no JSON", "x=a,b", R"({"x": null})"},
            {"single number stays text", "x=5", R"({"x": "5"})"},
            {"negative stays text", "x=-5", R"({"x": "-5"})"},
            {"decimal left out", "x=1.5", R"({})"},
            {"trailing comma left out", "x=a,b,", R"({})"},
            {"empty braces are text", "x={}", R"({"x": "{}"})"},
            {"braced no JSON", "x={1}", R"({"x": null})"},
            {"braced object", R"(x={"a":[1,2]})", R"({"x": {"a": [1, 2]}})"},
            {"braced object, repeated key: last wins", R"(x={"a":1,"a":2})", R"({"x": {"a": 2}})"},
            {"empty value", "x=", R"({"x": ""})"},
            {"quote left out", "x=a\"b", R"({})"},
            {"star left out", "x=a*", R"({})"},
            {"pieces a and a=b=c dropped", "a&a=b=c&b=1", R"({"b": "1"})"},
            {"empty key", "=v", R"({"": "v"})"},
            {"true false null list", "x=true,false,null", R"({"x": [true, false, null]})"},
            {"no query", "", R"({})"},
        },
        [](const QString& q) { return GeneralGetQueryParser::parse(q); });
}

TEST(ParametricGetQueryParser, ConvertsDeclaredParametersOfMessages)
{
    const http_route& messages = route("messages");
    expectCases(
        {
            {"limit not a number stays a text, for its field to refuse", "limit=abc", R"({"limit": "abc"})"},
            {"limit empty", "limit=", R"({"limit": ""})"},
            {"limit out of range is the number written", "limit=3000000000", R"({"limit": 3000000000})"},
            {"limit not whole is the number written", "limit=2.5", R"({"limit": 2.5})"},
            {"limit", "limit=-7", R"({"limit": -7})"},
            {"a time after 2038", "timeto=4294967295", R"({"timeto": 4294967295})"},
            {"empty api key", "api_key=", R"({"api_key": [""]})"},
            {"api keys with an empty one", "api_key=a,,b", R"({"api_key": ["a", "", "b"]})"},
            {"station ids stay text", "bs_ids=1,2", R"({"bs_ids": ["1", "2"]})"},
            {"undeclared stays text", "foo=1", R"({"foo": "1"})"},
            {"undeclared list stays text", "foo=1,2", R"({"foo": "1,2"})"},
        },
        [&](const QString& q) { return messages.parseGet(q); });
}

// A number field of the command's row is the number written in the query, whichever parser
// reads the route's other values; what is no number stays a text for the field to refuse.
TEST(RouteTable, ANumberFieldOfTheRowIsTheNumberWrittenInTheQuery)
{
    EXPECT_EQ(route("dl").parseGet("modem_id=4294967294&station_id=-2&f_ack=0&payload=01&api_key=k"),
              json(R"({"modem_id": 4294967294, "station_id": -2, "f_ack": 0, "payload": "01", "api_key": "k"})")
                  .toObject())
        << "the general parser would keep them texts";
    EXPECT_EQ(route("dl").parseGet("modem_id=12abc&dl_freq=8.5"),
              json(R"({"modem_id": "12abc", "dl_freq": 8.5})").toObject());
    EXPECT_EQ(route("send_dl").parseGet("modem_id=4294967294&station_id=abc"),
              json(R"({"modem_id": 4294967294, "station_id": "abc"})").toObject());
    EXPECT_EQ(route("bs").parseGet("status_duration_b=4294967295&latitude=55.7"),
              json(R"({"status_duration_b": 4294967295, "latitude": "55.7"})").toObject())
        << "a position filter is a text";
    EXPECT_EQ(route("dl").parsePost("station_id=7", R"({"modem_id": "12", "station_id": "8"})"),
              json(R"({"modem_id": "12", "station_id": 7})").toObject())
        << "a body's values are JSON as written; the query's over them";
    EXPECT_EQ(route("device").parseGet("work_bs=4294967294&limit=10"),
              json(R"({"work_bs": 4294967294, "limit": 10})").toObject());
    EXPECT_EQ(route("time_sync_unlock").parseGet("lock=true"), json(R"({"lock": true})").toObject())
        << "a field that takes a boolean: the boolean written";
}

TEST(ParametricGetQueryParser, ProtTakesOneApiKeyAndANumericDevice)
{
    const http_route& prot = route("prot");
    EXPECT_EQ(prot.parseGet("api_key=a,b&dev_id=12"), json(R"({"api_key": "a,b", "dev_id": 12})").toObject());
    EXPECT_EQ(route("devsnr").parseGet("dev_id=1,2"), json(R"({"dev_id": ["1", "2"]})").toObject());
}

TEST(ParametricGetQueryParser, LongKeyIsAnsweredQuickly)
{
    const QString key(200000, QLatin1Char('k'));
    const QString value(100000, QLatin1Char('v'));
    QElapsedTimer t;
    t.start();
    const QJsonObject o = route("messages").parseGet(key + "=" + value + "&limit=" + value);
    EXPECT_EQ(o.value(key).toString(), value);
    EXPECT_EQ(o.value("limit").toInt(), 0);
    const QJsonObject g = GeneralGetQueryParser::parse("x=" + value + "&y=" + QString(50000, 'a') + "," + "b");
    EXPECT_EQ(g.value("x").toString(), value);
    EXPECT_TRUE(g.value("y").isNull());
    EXPECT_LT(t.elapsed(), 2000);
}

TEST(PostParsers, BodyAndQuery)
{
    const http_route& stats = route("stats");
    EXPECT_EQ(stats.parsePost("limit=7", R"({"limit": 5, "other": true})"),
              json(R"({"limit": "7", "other": true})").toObject());
    EXPECT_EQ(stats.parsePost("", "[1, 2]"), QJsonObject());
    EXPECT_EQ(stats.parsePost("a=1", "not json"), json(R"({"a": "1"})").toObject());
    // A body that gives a key twice, or holds a number no double holds, is refused naming it.
    const std::pair<const char*, QByteArray> refused[] = {
        {"\"a\" is given more than once", R"({"a": 1, "a": {"b": 2}})"},
        {"\"b\" in \"a\" is a number out of a double's range", R"({"a": {"b": 1e400}})"},
    };
    for (const auto& [fault, body] : refused) {
        try {
            stats.parsePost("", body);
            ADD_FAILURE() << fault;
        } catch (const request_refused& e) {
            EXPECT_STREQ(e.what(), fault);
        }
    }

    const http_route& bs = route("bs");
    EXPECT_EQ(bs.post_command, "bs_write");
    EXPECT_EQ(bs.parsePost("", R"([{"bs_id": 1}])"), json(R"({"bs_array": [{"bs_id": 1}]})").toObject());
    EXPECT_EQ(bs.parsePost("", R"({"bs_array": [1]})"), json(R"({"bs_array": []})").toObject());
    EXPECT_EQ(bs.parsePost("bs_array=5&bs_ids=1,2", "[3]"), json(R"({"bs_array": [3], "bs_ids": [1, 2]})").toObject());
    EXPECT_THROW(bs.parsePost("", R"([{"bs_id": 1, "bs_id": 2}])"), request_refused)
        << "named as \"bs_id\" in element 0 of \"bs_array\"";
    EXPECT_EQ(route("device").parsePost("", "[]"), json(R"({"device_array": []})").toObject());
    EXPECT_EQ(route("device").post_command, "device_write");
    EXPECT_EQ(route("clients").parsePost("", "[{}]"), json(R"({"clients_devices": [{}]})").toObject());
}

TEST(RouteTable, PathsAreExact)
{
    EXPECT_NE(findCommandRoute("/api/stats"), nullptr);
    for (const char* path : {"/api/stats/", "/API/stats", "/api/stats2", "/api/", "/api/create_queue",
                             "/api/get_ul_history", "/api/exception", "api/stats", ""})
        EXPECT_EQ(findCommandRoute(path), nullptr) << path;
    EXPECT_EQ(commandRoutes().size(), 20u);
}

TEST(RouteTable, ServesEveryHttpCommandOfTheStandardTable)
{
    QStringList routed;
    for (const http_route& r : commandRoutes())
        routed << r.get_command << r.post_command;
    routed.removeDuplicates();
    routed.sort();
    QStringList http;
    for (const command_row& row : CommandTable::standard().rows())
        if (row.http)
            http << row.msg_type;
    http.sort();
    EXPECT_EQ(routed, http);
}
