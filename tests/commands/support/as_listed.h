#pragma once
// Runs a handler built by a test the way the command table runs the command's row: the
// row's access check first (access_rules.h), then the handler. Tests that build a handler
// with their own engine and storage reach it through here, so they see what a caller sees.
#include <QJsonDocument>
#include <memory>
#include <utility>

#include "command.h"
#include "command_runner.h"
#include "command_table.h"
#include "handler_runner.h"
#include "promise.h"

namespace testcmd {

// The row's rule for `cmd.msg_type` on the instance `shard` names; `private_connection`: as if
// on the private API connection.
inline access_rule listed_rule(const model::command& cmd, bool private_connection = false, Shard shard = {})
{
    command_services services;
    services.shard = shard;
    access_rule rule = CommandTable::standard().rule(cmd.msg_type, services);
    rule.private_connection = private_connection;
    return rule;
}

// A document handler's whole command on the calling thread.
template <class H>
QJsonDocument run_as_listed(H& handler, const model::command& cmd, bool private_connection = false, Shard shard = {})
{
    return as_document(run_document_command(handler, listed_rule(cmd, private_connection, shard), cmd));
}

// A promise handler's command, started as the API starts it.
template <class H>
tarvex::Promise<QJsonDocument> start_as_listed(std::shared_ptr<H> handler, const model::command& cmd, Shard shard = {})
{
    handler_runner<H> runner(std::move(handler));
    runner.enforce(listed_rule(cmd, false, shard));
    return runner.start(cmd);
}

} // namespace testcmd
