// The command table and the uniform face of handlers: every command of both APIs is listed
// in dispatch order; a command that is not built answers like an unknown one; a handler's
// class decides where exec runs and whether an exchange is filtered.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <stdexcept>

#include "command_table.h"
#include "promise.h"
#include "test_env.h"

namespace {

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
    const CommandTable table({{"built", build_runner_of_test_handler(), AccessKind::no_check, true},
                              {"unbuilt", {}, AccessKind::client_scope, true}});
    command_services services;
    for (const char* name : {"unbuilt", "Built", "", "nothing"}) {
        try {
            table.build(name, services);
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
    EXPECT_TRUE(document.accepts_exchange("any.exchange"));
    bool ran = false;
    document.start(model::command()).then([&](const QJsonDocument& d) { ran = d.object().value("ran").toBool(); });
    EXPECT_TRUE(testenv::waitUntil([&] { return ran; }));

    auto handler = std::make_shared<PromiseHandler>();
    std::weak_ptr<PromiseHandler> watch = handler;
    handler_runner<PromiseHandler> promise(std::move(handler));
    EXPECT_FALSE(promise.runs_on_pool());
    EXPECT_TRUE(promise.accepts_exchange("only.this"));
    EXPECT_FALSE(promise.accepts_exchange("other"));
    const tarvex::Promise<QJsonDocument> started = promise.start(model::command());
    EXPECT_TRUE(watch.expired()) << "a promise handler is let go once exec has returned";
    EXPECT_TRUE(started.isFulfilled());
}
