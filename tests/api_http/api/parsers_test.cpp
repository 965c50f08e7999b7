// The query and body readers with the worked examples of their rules: every route reads a
// query by its command's row, and by nothing else.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <set>

#include "request_refused.h"
#include "command_table.h"
#include "query_fields.h"
#include "query_parsers.h"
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

void expectCases(const std::vector<Case>& cases, const std::function<QJsonObject(const QByteArray&)>& parse)
{
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.query), json(c.expected).toObject()) << c.name << ": " << c.query;
}

// The refusal's text, or what `read` returned, as JSON text.
template <class F>
QString refusalOr(F read)
{
    try {
        return QString::fromUtf8(QJsonDocument(read()).toJson(QJsonDocument::Compact));
    } catch (const request_refused& e) {
        return QStringLiteral("refused: ") + QString::fromUtf8(e.what());
    }
}

} // namespace

// The query as clients encode it: split at "&" and at the first "=", then "+" and "%XX"
// decoded in names and values as an HTML form's; a name given twice, or one or a value that is
// no UTF-8 once decoded, refused in the words a body's key is refused in.
TEST(QuerySplit, DecodesAsAFormAndRefusesANameGivenTwice)
{
    using Pairs = std::map<QString, QString>;
    struct Row {
        const char* name;
        QByteArray query;
        Pairs pairs;
        QString refusal; // empty: read into `pairs`
    };
    const Row rows[] = {
        {"names and values", "a=1&b=x", Pairs{{"a", "1"}, {"b", "x"}}, ""},
        {"a value holding =", "k=ab==&c=x=y", Pairs{{"k", "ab=="}, {"c", "x=y"}}, ""},
        {"no = : the empty value", "a&b=1", Pairs{{"a", ""}, {"b", "1"}}, ""},
        {"empty pieces skipped", "&&a=1&&", Pairs{{"a", "1"}}, ""},
        {"the empty name", "=v&d=", Pairs{{"", "v"}, {"d", ""}}, ""},
        {"+ is a space", "k=two+words&a+b=1", Pairs{{"k", "two words"}, {"a b", "1"}}, ""},
        {"escapes of delimiters", "k=ans%2FKey%2B%3D%3D%26%25", Pairs{{"k", "ans/Key+==&%"}}, ""},
        {"an escaped + is a plus, an escaped space a space", "k=%2B%20", Pairs{{"k", "+ "}}, ""},
        {"escapes of UTF-8, hex digits in either case", "k=%C3%a4&%C3%A9=1", Pairs{{"k", "\u00e4"}, {"\u00e9", "1"}}, ""},
        {"raw UTF-8", "k=\xc3\xa4", Pairs{{"k", "\u00e4"}}, ""},
        {"a % before no two hex digits stays", "a=50%&b=%zz&c=%4&d=%%41", Pairs{{"a", "50%"}, {"b", "%zz"}, {"c", "%4"}, {"d", "%A"}}, ""},
        {"an escaped zero", "k=a%00b", Pairs{{"k", QString::fromUtf8("a\0b", 3)}}, ""},
        {"no query", "", Pairs{}, ""},
        {"a name given twice", "a=1&a=2", {}, "\"a\" is given more than once"},
        {"a name given twice, once escaped", "bs_ids=1&bs%5Fids=2", {}, "\"bs_ids\" is given more than once"},
        {"a name given twice, once without a value", "a&a=1", {}, "\"a\" is given more than once"},
        {"a value that is no UTF-8", "k=adm%FF", {}, "\"k\" is not valid UTF-8"},
        {"a raw value that is no UTF-8", "k=adm\xff", {}, "\"k\" is not valid UTF-8"},
        {"a surrogate in UTF-8", "k=%ED%A0%80", {}, "\"k\" is not valid UTF-8"},
        {"an overlong form", "k=%C0%AF", {}, "\"k\" is not valid UTF-8"},
        {"a name that is no UTF-8", "a%FFb=1", {}, QStringLiteral("\"a\ufffdb\" is a key that is not valid UTF-8")},
        {"the first fault named", "k=%FF&a=1&a=2", {}, "\"k\" is not valid UTF-8"},
        {"a control character in a name is shown escaped", "a%0A=1&a%0A=2", {}, "\"a\\u000a\" is given more than once"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        try {
            EXPECT_EQ(helpers::parseQuery(r.query), r.pairs);
            EXPECT_EQ(r.refusal, QString());
        } catch (const request_refused& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), r.refusal);
        }
    }
    const QString longName(200000, 'k');
    EXPECT_EQ(refusalOr([&] { return route("stats").parseGet((longName + "=1&" + longName + "=2").toUtf8()); }),
              "refused: \"" + QString(64, 'k') + "...\" is given more than once")
        << "a long name is cut";
}

