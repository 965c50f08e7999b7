// The HTTP API with curl and raw sockets against a running server: route choice, methods, the
// parsers end to end, replies and their error mapping, time-outs, and a client that leaves
// while its command runs.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "api_fixture.h"
#include "test_env.h"

using namespace apitest;

namespace {

// A wrong status is recorded with the body's text and does not stop the test. An error text is no
// JSON, so the caller then gets an empty object and its own comparison fails as well.
QJsonObject echoed(const Reply& r)
{
    EXPECT_EQ(r.status, 200) << r.body.toStdString();
    return QJsonDocument::fromJson(r.body).object();
}

// All values are milliseconds. The exception route's delay (600) has to stay above its time-out
// (300), or that route could answer before it times out. Sleeps chosen in the tests are measured
// against the 400 of an ordinary command.
tarvex::http::http_api_timing shortTimes()
{
    tarvex::http::http_api_timing t;
    t.command_timeout_ms = 400;
    t.exception_test_timeout_ms = 300;
    t.exception_test_delay_ms = 600;
    return t;
}

} // namespace

TEST(HttpApiRoutes, CommandAnswersIndentedJsonWithOneContentType)
{
    ApiServer server;
    const Reply r = curl("GET", server.url("/api/stats"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.value("content-type"), QByteArrayList{"application/json"});
    // The whole echo of a command without parameters. QJsonObject keeps its keys sorted, so the
    // order written here does not affect the text compared below.
    const QJsonObject expected{{"data", QJsonObject()}, {"msg_type", "stats"}, {"sender", ""}, {"cmd_id_null", true}};
    EXPECT_EQ(r.body, QJsonDocument(expected).toJson(QJsonDocument::Indented));
    EXPECT_TRUE(r.body.endsWith("}\n"));

    // A reply the handler wrote as compact text goes out as Qt's indented text all the same.
    const QJsonObject body{{"do", "written"}, {"text", "a\"b\\ \u00e9"}, {"n", -101.5}, {"list", QJsonArray{1, QJsonArray(), QJsonObject()}}};
    const Reply written = curl("POST", server.url("/api/stats"), QJsonDocument(body).toJson(QJsonDocument::Compact));
    ASSERT_EQ(written.status, 200);
    EXPECT_EQ(written.headers.value("content-type"), QByteArrayList{"application/json"});
    // Parsing the reply and indenting it again gives the same bytes only if it already had Qt's
    // layout, so the check needs no expected text. The list is compared first, to show that its
    // empty array and empty object survive.
    const QJsonObject echo = QJsonDocument::fromJson(written.body).object();
    EXPECT_EQ(echo.value("data").toObject().value("list"), body.value("list"));
    EXPECT_EQ(written.body, QJsonDocument(echo).toJson(QJsonDocument::Indented));

    // A null document is still a success: status and content type stay those of a JSON reply and
    // only the body is empty.
    const Reply null = curl("GET", server.url("/api/stats?do=null"));
    EXPECT_EQ(null.status, 200);
    EXPECT_EQ(null.headers.value("content-type"), QByteArrayList{"application/json"});
    EXPECT_TRUE(null.body.isEmpty());
}

TEST(HttpApiRoutes, RouteChoice)
{
    ApiServer server;
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        int status;
        const char* body; // null: an echo of the command is expected
        const char* msg_type;
    };
    // Escapes are decoded before the route is matched: %73 is "s", so /api/%73tats reaches stats.
    // A GET that matches no route is looked up as a file, hence "File not found", while a known
    // route with an unsupported method gives "method not found". For bs and device the method also
    // picks the command, the read or the write.
    const Case cases[] = {
        {"escaped letter", "GET", "/api/%73tats", 200, nullptr, "stats"},
        {"query changes nothing", "GET", "/api/stats?x=1", 200, nullptr, "stats"},
        {"trailing slash is a file", "GET", "/api/stats/", 404, "File not found", nullptr},
        {"case matters", "GET", "/API/stats", 404, "File not found", nullptr},
        {"longer name", "GET", "/api/stats2", 404, "File not found", nullptr},
        {"broker-only command", "GET", "/api/create_queue", 404, "File not found", nullptr},
        {"no such route", "GET", "/api/nosuchroute", 404, "File not found", nullptr},
        {"PUT", "PUT", "/api/stats", 404, "method not found", nullptr},
        {"DELETE", "DELETE", "/api/messages", 404, "method not found", nullptr},
        {"OPTIONS", "OPTIONS", "/api/prot", 404, "method not found", nullptr},
        {"GET reads bs", "GET", "/api/bs", 200, nullptr, "bs"},
        {"POST writes bs", "POST", "/api/bs", 200, nullptr, "bs_write"},
        {"GET reads device", "GET", "/api/device", 200, nullptr, "device"},
        {"POST writes device", "POST", "/api/device", 200, nullptr, "device_write"},
        {"direct route", "GET", "/api/send_dl", 200, nullptr, "send_dl"},
    };
    for (const Case& c : cases) {
        // A write takes its records as a body.
        const Reply r = curl(c.method, server.url(c.path), c.method == QByteArray("POST") ? "[]" : QByteArray());
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.body) {
            EXPECT_EQ(r.body, QByteArray(c.body)) << c.name;
            EXPECT_FALSE(r.headers.contains("content-type")) << c.name;
        } else {
            EXPECT_EQ(echoed(r).value("msg_type").toString(), c.msg_type) << c.name;
        }
    }
    // Only the status is checked, because a reply to HEAD carries no body. HEAD is not treated as
    // a GET here, although GET on the same path succeeds.
    const Reply head = curl("HEAD", server.url("/api/stats"));
    EXPECT_EQ(head.status, 404);
}

