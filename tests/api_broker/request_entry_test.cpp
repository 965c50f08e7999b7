// What a broker request brings before its command runs, bounded where it enters: a "cmd_id"
// the reply can echo, a "sender" that can be a routing key, a nesting the JSON reader can
// follow, and a slow request's log line, on the real broker with the standard command table.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <vector>

#include "api_broker_fixture.h"
#include "clock.h"
#include "command_table.h"
#include "rabbit_api_man.h"
#include "scripted_handler.h"

namespace {

class RequestEntry : public ApiBrokerFixture {
protected:
    // Replies until the one with `cmd_id` (included); empty when it never comes.
    std::vector<QJsonObject> repliesUntil(const QString& cmd_id)
    {
        std::vector<QJsonObject> replies;
        while (const std::optional<QJsonObject> r = nextReply()) {
            replies.push_back(*r);
            if (r->value("cmd_id").toString() == cmd_id)
                return replies;
        }
        return {};
    }
};

// A request whose "data" is `depth - 1` arrays deep (the request itself is the first level),
// written by hand: QJsonDocument writes no deeper than it reads. `sender` stands after it.
QByteArray nested(int depth, const QString& cmd_id, const QString& sender)
{
    return "{\"msg_type\":\"stats\",\"cmd_id\":\"" + cmd_id.toUtf8() + "\",\"data\":" +
           QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + ",\"sender\":\"" + sender.toUtf8() + "\"}";
}

const QByteArray kCmdIdTooLong = R"({"data":"\"cmd_id\" is longer than 255 bytes","msg_type":"error"})";
const QByteArray kCmdIdControl = R"({"data":"\"cmd_id\" holds a control character","msg_type":"error"})";

} // namespace

TEST_F(RequestEntry, ACmdIdTheReplyCannotEchoIsRefusedWithoutIt)
{
    start();
    struct Case {
        const char* name;
        QString cmd_id;
        QByteArray reply;
    };
    const Case cases[] = {
        {"256 bytes", QString(256, 'a'), kCmdIdTooLong},
        {"128 two-byte characters: 256 bytes", QString(128, QChar(0xE9)), kCmdIdTooLong},
        {"a megabyte of 0x01", QString(1 << 20, QChar(1)), kCmdIdTooLong},
        {"a zero character", QStringLiteral("id") + QChar(0) + QStringLiteral("x"), kCmdIdControl},
        {"a line feed", QStringLiteral("id\nx"), kCmdIdControl},
        {"a unit separator", QStringLiteral("id") + QChar(0x1F), kCmdIdControl},
    };
    for (const Case& c : cases) {
        for (const char* type : {"stats", "nothing"}) {
            publish(QJsonObject{{"msg_type", type}, {"cmd_id", c.cmd_id}, {"sender", replyKey}});
            const std::optional<QByteArray> bytes = nextReplyBytes();
            ASSERT_TRUE(bytes) << c.name << " " << type;
            EXPECT_EQ(*bytes, c.reply) << c.name << " " << type;
        }
    }

    // At the bound, and with characters above the control range, it is echoed as before.
    for (const QString& id : {QString(255, 'a'), QString(127, QChar(0xE9)) + 'a', QStringLiteral("a b\x7F")}) {
        const QJsonObject reply = call({{"msg_type", "stats"}, {"cmd_id", id}});
        EXPECT_EQ(reply.value("msg_type").toString(), "response");
        EXPECT_EQ(reply.value("cmd_id").toString(), id);
    }
}

