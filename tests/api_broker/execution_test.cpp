// The running of one command over the broker: the reply envelope, the command the handler
// sees, errors of every kind, the time-out, and handlers that answer with a promise. The
// handlers are scripted by the tests; the connection, broker and storage are real.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <stdexcept>

#include "api_broker_fixture.h"
#include "exceptions.h"
#include "gate.h"
#include "rabbit_api_man.h"
#include "scripted_handler.h"
#include "test_env.h"

namespace {

// Everything of the command the handler saw, as its result.
QJsonDocument describe(const model::command& cmd)
{
    // cmd_id is a QUuid here, so toString() gives the braced form, and a null id shows as all
    // zeros in braces.
    QJsonObject seen{{"cmd_id", cmd.cmd_id.toString()}, {"msg_type", cmd.msg_type}, {"sender", cmd.sender}};
    if (cmd.data.isArray())
        seen.insert("data", cmd.data.array());
    else if (cmd.data.isObject())
        seen.insert("data", cmd.data.object());
    else
        seen.insert("data", "empty");
    return QJsonDocument(seen);
}

class CommandExecution : public ApiBrokerFixture {
protected:
    // Each test calls this once, before its first request. The table is built first, then the API
    // is started, and only then is the table installed, because api() is used after start().
    // Requests sent afterwards are answered by the scripted rows.
    void startWith(std::vector<command_row> rows, const Options& options = Options())
    {
        table = std::make_unique<CommandTable>(std::move(rows));
        start(options);
        api().setCommandTable(table.get());
    }

    // Owns the rows. The API receives only the raw pointer, so the table has to stay alive for as
    // long as commands can be looked up in it.
    std::unique_ptr<CommandTable> table;
};

} // namespace

TEST_F(CommandExecution, TheReplyEnvelopeByteForByte)
{
    startWith({scripted_row("answer", [](const model::command&) {
        return QJsonDocument(QJsonObject{{"result", true}});
    })});
    // Published by hand with its own sender, because the raw reply bytes are wanted here and not a
    // parsed object.
    publish(QJsonObject{{"msg_type", "answer"}, {"cmd_id", "42"}, {"sender", replyKey}});
    const std::optional<QByteArray> bytes = nextReplyBytes();
    ASSERT_TRUE(bytes);
    // QJsonObject keeps its keys sorted, so the compact text has one fixed order and can be
    // compared whole. A renamed, added or dropped field fails here even if the other tests do not
    // look at it.
    EXPECT_EQ(*bytes, QByteArray(R"({"cmd_id":"42","data":{"result":true},"instance_id":0,"instances_num":1,"msg_type":"response"})"));
}

TEST_F(CommandExecution, TheCommandAsTheHandlerSeesItAndTheCmdIdAsTheClientSentIt)
{
    startWith({scripted_row("describe", describe)});
    // One request with two views of its cmd_id: the text echoed to the client, and the QUuid the
    // handler gets. They differ whenever the client's text is not a braced UUID.
    struct Case {
        const char* name;
        QJsonObject request;
        QString reply_cmd_id;
        QString parsed_cmd_id;
        QJsonValue data; // "whole" for the whole request
    };
    const QString uuid = "6f1a2b3c-0000-4000-8000-00000000abcd";
    const QString braced = "{" + uuid + "}";
    const Case cases[] = {
        {"no data: the whole request", {{"cmd_id", "42"}}, "42", QUuid().toString(), "whole"},
        {"uuid without braces", {{"cmd_id", uuid}, {"data", QJsonObject{{"a", 1}}}}, uuid, braced, QJsonObject{{"a", 1}}},
        {"uuid with braces", {{"cmd_id", braced}, {"data", QJsonObject()}}, braced, braced, QJsonObject()},
        {"cmd_id absent", {{"data", QJsonObject{{"a", 1}}}}, "", QUuid().toString(), QJsonObject{{"a", 1}}},
        {"cmd_id a number", {{"cmd_id", 42}, {"data", QJsonObject()}}, "", QUuid().toString(), QJsonObject()},
        {"data an array", {{"cmd_id", "1"}, {"data", QJsonArray{1, 2}}}, "1", QUuid().toString(), QJsonArray{1, 2}},
        {"data a string", {{"cmd_id", "1"}, {"data", "text"}}, "1", QUuid().toString(), "empty"},
        {"data a number", {{"cmd_id", "1"}, {"data", 5}}, "1", QUuid().toString(), "empty"},
        {"data a boolean", {{"cmd_id", "1"}, {"data", true}}, "1", QUuid().toString(), "empty"},
        {"data null", {{"cmd_id", "1"}, {"data", QJsonValue::Null}}, "1", QUuid().toString(), "empty"},
    };
    for (const Case& c : cases) {
        QJsonObject request = c.request;
        request.insert("msg_type", "describe");
        const QJsonObject reply = call(request);
        EXPECT_EQ(reply.value("msg_type").toString(), "response") << c.name;
        EXPECT_EQ(reply.value("cmd_id").toString(), c.reply_cmd_id) << c.name;
        const QJsonObject seen = reply.value("data").toObject();
        EXPECT_EQ(seen.value("cmd_id").toString(), c.parsed_cmd_id) << c.name;
        EXPECT_EQ(seen.value("msg_type").toString(), "describe") << c.name;
        // No case sets a sender, so the reply key seen here was added on the way by call().
        EXPECT_EQ(seen.value("sender").toString(), replyKey) << c.name;
        // The marker cannot clash with a real expectation, since the one case that sends string
        // data expects "empty". The whole request also carries exchangeName and routingKey, which
        // the test never set, so its fields are checked singly instead of comparing objects.
        if (c.data == QJsonValue("whole")) {
            const QJsonObject whole = seen.value("data").toObject();
            EXPECT_EQ(whole.value("msg_type").toString(), "describe") << c.name;
            EXPECT_EQ(whole.value("exchangeName").toString(), apiExchange) << c.name;
            EXPECT_EQ(whole.value("routingKey").toString(), requestKey) << c.name;
            EXPECT_EQ(whole.value("cmd_id").toString(), "42") << c.name;
        } else {
            EXPECT_EQ(seen.value("data"), c.data) << c.name;
        }
    }
}

