// Replies larger than the broker takes: the requester is answered "Reply too large" with its
// cmd_id instead of waiting, the reply never reaches the broker (which would close the shared
// channel over it and lose every reply in flight), and everyone else's replies keep coming.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <vector>

#include "api_broker_fixture.h"
#include "exceptions.h"
#include "rabbit_api_man.h"
#include "rabbit_man_dl.h"
#include "scripted_handler.h"
#include "test_env.h"

namespace {

constexpr qint64 kLoweredLimit = 1048576;

QJsonObject blob(int chars)
{
    return QJsonObject{{"blob", QString(chars, QLatin1Char('x'))}};
}

// The written size of a reply to `cmd_id` whose data is blob(0).
int envelopeBytes(const QString& cmd_id)
{
    const QJsonObject reply{{"cmd_id", cmd_id}, {"data", blob(0)}, {"instance_id", 0}, {"instances_num", 1},
                            {"msg_type", "response"}};
    return QJsonDocument(reply).toJson(QJsonDocument::Compact).size();
}

// The written size of an error reply to `cmd_id` whose text is `chars` bytes of ASCII.
int errorEnvelopeBytes(const QString& cmd_id, int chars)
{
    const QJsonObject reply{{"cmd_id", cmd_id}, {"data", QString(chars, QLatin1Char('e'))}, {"instance_id", 0},
                            {"instances_num", 1}, {"msg_type", "error"}};
    return QJsonDocument(reply).toJson(QJsonDocument::Compact).size();
}

class ReplySize : public ApiBrokerFixture {
protected:
    void startLowered(std::vector<command_row> rows)
    {
        rows.push_back(
            scripted_row("ping", [](const model::command&) { return QJsonDocument(QJsonObject{{"pong", 1}}); }));
        table = std::make_unique<CommandTable>(std::move(rows));
        Options o;
        o.settings.insert("GENERAL_SETTINGS/MAX_MESSAGE_BYTES", QString::number(kLoweredLimit));
        start(o);
        api().setCommandTable(table.get());
    }

    std::unique_ptr<CommandTable> table;
};

} // namespace