TEST(QuerySplit, TheQueryOfATargetIsTakenAsSent)
{
    EXPECT_EQ(queryOfTarget("/api/bs?a=%2F+b&c=d#frag?x"), "a=%2F+b&c=d");
    EXPECT_EQ(queryOfTarget("/api/bs?"), "");
    EXPECT_EQ(queryOfTarget("/api/bs"), "");
    EXPECT_EQ(queryOfTarget("/api/bs#a?b=1"), "");
    EXPECT_EQ(queryOfTarget("http://host/api/bs?k=%zz"), "k=%zz");
}

// What a key no field of the row declares becomes: here every key, as "stats" declares none.
TEST(QueryShape, TypesAnUndeclaredValueByItsShape)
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
            {"braced object in escapes", "x=%7B%22a%22%3A%5B1%2C2%5D%7D", R"({"x": {"a": [1, 2]}})"},
            {"empty value", "x=", R"({"x": ""})"},
            {"quote left out", "x=a\"b", R"({})"},
            {"star left out", "x=a*", R"({})"},
            {"a piece without =: the empty value", "a&b=1", R"({"a": "", "b": "1"})"},
            {"a value holding =", "a=b=c", R"({"a": "b=c"})"},
            {"empty key", "=v", R"({"": "v"})"},
            {"true false null list", "x=true,false,null", R"({"x": [true, false, null]})"},
            {"no query", "", R"({})"},
        },
        [](const QByteArray& q) { return route("stats").parseGet(q); });
}

// JSON in a query value is read by the request reader, and refused for its faults as a body is,
// named under the query's key.
TEST(QueryShape, JsonInAValueIsRefusedForWhatABodyIsRefusedFor)
{
    const struct {
        const char* name;
        QByteArray query;
        QString expected;
    } rows[] = {
        {"a key given twice", R"(x={"a":1,"a":2})", "refused: \"a\" in \"x\" is given more than once"},
        {"a key given twice, deeper", R"(x={"a":{"b":[{"c":1,"c":1}]}})",
         "refused: \"c\" in element 0 of \"b\" of \"a\" of \"x\" is given more than once"},
        {"a number no double holds in a braced value", R"(x={"a":1e400})",
         "refused: \"a\" in \"x\" is a number out of a double's range"},
        {"a number no double holds in a list", "x=1,1e400", "refused: element 1 of \"x\" is a number out of a double's range"},
        {"a braced value that is no JSON is null", "x={a}", R"({"x":null})"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(refusalOr([&] { return route("stats").parseGet(r.query); }), r.expected) << r.name;
}

TEST(RouteTable, MessagesReadsTheFieldsOfItsRow)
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
            {"empty api key", "api_key=", R"({"api_key": ""})"},
            {"api keys with an empty one: the text, which every reader splits", "api_key=a,,b",
             R"({"api_key": "a,,b"})"},
            {"station ids: the texts between the commas", "bs_ids=1,2", R"({"bs_ids": ["1", "2"]})"},
            {"an id list with an empty piece, for the ids' rule to refuse", "bs_ids=1,,2",
             R"({"bs_ids": ["1", "", "2"]})"},
            {"undeclared by its shape", "foo=1", R"({"foo": "1"})"},
            {"undeclared list by its shape", "foo=1,2", R"({"foo": [1, 2]})"},
        },
        [&](const QByteArray& q) { return messages.parseGet(q); });
}

