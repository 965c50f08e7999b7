// A command's reply is turned into its bytes where it was made: a document handler's on the
// pool thread that ran it, once the handler (and with it its storage lease) is let go, so
// that an API's own thread only sends bytes; a promise handler's on the calling thread. Both
// forms of a reply, a document or a text the handler wrote itself, give Qt's texts.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "command_runner.h"
#include "handler_runner.h"
#include "test_env.h"

namespace {

struct Outcome {
    std::atomic<QThread*> written_on{nullptr};
    std::atomic<bool> handler_released{false};
    std::atomic<bool> released_before_writing{false};
};

// Shared with the pool task, which may let the handler go after the promise settled.
using SharedOutcome = std::shared_ptr<Outcome>;

struct DocumentHandler {
    SharedOutcome outcome;
    bool fail;
    ~DocumentHandler() { outcome->handler_released = true; }
    QJsonDocument exec(const model::command&)
    {
        if (fail)
            throw std::runtime_error("failed");
        return QJsonDocument(QJsonObject{{"rows", QJsonArray{1, 2}}});
    }
};

struct WrittenHandler {
    command_reply exec(const model::command&) { return command_reply::written(QByteArrayLiteral(R"([{"a":[]}])")); }
};

struct PromiseHandler {
    tarvex::Promise<QJsonDocument> exec(const model::command&)
    {
        return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument(QJsonObject{{"done", true}}));
    }
};

reply_writer recordingWriter(const SharedOutcome& outcome)
{
    return [outcome](const command_reply& reply) {
        outcome->released_before_writing = outcome->handler_released.load();
        outcome->written_on = QThread::currentThread();
        return command_reply::sent(reply.indented());
    };
}

// Waits for `p` on this thread's event loop; the text it settled with, or "error: <what>".
QByteArray settled(const tarvex::Promise<command_reply>& p)
{
    QByteArray out;
    p.then([&out](const command_reply& reply) { out = reply.sentBytes(); });
    p.fail_any([&out](const std::exception_ptr& e) {
        out = "error: " + QByteArray::fromStdString(tarvex::exception_text(e));
        return command_reply();
    });
    EXPECT_TRUE(testenv::waitUntil([&] { return !out.isEmpty(); }));
    return out;
}

} // namespace

TEST(ReplyWriting, ADocumentReplyIsWrittenOnThePoolOnceItsHandlerIsLetGo)
{
    const auto outcome = std::make_shared<Outcome>();
    handler_runner<DocumentHandler> runner(std::make_shared<DocumentHandler>(DocumentHandler{outcome, false}));
    const QByteArray text = settled(runner.start_written(model::command(), recordingWriter(outcome)));
    EXPECT_EQ(text, QJsonDocument(QJsonObject{{"rows", QJsonArray{1, 2}}}).toJson());
    ASSERT_NE(outcome->written_on.load(), nullptr);
    EXPECT_NE(outcome->written_on.load(), QThread::currentThread());
    EXPECT_TRUE(outcome->released_before_writing);
}

TEST(ReplyWriting, AFailedCommandWritesNothingAndCarriesItsError)
{
    const auto outcome = std::make_shared<Outcome>();
    handler_runner<DocumentHandler> runner(std::make_shared<DocumentHandler>(DocumentHandler{outcome, true}));
    EXPECT_EQ(settled(runner.start_written(model::command(), recordingWriter(outcome))), "error: failed");
    EXPECT_EQ(outcome->written_on.load(), nullptr);
}

TEST(ReplyWriting, AWrittenReplyIsWrittenOnThePoolToo)
{
    const auto outcome = std::make_shared<Outcome>();
    handler_runner<WrittenHandler> runner(std::make_shared<WrittenHandler>());
    EXPECT_EQ(settled(runner.start_written(model::command(), recordingWriter(outcome))),
              QJsonDocument::fromJson(R"([{"a":[]}])").toJson());
    EXPECT_NE(outcome->written_on.load(), QThread::currentThread());
}

TEST(ReplyWriting, APromiseReplyIsWrittenOnTheCallingThread)
{
    const auto outcome = std::make_shared<Outcome>();
    handler_runner<PromiseHandler> runner(std::make_shared<PromiseHandler>());
    EXPECT_EQ(settled(runner.start_written(model::command(), recordingWriter(outcome))),
              QJsonDocument(QJsonObject{{"done", true}}).toJson());
    EXPECT_EQ(outcome->written_on.load(), QThread::currentThread());
}

TEST(ReplyWriting, BothFormsOfAReplyGiveQtsTexts)
{
    struct Case {
        const char* name;
        QJsonDocument doc;
    };
    const Case cases[] = {
        {"object", QJsonDocument(QJsonObject{{"modems", 2}, {"x_ids", QJsonArray{1, 2}}})},
        {"array of objects", QJsonDocument(QJsonArray{QJsonObject{{"a", -101.5}, {"b", QJsonArray()}}, QJsonObject()})},
        {"empty array", QJsonDocument(QJsonArray())},
        {"empty object", QJsonDocument(QJsonObject())},
    };
    for (const Case& c : cases) {
        const QByteArray compact = c.doc.toJson(QJsonDocument::Compact);
        for (const command_reply& reply : {command_reply(c.doc), command_reply::written(compact)}) {
            EXPECT_EQ(reply.indented(), c.doc.toJson(QJsonDocument::Indented)) << c.name;
            EXPECT_EQ(reply.compactData(), compact) << c.name;
            EXPECT_EQ(reply.document(), c.doc) << c.name;
        }
    }
    const command_reply null;
    EXPECT_TRUE(null.isNull());
    EXPECT_TRUE(null.isSmall());
    EXPECT_TRUE(null.indented().isEmpty());
    EXPECT_EQ(null.compactData(), "{}");
}

// A small document is cheaper to write where it is sent than to hand over as bytes.
TEST(ReplyWriting, ADocumentOfAtMostSixtyFourValuesIsSmall)
{
    auto values = [](int n) {
        QJsonArray a;
        for (int i = 0; i < n; ++i)
            a.append(i);
        return a;
    };
    struct Case {
        const char* name;
        command_reply reply;
        bool small;
    };
    const Case cases[] = {
        {"an object of 64 numbers", QJsonDocument(QJsonObject{{"a", values(63)}}), true},
        {"an array of 65 numbers", QJsonDocument(values(65)), false},
        {"values inside values count", QJsonDocument(QJsonArray{QJsonObject{{"x", values(40)}}, values(30)}), false},
        {"a long text is one value", QJsonDocument(QJsonObject{{"text", QString(100000, 'x')}}), true},
        {"a written reply is not a document", command_reply::written("[]"), false},
        {"nor are bytes to send", command_reply::sent("{}"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.reply.isSmall(), c.small) << c.name;
}
