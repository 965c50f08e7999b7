#pragma once
// Handlers whose exec is a function given by the test, for rows of a test command table:
// what the frame does around exec can then be tested without a real command.
#include <QJsonDocument>
#include <QString>
#include <functional>
#include <memory>

#include "command_table.h"
#include "handler_runner.h"

// A document handler (exec on the pool).
struct ScriptedHandler {
    std::function<QJsonDocument(const model::command&)> body;
    std::function<bool(const QString&)> exchange_filter;
    QJsonDocument exec(const model::command& cmd) { return body(cmd); }
    bool filter(const QString& exchange) const { return !exchange_filter || exchange_filter(exchange); }
};

// A promise handler (exec called at once on the connection's thread).
struct ScriptedPromiseHandler {
    std::function<tarvex::Promise<QJsonDocument>(const model::command&)> body;
    tarvex::Promise<QJsonDocument> exec(const model::command& cmd) { return body(cmd); }
};

inline command_row scripted_row(const QString& name, std::function<QJsonDocument(const model::command&)> body,
                                std::function<bool(const QString&)> filter = {})
{
    return {name,
            [body, filter](const command_services&) -> std::unique_ptr<command_runner> {
                return std::make_unique<handler_runner<ScriptedHandler>>(
                    std::make_shared<ScriptedHandler>(ScriptedHandler{body, filter}));
            },
            AccessKind::no_check, true};
}

inline command_row scripted_promise_row(const QString& name,
                                        std::function<tarvex::Promise<QJsonDocument>(const model::command&)> body)
{
    return {name,
            [body](const command_services&) -> std::unique_ptr<command_runner> {
                return std::make_unique<handler_runner<ScriptedPromiseHandler>>(
                    std::make_shared<ScriptedPromiseHandler>(ScriptedPromiseHandler{body}));
            },
            AccessKind::no_check, true};
}