// The request lines are written by hand because a URL given to curl normally gets a path. "*" and
// an absolute address ending at the host leave nothing to route on, and the answer is then 500,
// not the 404 of an unknown path.
TEST(HttpApiRoutes, TargetsWithoutAPathAreNotRouted)
{
    ApiServer server;
    const Reply asterisk = raw(server.port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(asterisk.status, 500);
    EXPECT_EQ(asterisk.body, "handler not found");
    const Reply absolute = raw(server.port(), "GET http://127.0.0.1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(absolute.status, 500);
    EXPECT_EQ(absolute.body, "handler not found");
}

// Query and body go through the real parsers and come back as the echoed "data", which is compared
// as a whole. A parameter that is dropped, added or given another type therefore fails its row.
TEST(HttpApiRoutes, ParsersWorkedExamplesEndToEnd)
{
    ApiServer server;
    struct Case {
        const char* method;
        const char* pathAndQuery;
        const char* body;
        const char* data; // the command's data as JSON
    };
    // In the first row "1,%202" decodes to "1, 2" and becomes the numbers [1, 2], "-5" stays text,
    // c and e are dropped, and f is split at its first "=" only. Typing depends on the route:
    // bs_ids=1,2 gives strings for messages but numbers for bs. When a name comes twice, the
    // query's limit=7 wins over the body's 5 on stats, while on bs the body's records win over
    // bs_array=5. 4294967294 does not fit a signed 32-bit integer and must arrive unchanged.
    const Case cases[] = {
        {"GET", "/api/stats?a=1,%202&b=-5&c=1.5&d={}&e=a,,b&f=a=b=c&=v&h", nullptr,
         R"({"a": [1, 2], "b": "-5", "d": "{}", "f": "a=b=c", "": "v", "h": ""})"},
        {"GET", "/api/stats?g={\"k\":[1]}&s=two+words%2B%3D", nullptr, R"({"g": {"k": [1]}, "s": "two words+="})"},
        {"GET", "/api/messages?limit=abc&api_key=a,,b&bs_ids=1,2&foo=1", nullptr,
         R"({"limit": "abc", "api_key": "a,,b", "bs_ids": ["1", "2"], "foo": "1"})"},
        {"GET", "/api/dl?modem_id=4294967294&station_id=-2&payload=01", nullptr,
         R"({"modem_id": 4294967294, "station_id": -2, "payload": "01"})"},
        {"GET", "/api/prot?api_key=a,b&dev_id=5", nullptr, R"({"api_key": "a,b", "dev_id": 5})"},
        {"POST", "/api/stats?limit=7", R"({"limit": 5, "x": {"y": 1}})", R"({"limit": "7", "x": {"y": 1}})"},
        {"POST", "/api/stats?a=1", "", R"({"a": "1"})"},
        {"POST", "/api/bs?bs_array=5&bs_ids=1,2", R"([{"bs_id": 9}])", R"({"bs_array": [{"bs_id": 9}], "bs_ids": [1, 2]})"},
        {"POST", "/api/clients", "[]", R"({"clients_devices": []})"},
    };
    for (const Case& c : cases) {
        const Reply r = curl(c.method, server.url(c.pathAndQuery), c.body ? QByteArray(c.body) : QByteArray());
        // Comparing parsed objects leaves key order and layout out of it; the exact text of a
        // reply is checked in the first test.
        EXPECT_EQ(echoed(r).value("data").toObject(), QJsonDocument::fromJson(c.data).object())
            << c.method << " " << c.pathAndQuery;
    }
    // What the request's text breaks is answered 400 naming it, and no command runs.
    const struct {
        const char* method;
        const char* pathAndQuery;
        QByteArray body;
        const char* refusal;
    } refused[] = {
        {"GET", "/api/stats?a=1&a=2", {}, "\"a\" is given more than once"},
        {"GET", "/api/stats?g={\"k\":1,\"k\":2}", {}, "\"k\" in \"g\" is given more than once"},
        {"GET", "/api/stats?k=%C3", {}, "\"k\" is not valid UTF-8"},
        {"POST", "/api/stats", "[1, 2]", "Request body must be a JSON object"},
        {"POST", "/api/stats", "not json", "Request body is no JSON: illegal value at byte 1"},
        {"POST", "/api/bs", R"({"bs_array": [1]})", "Request body must be a JSON array: the records of \"bs_array\""},
        {"POST", "/api/bs", {}, "Request body is empty; it must be a JSON array: the records of \"bs_array\""},
    };
    for (const auto& c : refused) {
        const Reply r = curl(c.method, server.url(c.pathAndQuery), c.body);
        EXPECT_EQ(r.status, 400) << c.method << " " << c.pathAndQuery;
        EXPECT_EQ(r.body, QByteArray(c.refusal)) << c.method << " " << c.pathAndQuery;
    }
}

// A body nested deeper than JSON is read would reach its command as no body at all (a write
// of nothing answered with success): it is refused with 400 and no command runs.
TEST(HttpApiRoutes, ABodyNestedDeeperThanJsonIsReadIsRefused)
{
    ApiServer server;
    // Gives arrays inside one another: nested(2) is "[[]]", two levels.
    const auto nested = [](int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); };
    const QByteArray refusal = "Request body nested deeper than 1024 levels";
    struct Case {
        const char* name;
        const char* path;
        QByteArray body;
        int status;
    };
    // The object in the first row counts as a level, so 4999 arrays inside it make 5000. The last
    // two rows sit on either side of the limit: 1025 is refused, 1024 still reaches the command.
    const Case cases[] = {
        {"an object route, 5000 levels", "/api/stats", "{\"a\":" + nested(4999) + "}", 400},
        {"an array route, 5000 levels", "/api/device", nested(5000), 400},
        {"an array route, 1025 levels", "/api/bs", nested(1025), 400},
        {"1024 levels are read", "/api/clients", nested(1024), 200},
    };
    for (const Case& c : cases) {
        const Reply r = curl("POST", server.url(c.path), c.body);
        // The text is cut to 200 bytes because the echo of an accepted body can hold thousands of
        // brackets.
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.left(200).toStdString();
        if (c.status == 400) {
            EXPECT_EQ(r.body, refusal) << c.name;
        }
    }
}

TEST(HttpApiRoutes, LongKeyIsAnsweredQuickly)
{
    ApiServer server;
    // 60000 characters still fit the server's limit for a request head, whereas the 100000 sent in
    // a URL further down do not.
    const QString key(60000, QLatin1Char('k'));
    const Reply r = curl("GET", server.url("/api/messages?" + key + "=v&limit=3"));
    const QJsonObject data = echoed(r).value("data").toObject();
    EXPECT_EQ(data.value(key).toString(), "v");
    // toInt() gives 0 for anything that is no number, so this also shows that limit=3 after the
    // long key was read as a number.
    EXPECT_EQ(data.value("limit").toInt(), 3);
    // The bound is loose on purpose of scale: it catches parsing time that grows far faster than
    // the input, not small slowdowns.
    EXPECT_LT(r.elapsedMs, 5000);

    // Values of 100 kB: in a body they reach the handler; in the URL the head limit answers.
    const QString big(100000, QLatin1Char('1'));
    const QString list = QString("1,").repeated(30000) + "x";
    const Reply body = curl("POST", server.url("/api/stats?l=" + list.left(60000)),
                            QJsonDocument(QJsonObject{{"x", big}}).toJson());
    EXPECT_EQ(echoed(body).value("data").toObject().value("x").toString(), big);
    EXPECT_LT(body.elapsedMs, 5000);
    // The same value that passed in a body is refused here with 431, the status for request header
    // fields that are too large, so no command sees it.
    const Reply url = curl("GET", server.url("/api/stats?x=" + big));
    EXPECT_EQ(url.status, 431);
    EXPECT_LT(url.elapsedMs, 5000);
}

// The "do" parameter selects how the handler fails. The not_authorized and no_dev failures are run
// on both /api/stats and /api/prot, to show that a command's failure and a direct handler's failed
// promise give the same status and text.
TEST(HttpApiRoutes, ErrorsMapToStatusAndText)
{
    ApiServer server;
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    // The client's mistakes 4xx, the server's 5xx; every body a text, the one the broker answers.
    const Case cases[] = {
        {"/api/stats?do=refused_field", 400, "\"limit\" must be a whole number"},
        {"/api/stats?do=not_authorized", 401, "Operation not permited"},
        {"/api/stats?do=no_api_key", 401, "no api key(s) in db k1, k2"},
        {"/api/stats?do=no_dev", 404, "no dev in db 12345"},
        {"/api/stats?do=no_bs", 404, "no bs in db 7300"},
        {"/api/stats?do=no_tag", 404, "DL_APP message id not exists: nope"},
        {"/api/stats?do=tag_taken", 409, "DL_APP message id already exists: t1"},
        {"/api/stats?do=message", 500, "plain failure"},
        {"/api/stats?do=db_error", 500, "Storage failed: disk I/O error"},
        {"/api/stats?do=runtime", 500, "runtime text"},
        {"/api/stats?do=unknown", 500, "std::exception"},
        // A direct handler that fails before it returns its promise: answered at once, as
        // its promise's failure would be.
        {"/api/prot?do=throw_now", 401, "refused at once"},
        // A direct handler's promise failing with something that is no exception class.
        {"/api/prot?do=reject_foreign", 500, "std::exception"},
        {"/api/prot?do=not_authorized", 401, "Operation not permited"},
        {"/api/prot?do=no_dev", 404, "no dev in db 12345"},
    };
    for (const Case& c : cases) {
        const Reply r = curl("GET", server.url(c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        // The text is compared exactly, spelling included, so rewording a message in the server
        // breaks its row here.
        EXPECT_EQ(r.body, QByteArray(c.body)) << c.path;
        EXPECT_FALSE(r.headers.contains("content-type")) << c.path;
    }
}

TEST(HttpApiRoutes, SlowCommandTimesOutAndRunsToItsEnd)
{
    ApiServer server(http_api_settings(), shortTimes());
    // The counter is not tied to this server, so only its growth from this value is meaningful.
    const int before = finishedSleeps();
    // The command sleeps 3000 ms against a time-out of 400, so about 2600 ms remain when the 408
    // arrives. That margin is what lets the test see the count still unchanged.
    const Reply pool = curl("GET", server.url("/api/stats?do=sleep&ms=3000"));
    EXPECT_EQ(pool.status, 408);
    EXPECT_EQ(pool.body, "Task execution timeout");
    EXPECT_FALSE(pool.headers.contains("content-type"));
    EXPECT_EQ(finishedSleeps(), before) << "answered while the command still ran";
    // The time-out ends only the waiting for the reply; the command itself is not cancelled and
    // must still be counted.
    EXPECT_TRUE(testenv::waitUntil([&] { return finishedSleeps() == before + 1; }));

    // A direct handler that gives no result falls under the same time-out, with the same status
    // and text.
    const Reply direct = curl("POST", server.url("/api/dl?do=never"), "{}");
    EXPECT_EQ(direct.status, 408);
    EXPECT_EQ(direct.body, "Task execution timeout");
}

TEST(HttpApiRoutes, ExceptionRouteAlwaysTimesOut)
{
    ApiServer server(http_api_settings(), shortTimes());
    for (const char* method : {"GET", "POST"}) {
        // The POST body is no JSON, yet the answer is the time-out and not a 400: this route does
        // not refuse a body it cannot parse.
        const Reply r = curl(method, server.url("/api/exception?x=1"), method == QByteArray("POST") ? "not json" : QByteArray());
        EXPECT_EQ(r.status, 408) << method;
        EXPECT_EQ(r.body, "Task execution timeout") << method;
        EXPECT_FALSE(r.headers.contains("content-type"));
        // The time-out is 300 ms; 20 ms are left for the inaccuracy of timers and clocks. An
        // earlier answer would mean the route had not waited.
        EXPECT_GE(r.elapsedMs, 280) << method;
    }
    for (const char* method : {"PUT", "DELETE"}) {
        const Reply r = curl(method, server.url("/api/exception"));
        EXPECT_EQ(r.status, 404) << method;
        EXPECT_EQ(r.body, "method not found") << method;
    }
    // With a trailing slash the path is no longer the route but a file's, so the answer comes at
    // once from the file lookup.
    EXPECT_EQ(curl("GET", server.url("/api/exception/")).body, "File not found");
}

TEST(HttpApiRoutes, ClientLeavingDuringCommandGetsNothingAndServerGoesOn)
{
    ApiServer server(http_api_settings(), shortTimes());
    const int before = finishedSleeps();
    {
        httptest::RawClient client(server.port());
        // 300 ms is below the time-out of 400, so here it is the command's ordinary result that
        // finds its client gone.
        client.send("GET /api/stats?do=sleep&ms=300 HTTP/1.1\r\nHost: x\r\n\r\n");
        client.abort();
    }
    {
        // The time-out and then the late result both find this client's response gone.
        httptest::RawClient client(server.port());
        // 900 ms is above the time-out: the 408 falls due at 400 and the result at 900, both after
        // the client has left at about 100.
        client.send("GET /api/stats?do=sleep&ms=900 HTTP/1.1\r\nHost: x\r\n\r\n");
        // Gives the server time to read the request and start the command, while staying well
        // short of the time-out.
        testenv::processEventsFor(100);
        client.abort();
    }
    // Both commands must finish although nobody waits for them, hence two more than before.
    EXPECT_TRUE(testenv::waitUntil([&] { return finishedSleeps() == before + 2; }));
    // The count can rise before the result has been handed back, so events run a little longer to
    // let the late delivery happen before the server is tried again.
    testenv::processEventsFor(200);
    const Reply after = curl("GET", server.url("/api/stats"));
    EXPECT_EQ(after.status, 200);
}

TEST(HttpApiRoutes, KeptAliveConnectionServesCommandsInOrder)
{
    ApiServer server;
    httptest::RawClient client(server.port());
    // All three requests are sent at once, without waiting for replies. Only the last asks for the
    // connection to be closed, which is what ends the read below.
    client.send("GET /api/stats?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /api/stats?do=message HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const QList<QByteArray> replies = httptest::splitReplies(client.readUntilClosed());
    // Must stop the test on failure, as the lines below index into the list.
    ASSERT_EQ(replies.size(), 3);
    EXPECT_EQ(httptest::statusOf(replies[0]), 200);
    // A failing command answers its own request only; the connection stays open and the third
    // request is still served.
    EXPECT_EQ(httptest::statusOf(replies[1]), 500);
    EXPECT_EQ(httptest::bodyOf(replies[1]), "plain failure");
    EXPECT_EQ(httptest::statusOf(replies[2]), 404); // no index.html in this test's directory
}
