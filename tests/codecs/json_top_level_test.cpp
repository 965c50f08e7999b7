// The plain top-level members of JSON nested too deeply for Qt: what they read as, and which
// texts give none.
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "json_top_level.h"

using codec_json::plainTopLevelMembers;

namespace {

QByteArray deep(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

TEST(JsonTopLevel, QtItselfStopsAtItsDepth)
{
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
        ASSERT_TRUE(members.has_value()) << c.name;
        EXPECT_EQ(*members, c.members) << c.name;
    }
}

TEST(JsonTopLevel, TextsWithoutAReadableTopLevelGiveNothing)
{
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
    for (const QByteArray& json : cases)
        EXPECT_FALSE(plainTopLevelMembers(json).has_value()) << json.left(60).toStdString();
}
