#pragma once
// The runner of a command that writes (its row in the command table says how, command_table.h):
// the handler's own runner behind its client's write line (client_write_line.h), so that one
// client's writes take effect, and are answered, in the order the server received them. A
// change the engine takes over is answered only once storage has committed it
// (EngineApi::commitBarrier): the barrier is asked for as soon as the handler is done (where
// its reply is written, on the pool thread for a document handler), before the client's next
// write starts, and the answer waits for it, an error as well as a success, so no answer leaves
// ahead of the commit of what its command changed, even in part. While storage refuses writes,
// a write that the engine would take over is not started at its turn: it is answered
// commit_refused, naming storage's fault, with nothing of it done. A success whose commit storage
// does not confirm is answered commit_unknown, naming storage's fault and the id of a downlink
// the handler queued.
//
// A write waiting for the one ahead of it is held in the command pool's waiting room
// (held_write.h): it counts there, pieces and bytes, with everything else waiting for the pool,
// from its place taken until its turn, when its handler starts and the pool counts what it
// submits; and it gives way by the pool's own rule. Held rather than submitted at once, because
// not every write's handler runs on the pool. One that gave way never starts: its turn answers
// no_room_to_wait, with no commit to wait for, and lets the one behind it go.
//
// Once its client's line lets it go, a write takes its turn among all clients' writes into
// storage's commits (write_turns.h), weighed by the items it writes (`items` of its request), and
// holds them there until its commit; it waits for that turn held in the waiting room as well.
// Its client's line is bounded in items too (client_write_line.h). A write of more than one
// item is told in one Info line as it is answered: the request, its client and its items.
//
// What a promise handler throws before it returns its promise leaves start() as for any
// command when none of its client's writes is ahead of it and its turn came at once; else it is
// the start's error.
#include <QJsonDocument>
#include <QString>
#include <functional>
#include <memory>

#include "client_write_line.h"
#include "command_runner.h"
#include "write_turns.h"

class EngineApi;

// Where a command's write becomes durable.
enum class Writes {
    none,           // the command writes nothing: it runs as it comes
    through_engine, // the engine takes the change over and hands it to storage: answered after its commit
    in_handler,     // the handler commits it in a transaction of its own, or it lives in memory alone
};

// The items a write's request names (its records, ids and relations), at least one.
using write_items = std::function<qint64(const QJsonDocument& data)>;

class ordered_write_runner final : public command_runner {
public:
    // `door` may be null (no engine: nothing to wait for); `items` empty: one item.
    ordered_write_runner(std::unique_ptr<command_runner> handler, Writes writes, std::shared_ptr<EngineApi> door,
                         write_items items = write_items(), client_write_line& line = client_write_line::process(),
                         write_turns& turns = write_turns::process());

    bool accepts_exchange(const QString& exchange) const override;
    bool runs_on_pool() const override;
    tarvex::Promise<QJsonDocument> start(const model::command& cmd) override;
    tarvex::Promise<command_reply> start_written(const model::command& cmd, reply_writer write) override;

private:
    // `begin(runner, after)` starts the handler's runner once the write's turn has come; `after`
    // follows the handler (the barrier, then the next write's turn), asked for once.
    template <class R, class Begin>
    tarvex::Promise<R> inOrder(const model::command& cmd, Begin begin);

    std::shared_ptr<command_runner> handler_;
    const Writes writes_;
    const std::shared_ptr<EngineApi> door_;
    const write_items items_;
    client_write_line& line_;
    write_turns& turns_;
};