// A number field of the command's row is the number written in the query, whichever parser
// reads the route's other values; what is no number stays a text for the field to refuse.
TEST(RouteTable, ANumberFieldOfTheRowIsTheNumberWrittenInTheQuery)
{
    EXPECT_EQ(route("dl").parseGet("modem_id=4294967294&station_id=-2&f_ack=0&payload=01&api_key=k"),
              json(R"({"modem_id": 4294967294, "station_id": -2, "f_ack": 0, "payload": "01", "api_key": "k"})")
                  .toObject())
        << "a shape would keep them texts";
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

TEST(RouteTable, ProtTakesItsKeysAsOneTextAndANumericDevice)
{
    EXPECT_EQ(route("prot").parseGet("api_key=a,b&dev_id=12"), json(R"({"api_key": "a,b", "dev_id": 12})").toObject());
}

// Every reader of "api_key" splits its text at the commas; as a shape, keys joined by commas
// were read as a JSON list of words, which is none, and the request lost its keys.
TEST(RouteTable, KeysJoinedByCommasReachEveryRouteAsTheirText)
{
    EXPECT_EQ(route("dl").parseGet("api_key=a,b&status_id=x.1").value("api_key"), QJsonValue("a,b"));
    EXPECT_EQ(route("dl").parseGet("status_id=x.1").value("status_id"), QJsonValue("x.1"))
        << "a downlink id is the text written";
    EXPECT_EQ(route("messages").parsePost("api_key=a,b", "{}").value("api_key"), QJsonValue("a,b"));
    EXPECT_EQ(route("device").parsePost("api_key=a,b", "[]").value("api_key"), QJsonValue("a,b"));
}

// "send_dl" takes no downlink power and "devsnr" no single "dev_id": no row field holds
// them, so they are read as any key a command does not read, by their shape.
TEST(RouteTable, SendDlTakesNoPowerAndDevsnrNoSingleDevice)
{
    const CommandTable& table = CommandTable::standard();
    EXPECT_EQ(fieldNamed(table.find("send_dl")->fields, "dl_power"), nullptr);
    EXPECT_EQ(fieldNamed(table.find("devsnr")->fields, "dev_id"), nullptr);
    EXPECT_EQ(route("send_dl").parseGet("dl_power=5&frequency=5"), json(R"({"dl_power": "5", "frequency": 5})").toObject());
    EXPECT_EQ(route("devsnr").parseGet("dev_id=1&dev_ids=1"), json(R"({"dev_id": "1", "dev_ids": ["1"]})").toObject());
}

TEST(RouteTable, LongKeyIsAnsweredQuickly)
{
    const QString key(200000, QLatin1Char('k'));
    const QString value(100000, QLatin1Char('v'));
    QElapsedTimer t;
    t.start();
    const QJsonObject o = route("messages").parseGet((key + "=" + value + "&limit=" + value).toUtf8());
    EXPECT_EQ(o.value(key).toString(), value);
    EXPECT_EQ(o.value("limit").toInt(), 0);
    const QJsonObject g = route("stats").parseGet(("x=" + value + "&y=" + QString(50000, 'a') + "," + "b").toUtf8());
    EXPECT_EQ(g.value("x").toString(), value);
    EXPECT_TRUE(g.value("y").isNull());
    EXPECT_LT(t.elapsed(), 2000);
}

// A body is read as its route takes it: the object of a command's data, the array of a write's
// records. One that is no JSON, JSON of the other form, or JSON with a fault of its text is
// refused naming the fault: read as no body, it ran its command without its parameters and
// answered success. An absent body reads as the empty object (the query alone makes the
// request), and is refused where records are written.
TEST(PostParsers, ABodyIsReadAsItsRouteTakesItOrRefused)
{
    const http_route& stats = route("stats");
    EXPECT_EQ(stats.parsePost("limit=7", R"({"limit": 5, "other": true})"),
              json(R"({"limit": "7", "other": true})").toObject());
    EXPECT_EQ(stats.parsePost("a=1", ""), json(R"({"a": "1"})").toObject());
    const http_route& bs = route("bs");
    EXPECT_EQ(bs.post_command, "bs_write");
    EXPECT_EQ(bs.parsePost("", R"([{"bs_id": 1}])"), json(R"({"bs_array": [{"bs_id": 1}]})").toObject());
    EXPECT_EQ(bs.parsePost("bs_array=5&bs_ids=1,2", "[3]"), json(R"({"bs_array": [3], "bs_ids": [1, 2]})").toObject());
    EXPECT_EQ(route("device").parsePost("", "[]"), json(R"({"device_array": []})").toObject());
    EXPECT_EQ(route("device").post_command, "device_write");
    EXPECT_EQ(route("clients").parsePost("", "[{}]"), json(R"({"clients_devices": [{}]})").toObject());

    const QString noJson = "refused: Request body is no JSON: ";
    const struct {
        const char* name;
        const char* route;
        QByteArray body;
        QString expected;
    } rows[] = {
        {"a key twice", "stats", R"({"a": 1, "a": {"b": 2}})", "refused: \"a\" is given more than once"},
        {"a number no double holds", "stats", R"({"a": {"b": 1e400}})",
         "refused: \"b\" in \"a\" is a number out of a double's range"},
        {"a key twice in a record", "bs", R"([{"bs_id": 1, "bs_id": 2}])",
         "refused: \"bs_id\" in element 0 of \"bs_array\" is given more than once"},
        {"a text that is no UTF-8", "bs", "[{\"bs_id\": 1, \"comment\": \"caf\xe9\"}]",
         "refused: \"comment\" in element 0 of \"bs_array\" is not valid UTF-8"},
        {"a word", "stats", "not json", noJson + "illegal value at byte 1"},
        {"an object cut short", "deletedevice", R"({"dev_ids":[206766372])", noJson + "unterminated object at byte 22"},
        {"an array cut short", "bs", R"([{"bs_id":7328,"comment":"x"})", noJson + "unterminated array at byte 29"},
        {"a repeat, then cut short", "stats", R"({"a":{"b":1,"b":2},)", noJson + "illegal value at byte 19"},
        {"a scalar", "stats", "5", noJson + "illegal value at byte 1"},
        {"garbage after the object", "stats", R"({"a":1} x)", noJson + "garbage at the end of the document at byte 8"},
        {"an array for an object", "stats", "[1, 2]", "refused: Request body must be a JSON object"},
        {"the broker's object form of a write", "bs", R"({"bs_array": [1]})",
         "refused: Request body must be a JSON array: the records of \"bs_array\""},
        {"no body for a write", "device", "",
         "refused: Request body is empty; it must be a JSON array: the records of \"device_array\""},
        {"deeper than the reader goes", "stats", QByteArray(2000, '[') + QByteArray(2000, ']'),
         "refused: Request body nested deeper than 1024 levels"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(refusalOr([&] { return route(r.route).parsePost("", r.body); }), r.expected) << r.name;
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

namespace {

// What a query value `text` given for `f` (null: a key the row does not declare) is read as:
// a number field's number, a text's text, an id list's pieces, and what no field of the row
// declares (records too, which only a body carries) by its shape.
QJsonValue readAsItsRowSays(const request_fields::field* f, const QString& text)
{
    if (f && f->number)
        return request_fields::number_from_query(*f->number, text);
    if (f && (f->text || !f->array))
        return text;
    if (f && f->array->record.empty())
        return QJsonArray::fromStringList(text.split(','));
    return text.contains(',') ? json(("[" + text + "]").toUtf8().constData()) : QJsonValue(text);
}

} // namespace

// A route reads a query by its command's row and by nothing else: each field the row declares
// by its kind, any other key (a field of another row included) as no field of the command, so
// that no second list of a command's HTTP parameters can drift from its row.
TEST(RouteTable, EveryRouteReadsExactlyTheFieldsOfItsRows)
{
    const CommandTable& table = CommandTable::standard();
    QStringList keys{"dl_power", "no_such_field"};
    for (const command_row& row : table.rows())
        for (const request_fields::field& f : row.fields.members)
            keys << f.key;
    keys.removeDuplicates();
    int fieldsSeen = 0;
    for (const http_route& r : commandRoutes()) {
        for (const bool post : {false, true}) {
            const command_row* row = table.find(post ? r.post_command : r.get_command);
            ASSERT_NE(row, nullptr) << r.name.toStdString();
            EXPECT_EQ(post ? r.post_fields : r.get_fields, &row->fields) << r.name.toStdString();
            // A write of records takes them as an array, any other command its data as an object.
            bool writesRecords = false;
            for (const request_fields::field& f : row->fields.members)
                writesRecords |= f.array && !f.array->record.empty();
            for (const QString& key : keys) {
                const request_fields::field* f = fieldNamed(row->fields, key);
                if (post && f && f->array && !f->array->record.empty())
                    continue; // the body's records stand under that key
                fieldsSeen += f ? 1 : 0;
                for (const QString& text : {QStringLiteral("7"), QStringLiteral("7,8")}) {
                    const QString query = key + "=" + text;
                    const QJsonObject read = post ? r.parsePost(query.toUtf8(), writesRecords ? "[]" : "{}")
                                                  : r.parseGet(query.toUtf8());
                    EXPECT_EQ(read.value(key), readAsItsRowSays(f, text))
                        << (post ? "POST /api/" : "GET /api/") << r.name.toStdString() << "?" << query.toStdString();
                }
            }
        }
    }
    EXPECT_GT(fieldsSeen, 150);
}
