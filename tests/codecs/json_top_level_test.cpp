// The plain top-level members of JSON nested too deeply for Qt: what they read as, and which
// texts give none.
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "json_top_level.h"

using codec_json::plainTopLevelMembers;

namespace {

// The brackets hold nothing, so deep(2) gives "[[]]" and a depth of 0 gives an empty text. The
// outermost array counts as one level.
QByteArray deep(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

// Expected values go through Qt's own parser, so numbers and escapes are compared as Qt reads
// them. A literal Qt cannot parse, or one that is no object, would silently become an empty
// object, so a typing slip here shows up only as a mismatch in the case that uses it.
QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

TEST(JsonTopLevel, QtItselfStopsAtItsDepth)
{
    // One array more than the limit must turn success into DeepNesting. This pins kMaxJsonDepth to
    // the Qt in use: if Qt's limit moved, this test would fail.
    QJsonParseError error;
    QJsonDocument::fromJson(deep(codec_json::kMaxJsonDepth), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError);
    QJsonDocument::fromJson(deep(codec_json::kMaxJsonDepth + 1), &error);
    EXPECT_EQ(error.error, QJsonParseError::DeepNesting);
}

TEST(JsonTopLevel, PlainMembersAsQtReadsThemNestedOnesAsNull)
{
    struct Case {
        const char* name;
        QByteArray json;
        QJsonObject members;
    };
    // A nested value still takes part in the last-value rule: in {"s":"first","s":[1]} the array
    // comes last, so "s" reads as null and not as "first".
    const Case cases[] = {
        {"nested values stepped over", "{\"a\":" + deep(5000) + ",\"s\":\"x\",\"n\":-1.5e2,\"t\":true,\"z\":null}",
         object(R"({"a":null,"s":"x","n":-150,"t":true,"z":null})")},
        {"escapes decoded", R"({"s":"a\"b\\c\u00e9\n"})", object(R"({"s":"a\"b\\c\u00e9\n"})")},
        {"brackets and quotes inside strings", "{\"o\":{\"k\":\"]}\\\"[{\",\"l\":" + deep(3000) + "},\"s\":\"y\"}",
         object(R"({"o":null,"s":"y"})")},
        {"the last of a repeated key", R"({"s":"first","s":[1],"t":"a","t":"b"})", object(R"({"s":null,"t":"b"})")},
        {"white space, a byte order mark", "\xEF\xBB\xBF \n{ \"s\" : \"x\" ,\t\"a\" : [ ] }", object(R"({"s":"x","a":null})")},
        {"empty", " {} ", QJsonObject()},
    };
    for (const Case& c : cases) {
        const std::optional<QJsonObject> members = plainTopLevelMembers(c.json);
        // Stops the test before an empty optional is dereferenced below.
        ASSERT_TRUE(members.has_value()) << c.name;
        EXPECT_EQ(*members, c.members) << c.name;
    }
}

TEST(JsonTopLevel, TextsWithoutAReadableTopLevelGiveNothing)
{
    // No result differs from an empty one: " {} " above gives an object without members, while
    // these give no object at all, even where a member such as "s" was complete before the text
    // broke off.
    const QByteArray cases[] = {
        deep(5000),                                // an array
        "\"text\"",                                // no object
        "{\"a\":" + QByteArray(5000, '['),         // cut inside a nested value
        "{\"s\":\"open",                           // cut inside a string
        "{\"s\":\"x\"",                            // never closed
        "{\"s\" \"x\"}",                           // no colon
        "{\"s\":}",                                // no value
        "{\"s\":\"x\" \"t\":1}",                   // no comma
        "{s:1}",                                   // a key without quotes
        "{\"s\":nope}",                            // a word that is no JSON
        "",
    };
    // Some of these texts run to thousands of bytes, so a failure prints just the first 60.
    for (const QByteArray& json : cases)
        EXPECT_FALSE(plainTopLevelMembers(json).has_value()) << json.left(60).toStdString();
}

// A request's head: what decides where its answer goes and who it is, read without making the
// rest: the plain top-level members, and of "data" its plain members with "api_key" whole.
TEST(JsonTopLevel, ARequestsHeadReadsItsSenderAndKeysAndStepsOverTheRest)
{
    // Each comment's value is ]}" with its quote escaped, so a reader that counted brackets inside
    // strings, or ended a string at the escaped quote, would lose its place before reaching
    // "api_key".
    QByteArray devices = "[";
    for (int i = 0; i < 2000; ++i)
        devices += (i ? "," : "") + QByteArray("{\"modem_id\":") + QByteArray::number(i) + ",\"comment\":\"]}\\\"\"}";
    devices += "]";
    struct Case {
        const char* name;
        QByteArray json;
        QJsonObject head;
    };
    const Case cases[] = {
        {"keys as a list, the records stepped over",
         R"({"msg_type":"device_write","sender":"r.1","cmd_id":"c","data":{"device_array":)" + devices +
             R"(,"api_key":["made-up","admin"]}})",
         object(R"({"msg_type":"device_write","sender":"r.1","cmd_id":"c",
                    "data":{"device_array":null,"api_key":["made-up","admin"]}})")},
        {"keys as a text, data's plain members kept",
         R"({"data":{"api_key":"a,b","payload":"01[KEY]","nested":{"api_key":"no"}},"sharded":7})",
         object(R"({"data":{"api_key":"a,b","payload":"01[KEY]","nested":null},"sharded":7})")},
        {"a data that is no object reads as null", R"({"data":[{"api_key":"x"}],"sender":"s"})",
         object(R"({"data":null,"sender":"s"})")},
        {"an api_key elsewhere is no request's key", R"({"api_key":["top"],"x":{"data":{"api_key":"deep"}}})",
         object(R"({"api_key":null,"x":null})")},
    };
    for (const Case& c : cases) {
        const std::optional<QJsonObject> head = codec_json::requestHead(c.json);
        ASSERT_TRUE(head.has_value()) << c.name;
        EXPECT_EQ(*head, c.head) << c.name;
    }
    // An array has no top-level members, and a text cut inside the "api_key" list gives no head,
    // not one with the keys read so far.
    EXPECT_FALSE(codec_json::requestHead("[1]").has_value());
    EXPECT_FALSE(codec_json::requestHead(R"({"data":{"api_key":["a")").has_value());
}