TEST_F(RequestEntry, ASenderThatCannotBeARoutingKeyIsDroppedWithOneQuotedLine)
{
    start();
    struct Case {
        const char* name;
        QString sender;
        const char* fault;
    };
    // The reply queue listens on replyKey: a sender cut short at its zero would reach it.
    const Case cases[] = {
        {"a zero character", replyKey + QChar(0) + QStringLiteral("tail"), "holds a control character"},
        {"a line feed", replyKey + QStringLiteral("\n"), "holds a control character"},
        {"256 bytes", QString(256, 'k'), "is longer than 255 bytes"},
        {"a megabyte", QString(1 << 20, 'k'), "is longer than 255 bytes"},
    };
    int n = 0;
    for (const Case& c : cases) {
        newLogLines();
        const QString dropped = QStringLiteral("dropped-%1").arg(++n);
        publish(QJsonObject{{"msg_type", "stats"}, {"cmd_id", dropped}, {"sender", c.sender}});
        publish(QJsonObject{{"msg_type", "stats"}, {"cmd_id", "next"}, {"sender", replyKey}});
        const std::vector<QJsonObject> replies = repliesUntil("next");
        ASSERT_FALSE(replies.empty()) << c.name << ": the next request is answered";
        EXPECT_EQ(replies.size(), 1u) << c.name << ": nothing for the dropped one";
        EXPECT_TRUE(silentFor(200)) << c.name;

        const QStringList lines = newLogLines().filter("request dropped unanswered");
        ASSERT_EQ(lines.size(), 1) << c.name;
        EXPECT_TRUE(lines[0].contains(QStringLiteral("its \"sender\" %1: ").arg(c.fault))) << lines[0].toStdString();
        EXPECT_LT(lines[0].size(), 1024 + 200) << c.name << ": at most 1 KiB of the sender, and the line's frame";
        EXPECT_FALSE(lines[0].contains(QChar(0))) << c.name;
    }
    listenAlsoOn(QString(255, 'k'));
    EXPECT_EQ(call({{"msg_type", "stats"}, {"sender", QString(255, 'k')}}).value("msg_type").toString(), "response")
        << "255 bytes are a routing key: answered";
}

TEST_F(RequestEntry, ARequestNestedDeeperThanJsonIsReadIsAnsweredWithAnError)
{
    start();
    struct Case {
        const char* name;
        int depth;
        QByteArray reply;
    };
    const Case cases[] = {
        {"1024 levels: read", 1024, {}},
        {"1025 levels", 1025, R"({"cmd_id":"deep","data":"Request nested deeper than 1024 levels","msg_type":"error"})"},
        {"5000 levels", 5000, R"({"cmd_id":"deep","data":"Request nested deeper than 1024 levels","msg_type":"error"})"},
    };
    for (const Case& c : cases) {
        publishRaw(nested(c.depth, QStringLiteral("deep"), replyKey));
        const std::optional<QByteArray> bytes = nextReplyBytes();
        ASSERT_TRUE(bytes) << c.name;
        if (c.reply.isEmpty()) {
            EXPECT_EQ(QJsonDocument::fromJson(*bytes).object().value("msg_type").toString(), "response") << c.name;
        } else {
            EXPECT_EQ(*bytes, c.reply) << c.name;
        }
    }

    // Without a cmd_id, and with a cmd_id the reply cannot echo, as any request.
    QByteArray bare = nested(5000, QString(), replyKey);
    bare.replace("\"cmd_id\":\"\",", "");
    publishRaw(bare);
    std::optional<QByteArray> bytes = nextReplyBytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, QByteArray(R"({"data":"Request nested deeper than 1024 levels","msg_type":"error"})"));
    publishRaw(nested(5000, QString(300, 'c'), replyKey));
    bytes = nextReplyBytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, kCmdIdTooLong);

    // Brackets and quotes inside its strings do not lose the top level.
    publishRaw("{\"pad\":\"]}\\\"[{\",\"data\":{\"a\":" + QByteArray(3000, '[') + "\"]\"" + QByteArray(3000, ']') +
               "},\"cmd_id\":\"strings\",\"sender\":\"" + replyKey.toUtf8() + "\"}");
    const std::optional<QJsonObject> reply = nextReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("cmd_id").toString(), "strings");
    EXPECT_EQ(reply->value("msg_type").toString(), "error");
}

TEST_F(RequestEntry, TheLongRequestLineQuotesAtMostOneKiBOfTheRequest)
{
    command_row slow = scripted_promise_row("slow_dispatch", [](const model::command&) {
        tarvex::Clock::advanceMs(25);
        return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument());
    });
    CommandTable table({slow});
    start();
    api().setCommandTable(&table);
    const tarvex::FixedClockScope clock(1700000000000);
    newLogLines();
    call({{"msg_type", "slow_dispatch"},
          {"api_key", "very-secret-key"},
          {"data", QJsonObject{{"pad", QString(24 * 1024 * 1024, 'p')}}}},
         30000);
    const QStringList lines = newLogLines();
    const QStringList long_lines = lines.filter("Long request(25ms) ");
    ASSERT_EQ(long_lines.size(), 1) << lines.join('\n').left(4000).toStdString();
    EXPECT_LT(long_lines[0].size(), 1024 + 200) << "at most 1 KiB of the request, and the line's frame";
    EXPECT_TRUE(long_lines[0].contains("... (")) << long_lines[0].toStdString();
    for (const QString& line : lines)
        EXPECT_LT(line.size(), 4096) << line.left(200).toStdString();
    EXPECT_FALSE(lines.join('\n').contains("very-secret-key"));
}