TEST_F(ReplySize, AReplyOverTheSettingIsAnsweredWithAnErrorAndTheNextRepliesGoOut)
{
    const int atLimit = int(kLoweredLimit) - envelopeBytes("c");
    startLowered({
        scripted_row("sized",
                     [](const model::command& cmd) { return QJsonDocument(blob(cmd.data.object().value("n").toInt())); }),
        scripted_row("long_error", [](const model::command&) -> QJsonDocument {
            throw MessageException(QString(2 * int(kLoweredLimit), QLatin1Char('e')));
        }),
    });
    struct Case {
        const char* name;
        QJsonObject request;
        qint64 refusedBytes; // 0: answered as it is
    };
    auto sized = [](int n) { return QJsonObject{{"msg_type", "sized"}, {"data", QJsonObject{{"n", n}}}}; };
    const Case cases[] = {
        {"a reply of exactly the limit", sized(atLimit), 0},
        {"a reply one byte over", sized(atLimit + 1), kLoweredLimit + 1},
        {"a reply of twice the limit", sized(atLimit + int(kLoweredLimit)), 2 * kLoweredLimit},
        {"an error whose text is over the limit", {{"msg_type", "long_error"}},
         errorEnvelopeBytes("c", 2 * int(kLoweredLimit))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject request = c.request;
        request.insert("cmd_id", "c");
        request.insert("sender", replyKey);
        publish(request);
        publish(QJsonObject{{"msg_type", "ping"}, {"cmd_id", "after"}, {"sender", replyKey}});
        // The two run side by side on the pool: either may be answered first.
        std::optional<QByteArray> bytes = nextReplyBytes();
        std::optional<QByteArray> after = nextReplyBytes();
        ASSERT_TRUE(bytes && after) << "both are answered";
        if (QJsonDocument::fromJson(*bytes).object().value("cmd_id") == "after")
            std::swap(bytes, after);
        EXPECT_LE(bytes->size(), kLoweredLimit);
        const QJsonObject reply = QJsonDocument::fromJson(*bytes).object();
        EXPECT_EQ(reply.value("cmd_id").toString(), "c");
        EXPECT_EQ(reply.value("instances_num").toInt(), 1);
        EXPECT_TRUE(reply.contains("instance_id"));
        const QStringList lines = newLogLines().filter(" is above the maximum message size of ");
        if (c.refusedBytes == 0) {
            EXPECT_EQ(reply.value("msg_type").toString(), "response");
            EXPECT_EQ(bytes->size(), kLoweredLimit);
            EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        } else {
            EXPECT_EQ(reply.value("msg_type").toString(), "error");
            EXPECT_EQ(reply.value("data").toString(), QStringLiteral("Reply too large: %1 bytes, above the maximum "
                                                                     "message size of %2 bytes; ask for less")
                                                          .arg(c.refusedBytes)
                                                          .arg(kLoweredLimit));
            ASSERT_EQ(lines.size(), 1) << newLogLines().join('\n').toStdString();
            EXPECT_TRUE(lines[0].contains(" Error ")) << lines[0].toStdString();
            const QString refusal = QStringLiteral("rabbit_api_man: a reply of %1 bytes to \"****.").arg(c.refusedBytes);
            EXPECT_TRUE(lines[0].contains(refusal)) << lines[0].toStdString();
            EXPECT_FALSE(lines[0].contains(replyKey)) << "routing keys may carry API keys";
            // Longer than the random part of the reply key, which may hold "eeee" by chance.
            EXPECT_FALSE(lines[0].contains(QString(16, 'x')) || lines[0].contains(QString(16, 'e')))
                << "never the body";
        }
        const QJsonObject next = QJsonDocument::fromJson(*after).object();
        EXPECT_EQ(next.value("cmd_id").toString(), "after");
        EXPECT_EQ(next.value("data").toObject().value("pong").toInt(), 1);
    }
}

// Without any setting the broker's own 128 MiB holds. A request may make its reply grow past it
// cheaply: the server writes a raw control byte of a JSON string back as six bytes.
TEST_F(ReplySize, AStatsRequestWhoseReplyOutgrowsTheBrokerLosesNobodyElsesReply)
{
    start();
    const QString bigSender = replyKey + QStringLiteral(".big");
    listenAlsoOn(bigSender);
    const quint64 generation = api().publisher().client().generation();
    newLogLines();

    QByteArray big = R"({"msg_type":"stats","sender":")" + bigSender.toUtf8() + R"(","cmd_id":")";
    big += QByteArray(23 * 1024 * 1024, '\x01');
    big += R"("})";
    publishRaw(big);
    big.clear();

    // Another client asks every 250 ms while the big reply is built and refused.
    constexpr int kPolls = 24;
    QStringList answered;
    std::optional<QJsonObject> bigReply;
    auto take = [&](int waitMs) {
        const std::optional<RawMessage> m = client().waitGet(replyQueue, waitMs);
        if (!m)
            return false;
        const QJsonObject o = QJsonDocument::fromJson(m->body).object();
        if (m->routingKey == bigSender)
            bigReply = o;
        else
            answered << o.value("cmd_id").toString();
        return true;
    };
    for (int i = 0; i < kPolls; ++i) {
        publish(
            QJsonObject{{"msg_type", "stats"}, {"cmd_id", QStringLiteral("poll-%1").arg(i)}, {"sender", replyKey}});
        testenv::processEventsFor(250);
        while (take(0)) {
        }
    }
    while ((answered.size() < kPolls || !bigReply) && take(60000)) {
    }
    QStringList expected;
    for (int i = 0; i < kPolls; ++i)
        expected << QStringLiteral("poll-%1").arg(i);
    answered.sort();
    expected.sort();
    EXPECT_EQ(answered, expected) << "every poll answered once";
    // With no other check its cmd_id does not fit in the error either: "Reply too large" without it.
    ASSERT_TRUE(bigReply) << "the requester is answered";
    EXPECT_EQ(bigReply->value("msg_type").toString(), "error");
    const QStringList closed = newLogLines().filter("closed the channel");
    EXPECT_TRUE(closed.isEmpty()) << closed.join('\n').toStdString();
    EXPECT_EQ(api().publisher().client().generation(), generation) << "the reply channel was never lost";
}
