// The command table and the uniform face of handlers: every command of both APIs is listed
// in dispatch order; a command that is not built answers like an unknown one; a handler's
// class decides where exec runs and whether an exchange is filtered.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <optional>
#include <stdexcept>

#include "command_table.h"
#include "handler_runner.h"
#include "promise.h"
#include "test_env.h"

namespace {

// Small handlers with known answers stand behind real runners and tables, so the tests see which
// thread path, exchange filter and access check a command gets. A handler returning a document is
// run on the pool, while one returning a promise is run at once by start. CheckedHandler writes
// down its calls, which shows the order: before_access, then the access rule, then exec. The
// remaining tests read the standard table itself, and adding, moving or renaming a command there
// means changing the expected list.
struct DocumentHandler {
    QJsonDocument exec(const model::command&) { return QJsonDocument(QJsonObject{{"ran", true}}); }
};

struct PromiseHandler {
    bool filter(const QString& exchange) const { return exchange == "only.this"; }
    tarvex::Promise<QJsonDocument> exec(const model::command&)
    {
        return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument(QJsonObject{{"direct", true}}));
    }
};

// Gives a table row something to build. An empty factory in the same place makes the row count as
// not built.
command_row::factory build_runner_of_test_handler()
{
    return [](const command_services&) -> std::unique_ptr<command_runner> {
        return std::make_unique<handler_runner<DocumentHandler>>(std::make_shared<DocumentHandler>());
    };
}

} // namespace

TEST(CommandTable, ListsEveryCommandInDispatchOrder)
{
    QStringList names;
    for (const command_row& row : CommandTable::standard().rows())
        names << row.msg_type;
    // The list is compared in order, so a new command must be entered at its dispatch position.
    // The extra parentheses keep the commas of the braces from splitting the macro's arguments.
    EXPECT_EQ(names, (QStringList{"stats", "stop", "sthistory", "ststats", "publishall", "messages", "stinfo", "dl",
                                  "clients", "bs", "bs_write", "prot", "device", "device_write", "devsnr", "send_dl",
                                  "dl_messages", "dl_message_status", "time_sync_unlock", "create_queue",
                                  "get_ul_history", "device_parameters", "clients_devices", "bs_parameters",
                                  "deletemessage", "deletedevice", "deletestation"}));
    const command_row* create_queue = CommandTable::standard().find("create_queue");
    ASSERT_NE(create_queue, nullptr);
    EXPECT_FALSE(create_queue->http);
    EXPECT_EQ(CommandTable::standard().find("device_parameters")->access, AccessKind::integration_exchange);
}

TEST(CommandTable, UnknownAndUnbuiltCommandsAreNotFound)
{
    // One row has a factory and the other has none, so "unbuilt" is listed in the table and still
    // must fail as if it were not.
    const CommandTable table({{"built", build_runner_of_test_handler(), AccessKind::no_check, true, {}},
                              {"unbuilt", {}, AccessKind::client_scope, true, {}}});
    command_services services;
    // Names match exactly, case included: "Built" is not "built", and the empty name finds
    // nothing.
    for (const char* name : {"unbuilt", "Built", "", "nothing"}) {
        try {
            table.build(name, services);
            // Reached only when build returns instead of throwing, which would otherwise let the
            // test pass unnoticed.
            ADD_FAILURE() << name << " was found";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "handler not found") << name;
        }
    }
    EXPECT_NE(table.build("built", services), nullptr);
}

TEST(CommandRunner, DocumentHandlersRunOnThePoolPromiseHandlersAtOnce)
{
    handler_runner<DocumentHandler> document(std::make_shared<DocumentHandler>());
    EXPECT_TRUE(document.runs_on_pool());
    // DocumentHandler has no filter method, and a handler without one takes messages from whatever
    // exchange they come.
    EXPECT_TRUE(document.accepts_exchange("any.exchange"));
    bool ran = false;
    document.start(model::command()).then([&](const QJsonDocument& d) { ran = d.object().value("ran").toBool(); });
    // The document arrives later from the pool, so the test has to wait. The callback writes to a
    // local variable, which must outlive it.
    EXPECT_TRUE(testenv::waitUntil([&] { return ran; }));

    auto handler = std::make_shared<PromiseHandler>();
    // The weak pointer watches without owning. As the handler is moved into the runner, the runner
    // has the last strong reference, and expiry after start proves that neither it nor the promise
    // still holds one.
    std::weak_ptr<PromiseHandler> watch = handler;
    handler_runner<PromiseHandler> promise(std::move(handler));
    EXPECT_FALSE(promise.runs_on_pool());
    EXPECT_TRUE(promise.accepts_exchange("only.this"));
    EXPECT_FALSE(promise.accepts_exchange("other"));
    const tarvex::Promise<QJsonDocument> started = promise.start(model::command());
    EXPECT_TRUE(watch.expired()) << "a promise handler is let go once exec has returned";
    EXPECT_TRUE(started.isFulfilled());
}