TEST_F(CommandExecution, EmptyAndArrayResults)
{
    startWith({scripted_row("empty", [](const model::command&) { return QJsonDocument(); }),
               scripted_row("array", [](const model::command&) { return QJsonDocument(QJsonArray{1, "two"}); })});
    // A null document still yields a data field, as {}, so clients need not handle its absence.
    EXPECT_EQ(call({{"msg_type", "empty"}}).value("data"), QJsonValue(QJsonObject()));
    EXPECT_EQ(call({{"msg_type", "array"}}).value("data"), QJsonValue(QJsonArray{1, "two"}));
}

TEST_F(CommandExecution, EveryErrorOfAHandlerBecomesAnErrorEnvelopeWithItsText)
{
    struct Case {
        const char* name;
        // A callable and not a stored exception, so that each throw keeps its exact type and one
        // table can hold unrelated types, even an int.
        std::function<void()> thrower;
        QString text;
    };
    const std::vector<Case> cases = {
        {"MessageException", [] { throw MessageException("refused"); }, "refused"},
        {"not_authorized without text: never an empty text", [] { throw not_authorized(); }, "Not authorized"},
        {"an empty text", [] { throw MessageException(""); }, "The command failed without a reason"},
        {"not_authorized with text", [] { throw not_authorized("Operation not permited"); }, "Operation not permited"},
        {"no_api_key_in_db", [] { throw no_api_key_in_db("a, b"); }, "no api key(s) in db a, b"},
        {"no_dev_in_db", [] { throw no_dev_in_db(77); }, "no dev in db 77"},
        {"no_bs_in_db", [] { throw no_bs_in_db(78); }, "no bs in db 78"},
        {"db_create_error", [] { throw db_create_error("schema"); }, "schema"},
        {"db_general_error: the engine's reason, no statement", [] { throw db_general_error("SELECT 1", "locked"); },
         "Storage failed: locked"},
        {"not_stored", [] { throw not_stored(QStringLiteral("DL_APP message id not exists: nope")); },
         "DL_APP message id not exists: nope"},
        {"already_exists", [] { throw already_exists(QStringLiteral("DL_APP message id already exists: t")); },
         "DL_APP message id already exists: t"},
        {"not_authorized naming its item", [] { throw not_authorized("Not authorized: device 206766372"); },
         "Not authorized: device 206766372"},
        {"std::runtime_error keeps its text", [] { throw std::runtime_error("Illegal data format!"); },
         "Illegal data format!"},
        {"not a std::exception", [] { throw 42; }, std::exception().what()},
    };
    std::vector<command_row> rows;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Copied so that the handler owns its callable and does not refer back to the loop
        // variable or the table of cases.
        auto thrower = cases[i].thrower;
        // The index ties a row to its case: case 3 is served by "fail3", and the loop below builds
        // the same name.
        rows.push_back(scripted_row(QString("fail%1").arg(i), [thrower](const model::command&) -> QJsonDocument {
            thrower();
            return QJsonDocument();
        }));
    }
    startWith(rows);
    for (size_t i = 0; i < cases.size(); ++i) {
        // All cases share one running API, so each failure must also leave it able to answer the
        // next command.
        const QJsonObject reply = call({{"msg_type", QString("fail%1").arg(i)}, {"cmd_id", "c1"}});
        EXPECT_EQ(reply.value("msg_type").toString(), "error") << cases[i].name;
        EXPECT_EQ(reply.value("data").toString(), cases[i].text) << cases[i].name;
        EXPECT_EQ(reply.value("cmd_id").toString(), "c1") << cases[i].name;
        // The error travels in the full envelope, instance fields included, as a normal response
        // does.
        EXPECT_EQ(reply.value("instances_num").toInt(), 1) << cases[i].name;
    }
}

