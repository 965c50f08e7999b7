#pragma once
// The command table: every API command by name, in dispatch order, with the factory that
// builds its handler. Both APIs look commands up here and run them through command_runner.
//
// How a command is added:
//   1. A handler class in a file pair of its own, commands/<name>_handler.{h,cpp}: a plain
//      class built from the shared objects it needs, with
//        static std::shared_ptr<MyHandler> create(const command_services& s);
//        QJsonDocument exec(const model::command& cmd);              // runs on the pool
//        // or tarvex::Promise<QJsonDocument> exec(const model::command& cmd);  // called at once
//        bool filter(const QString& exchange);                        // optional, broker only
//      create() takes a new storage lease per object (command_services::new_lease()).
//      exec reads cmd.data with the readers of command_params.h, takes the client scope its
//      access kind formed (command_access, access_rules.h) and throws on failure: the API
//      turns any exception into its error reply, with the exception's text.
//      A handler knows nothing of the API that calls it; the broker connection, when a
//      command needs it, is services.connection (null over HTTP).
//   2. One row in command_table.cpp: its factory becomes build_runner<MyHandler>, with the
//      access kind the runner applies before exec, and its request fields, each with its form
//      and bound (command_fields.h): the runner refuses a field over its bound before the
//      handler and storage see the request, and the handler reads the checked values without
//      checking them again. A row without a factory answers like an unknown command.
//   3. A command that writes is named in the table's list of writes, with where its change
//      becomes durable (ordered_write_runner.h): its client's writes then run and are answered
//      in the order received, and one the engine takes over is answered once it is committed.
//
// How a command is run (broker: api_broker/command_execution.h; HTTP: its own route):
//   find the row by the exact msg_type → build the handler (new object, new lease) with the
//   row's access rule and fields → broker only: the exchange test and filter(exchange) →
//   start(): a write behind its client's writes ahead of it; the fields' bounds and the access
//   check, then a document handler's exec on the process-wide pool, a promise handler's exec on
//   the API's thread; a write through the engine then waits for its commit, and its answer for
//   the one ahead → a time-out → exactly one reply or error.
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "access_rules.h"
#include "command_fields.h"
#include "command_runner.h"
#include "command_services.h"
#include "ordered_write_runner.h"

// Whether HTTP serves a command, and where: on a path of its own ("/api/" + its name), or as
// the POST of another command's path, a write beside the read it belongs to ("bs_write" on
// "/api/bs"). A row that serves HTTP takes there exactly its request fields (route_table.h).
struct http_serving {
    http_serving(bool served_ = false) : served(served_) {}
    explicit operator bool() const { return served; }

    bool served = false;
    QString post_of; // the command whose path's POST runs this one; empty: a path of its own
};

// Served as the POST of `command`'s path.
inline http_serving http_post_of(const char* command)
{
    http_serving s(true);
    s.post_of = QLatin1String(command);
    return s;
}

struct command_row {
    using factory = std::function<std::unique_ptr<command_runner>(const command_services&)>;

    QString msg_type;
    factory build;   // empty while the command is not built
    AccessKind access;
    http_serving http; // served over HTTP as well
    request_fields::command_fields fields = {}; // what the request may hold, checked by the runner
    QString refusal = QString(); // what a caller the access check refuses reads (access_rules.h)
    Writes writes = Writes::none;  // set from the table's list of writes
    write_items items = write_items(); // what one of its writes weighs, set with `writes`
};

class CommandTable {
public:
    explicit CommandTable(std::vector<command_row> rows);

    // The server's table, in the broker's dispatch order.
    static const CommandTable& standard();

    // The first row whose msg_type equals `msg_type` exactly (case-sensitive); null if none.
    const command_row* find(const QString& msg_type) const;
    // A new handler for `msg_type`, its row's access rule enforced, behind its client's write
    // line when the row writes; throws std::runtime_error "handler not found" when no row has
    // that name or its command is not built.
    std::unique_ptr<command_runner> build(const QString& msg_type, const command_services& services) const;
    // The access rule of `msg_type` for a handler built with `services`, with the row's fields;
    // no check when no row has that name.
    access_rule rule(const QString& msg_type, const command_services& services = command_services()) const;

    const std::vector<command_row>& rows() const { return rows_; }

private:
    static access_rule ruleOf(const command_row& row, const command_services& services);

    std::vector<command_row> rows_;
};