namespace {

// Records what ran; "early" in the data makes before_access answer without the caller.
struct CheckedHandler {
    // Shared, so a copy of the handler writes to the same list. The test copies its handler into
    // the runner and reads the calls through its own pointer.
    std::shared_ptr<QStringList> ran = std::make_shared<QStringList>();
    std::optional<QJsonDocument> before_access(const model::command& cmd) const
    {
        *ran << "before";
        if (cmd.data.object().contains("early"))
            return QJsonDocument(QJsonObject{{"early", true}});
        // An empty optional means no early answer, and the command goes on to the access check and
        // exec.
        return std::nullopt;
    }
    tarvex::Promise<QJsonDocument> exec(const model::command&)
    {
        *ran << "exec";
        return tarvex::Promise<QJsonDocument>::resolved(QJsonDocument(QJsonObject{{"ran", true}}));
    }
};

} // namespace

TEST(CommandRunner, TheRowsAccessIsCheckedAfterBeforeAccessAndBeforeExec)
{
    struct Case {
        const char* name;
        AccessKind kind;
        const char* data;
        const char* exchange;
        bool accepted;        // the exchange test
        QStringList ran;      // in order
        const char* outcome;  // the reply's key, or the error's text
    };
    const Case cases[] = {
        {"no check", AccessKind::no_check, R"({})", "x", true, {"before", "exec"}, "ran"},
        {"key given", AccessKind::api_key_required, R"({"api_key":"k"})", "x", true, {"before", "exec"}, "ran"},
        {"key missing: exec never runs", AccessKind::api_key_required, R"({})", "x", true, {"before"},
         "Rabbit api man: api_key not specified!"},
        {"answered before the caller is looked at", AccessKind::api_key_required, R"({"early":1})", "x", true,
         {"before"}, "early"},
        {"integration row, other exchange", AccessKind::integration_exchange, R"({})", "x", false,
         {"before", "exec"}, "ran"},
        {"integration row, its exchange", AccessKind::integration_exchange, R"({})", "kaldri.auth", true,
         {"before", "exec"}, "ran"},
    };
    for (const Case& c : cases) {
        CheckedHandler handler;
        const std::shared_ptr<QStringList> ran = handler.ran;
        handler_runner<CheckedHandler> runner(std::make_shared<CheckedHandler>(handler));
        // The rule has to be set before start, because start is where it is applied.
        runner.enforce(access_rule{c.kind, QString(), false});
        // The exchange test and start are separate: the integration row refuses exchange "x" here,
        // yet starting its runner directly still runs exec.
        EXPECT_EQ(runner.accepts_exchange(c.exchange), c.accepted) << c.name;
        model::command cmd;
        cmd.data = QJsonDocument::fromJson(c.data);
        QString outcome;
        try {
            // The outcome is the first key of the reply, such as "ran" or "early". A missing key
            // throws out of start itself, so its text is taken in the catch below.
            runner.start(cmd).then([&](const QJsonDocument& d) { outcome = d.object().keys().value(0); });
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        // The result of the wait is not checked. If no reply comes, outcome stays empty and the
        // comparison below fails.
        testenv::waitUntil([&] { return !outcome.isEmpty(); });
        EXPECT_EQ(*ran, c.ran) << c.name;
        EXPECT_EQ(outcome, QString::fromLatin1(c.outcome)) << c.name;
    }
}

TEST(CommandTable, BuildsEachRunnerWithItsRowsRule)
{
    const CommandTable& table = CommandTable::standard();
    for (const command_row& row : table.rows())
        EXPECT_EQ(table.rule(row.msg_type).kind, row.access) << row.msg_type.toStdString();
    EXPECT_EQ(table.rule("stop").refusal, QStringLiteral("Operation not permited"));
    EXPECT_EQ(table.rule("deletestation").refusal, QStringLiteral("Station delete denied!"));
    // An unlisted name gets the rule no_check and no error, so a rule does not prove that a
    // command exists; build is what refuses unknown names.
    EXPECT_EQ(table.rule("nothing").kind, AccessKind::no_check);
    command_services services;
    // Reads the rule from the built runner, which shows that build hands the row's access on to
    // it.
    EXPECT_EQ(table.build("create_queue", services)->rule().kind, AccessKind::api_key_required);
}
