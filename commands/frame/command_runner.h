#pragma once
// The face of a command to the APIs and to a handler's author: one built handler object behind
// a uniform interface, so an API runs every command the same way: the bounds of the request's
// fields (command_fields.h) and the row's access check first (access_rules.h), then the
// handler. What a handler class may declare, read from the class itself by the machinery
// behind this face (handler_runner.h):
// - `QJsonDocument exec(const model::command&[, const command_access&])`: a document
//   handler; start() queues the whole command on the process-wide pool and the task holds the
//   handler until exec has returned; a handler that writes its long reply itself returns a
//   command_reply instead (command_reply.h);
// - `tarvex::Promise<QJsonDocument> exec(const model::command&[, const command_access&])`: a
//   promise handler; start() calls exec on the calling thread, at once when the access check
//   reads no storage, else once the check has run on the pool, and lets the handler go as
//   soon as exec has returned its promise (work that outlives exec holds what it needs);
// - exec takes the command_access when it needs what the check found (the client scope);
// - `std::optional<QJsonDocument> before_access(const model::command&)`: what the command
//   settles before it looks at the caller (an answer that needs no caller, such as another
//   instance's empty one, or a refusal it throws); for a promise handler it runs on the
//   calling thread and what it throws leaves start();
// - `static QJsonDocument refusal_reply(const QString& refusal)`: a document handler that
//   answers a caller its check refuses (not_authorized) with a normal reply instead of the error;
// - `static constexpr bool checks_access_itself = true`: the handler applies its kind itself,
//   among its own checks, because a caller must read them in that order;
// - `bool filter(const QString& exchange)`: asked by the broker API before start(), after the
//   row's exchange test; a class without it accepts every exchange.
// Every piece of the command that runs on the pool (a document handler's whole command, a
// promise handler's check) goes through the fair command pool under the share its API
// charged the runner to (charge_to); once the check has found the request's known keys, the
// rest is charged to the first of them (fair_clients.h), and exec gets that share in
// command_access::pool for the pool work of its own; the reply's room, when kept per client, is
// charged to it too (reply_room.h). A row's factory is build_runner<H>
// (handler_runner.h), which makes the runner of handler class H.
#include <QJsonDocument>
#include <QString>
#include <functional>

#include "access_rules.h"
#include "command.h"
#include "command_reply.h"
#include "fair_pool.h"
#include "promise.h"

// Turns a command's reply into the bytes an API sends (command_reply::sent: its text, or a
// whole envelope), or leaves a reply that is cheaper to write on the API's own thread as it is.
using reply_writer = std::function<command_reply(const command_reply&)>;

class command_runner {
public:
    virtual ~command_runner() = default;

    // The row's access rule, applied to every start() from now on. The command table sets it
    // as it builds the runner; a runner made any other way checks nothing.
    void enforce(access_rule rule) { rule_ = std::move(rule); }
    const access_rule& rule() const { return rule_; }

    // Whose share of the command pool the command's pool work is charged to (fair_pool.h),
    // applied to every start() from now on. The API sets it as it starts the request; a
    // runner never told charges nobody: its work goes to the process-wide pool as it comes.
    void charge_to(tarvex::pool_share share) { share_ = std::move(share); }
    const tarvex::pool_share& share() const { return share_; }

    // Whether the handler takes a request that came through `exchange` (broker only).
    virtual bool accepts_exchange(const QString& exchange) const = 0;
    // The command runs on the pool (document handler) rather than on the calling thread.
    virtual bool runs_on_pool() const = 0;
    // Starts the command once; see above. What a promise handler throws before it returns its
    // promise (before_access, the request's own access check, exec) leaves start().
    virtual tarvex::Promise<QJsonDocument> start(const model::command& cmd) = 0;
    // Starts the command as start() does and has `write` turn its reply into bytes where the
    // reply was made: a document handler's on its pool thread, once the handler and its
    // storage lease are let go, so a large reply never holds the API's own thread; a
    // promise handler's (small: one device, one downlink) on the calling thread when its
    // promise settles.
    virtual tarvex::Promise<command_reply> start_written(const model::command& cmd, reply_writer write) = 0;

protected:
    access_rule rule_;
    tarvex::pool_share share_;
};