TEST_F(CommandExecution, ATimeOutAnswersOnceAndTheLateResultIsDropped)
{
    testenv::Gate gate;
    // The handler holds a reference to the local gate and cannot return until it is opened. The
    // time-out therefore always comes first, however slow the machine is.
    startWith({scripted_row("slow", [&gate](const model::command&) {
        gate.wait();
        return QJsonDocument(QJsonObject{{"late", true}});
    })});
    api().setCommandTimeoutMs(200);
    const QJsonObject reply = call({{"msg_type", "slow"}, {"cmd_id", "t1"}});
    EXPECT_EQ(reply.value("msg_type").toString(), "error");
    EXPECT_EQ(reply.value("data").toString(), "Task execution timeout") << "as over HTTP";
    EXPECT_EQ(reply.value("cmd_id").toString(), "t1");

    // Opened only after the time-out reply has been checked, so the result is certain to be late.
    gate.open();
    // The log line shows that the handler has really finished. Without this wait, the silence
    // checked next could merely mean that it was still running.
    EXPECT_TRUE(testenv::waitUntil([&] {
        return newLogLines().filter("slow (cmd_id \"t1\") finished after its time-out").size() == 1;
    }));
    EXPECT_TRUE(silentFor(300)) << "the late result is not published";
}

TEST_F(CommandExecution, PromiseHandlersAnswerWhenTheirPromiseSettles)
{
    startWith({
        scripted_promise_row("later",
                             [](const model::command&) {
                                 // The handler returns at once and the promise settles about 20 ms
                                 // later, so the reply has to wait for the promise and not for the
                                 // handler's return.
                                 return tarvex::delay(20).then([] { return QJsonDocument(QJsonObject{{"ok", 1}}); });
                             }),
        scripted_promise_row("rejects",
                             [](const model::command&) {
                                 // A rejection carrying an exception object gives the same text as
                                 // throwing it from a plain handler: "no dev in db 5".
                                 return tarvex::Promise<QJsonDocument>::rejected(no_dev_in_db(5));
                             }),
        scripted_promise_row("rejects_oddly",
                             [](const model::command&) { return tarvex::Promise<QJsonDocument>::rejected(7); }),
        scripted_promise_row("throws_first",
                             [](const model::command&) -> tarvex::Promise<QJsonDocument> {
                                 throw std::runtime_error("Illegal data format!");
                             }),
        scripted_promise_row("on_this_thread",
                             [](const model::command&) {
                                 // Reports whether a promise handler is run on the application's
                                 // own thread, which the test expects to be true.
                                 const bool main = QThread::currentThread() == QCoreApplication::instance()->thread();
                                 return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument(QJsonObject{{"main", main}}));
                             }),
    });
    EXPECT_EQ(call({{"msg_type", "later"}, {"cmd_id", "p"}}).value("data").toObject().value("ok").toInt(), 1);
    EXPECT_EQ(call({{"msg_type", "on_this_thread"}}).value("data").toObject().value("main").toBool(), true);

    const QJsonObject rejected = call({{"msg_type", "rejects"}, {"cmd_id", "r"}});
    EXPECT_EQ(rejected.value("msg_type").toString(), "error");
    EXPECT_EQ(rejected.value("data").toString(), "no dev in db 5");
    EXPECT_EQ(rejected.value("cmd_id").toString(), "r");

    const QJsonObject odd = call({{"msg_type", "rejects_oddly"}, {"cmd_id", "o"}});
    EXPECT_EQ(odd.value("msg_type").toString(), "error") << "never no reply";
    EXPECT_EQ(odd.value("data").toString(), std::exception().what());

    // Thrown before the promise: the dispatcher's own error message, with the cmd_id only.
    const QJsonObject thrown = call({{"msg_type", "throws_first"}, {"cmd_id", "x"}});
    // The whole object is compared, so instance_id and instances_num must be absent. That sets
    // this path apart from a rejected promise, although both end in an error with the exception's
    // text.
    EXPECT_EQ(thrown, (QJsonObject{{"cmd_id", "x"}, {"msg_type", "error"}, {"data", "Illegal data format!"}}));
}
