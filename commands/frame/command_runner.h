#pragma once
// One built handler object behind a uniform face, so an API runs every command the same way:
// the bounds of the request's fields (request_fields.h) and the row's access check first
// (access_rules.h), then the handler. What differs between
// handler classes is read from the class itself:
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
// rest is charged to the first of them (owner_of, fair_clients.h), and exec gets that share in
// command_access::pool for the pool work of its own.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "access_rules.h"
#include "api_keys.h"
#include "command.h"
#include "command_reply.h"
#include "command_services.h"
#include "exceptions.h"
#include "fair_clients.h"
#include "fair_pool.h"
#include "promise.h"
#include "promise_pool.h"
#include "request_fields.h"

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

namespace runner_detail {

template <class H, class = void>
struct has_filter : std::false_type {};
template <class H>
struct has_filter<H, std::void_t<decltype(std::declval<H&>().filter(std::declval<const QString&>()))>>
    : std::true_type {};

template <class H, class = void>
struct takes_access : std::false_type {};
template <class H>
struct takes_access<H, std::void_t<decltype(std::declval<H&>().exec(std::declval<const model::command&>(),
                                                                     std::declval<const command_access&>()))>>
    : std::true_type {};

template <class H, class = void>
struct has_before_access : std::false_type {};
template <class H>
struct has_before_access<H, std::void_t<decltype(std::declval<H&>().before_access(std::declval<const model::command&>()))>>
    : std::true_type {};

template <class H, class = void>
struct answers_refusal : std::false_type {};
template <class H>
struct answers_refusal<H, std::void_t<decltype(H::refusal_reply(std::declval<const QString&>()))>> : std::true_type {};

template <class H, class = void>
struct checks_access_itself : std::false_type {};
template <class H>
struct checks_access_itself<H, std::void_t<decltype(H::checks_access_itself)>>
    : std::integral_constant<bool, H::checks_access_itself> {};

template <class H>
decltype(auto) call_exec(H& handler, const model::command& cmd, const command_access& access)
{
    if constexpr (takes_access<H>::value)
        return handler.exec(cmd, access);
    else
        return handler.exec(cmd);
}

template <class H>
using exec_result = std::decay_t<decltype(call_exec(std::declval<H&>(), std::declval<const model::command&>(),
                                                    std::declval<const command_access&>()))>;

template <class H>
constexpr bool is_document_handler =
    std::is_same<exec_result<H>, QJsonDocument>::value || std::is_same<exec_result<H>, command_reply>::value;

template <class H>
bool row_checks_storage(const access_rule& rule)
{
    return !checks_access_itself<H>::value && reads_storage(rule.kind);
}

// What every command meets before storage is asked, in the order its refusals come: the
// bounds of the request's fields (records over one left out of `cmd`), the handler's own
// early answer, then the row's request check. An answer ends the command.
template <class H>
std::optional<QJsonDocument> answer_before_storage(H& handler, const access_rule& rule, model::command& cmd)
{
    request_fields::check(rule.fields, cmd);
    if constexpr (has_before_access<H>::value)
        if (std::optional<QJsonDocument> early = handler.before_access(cmd))
            return early;
    if constexpr (!checks_access_itself<H>::value)
        check_request(rule, cmd.data);
    return std::nullopt;
}

// The share that takes a command's pool work once the check has found its caller: the first
// of the request's keys that the scope holds, whatever the request was charged to before.
inline tarvex::pool_share owner_of(const tarvex::pool_share& named, const QJsonDocument& data,
                                   const command_access& access)
{
    if (access.scope.isEmpty())
        return named;
    for (const QString& key : ExtractApiKeys(data.object().value(QStringLiteral("api_key"))))
        for (const client_model& client : access.scope)
            if (client.apikey == key)
                return named.charged_to(tarvex::fair_clients::ofApiKey(key));
    return named;
}

// A document command's checks, up to exec: the reply that ends it there (its early answer,
// or a refusal it answers with a reply), or what the check found of the caller.
template <class H>
std::variant<QJsonDocument, command_access> check_document_command(H& handler, const access_rule& rule,
                                                                   model::command& cmd)
{
    if (std::optional<QJsonDocument> early = answer_before_storage(handler, rule, cmd))
        return *early;
    command_access access;
    if (row_checks_storage<H>(rule)) {
        if constexpr (answers_refusal<H>::value) {
            try {
                access = check_caller(rule, cmd.data);
            } catch (const not_authorized&) {
                return H::refusal_reply(rule.refusal);
            }
        } else {
            access = check_caller(rule, cmd.data);
        }
    }
    return access;
}

} // namespace runner_detail

// A document handler's whole command on the calling thread, as the runner runs it on the
// pool: before_access, the row's check, exec. Throws what they throw. Returns what exec
// returns (a QJsonDocument or a command_reply).
template <class H>
runner_detail::exec_result<H> run_document_command(H& handler, const access_rule& rule, model::command cmd)
{
    using namespace runner_detail;
    std::variant<QJsonDocument, command_access> checked = check_document_command(handler, rule, cmd);
    if (const QJsonDocument* answer = std::get_if<QJsonDocument>(&checked))
        return *answer;
    return call_exec(handler, cmd, std::get<command_access>(checked));
}

template <class H>
class handler_runner final : public command_runner {
public:
    using result = runner_detail::exec_result<H>;
    static constexpr bool on_pool = runner_detail::is_document_handler<H>;
    static_assert(on_pool || std::is_same<result, tarvex::Promise<QJsonDocument>>::value,
                  "exec returns a QJsonDocument, a command_reply or a tarvex::Promise<QJsonDocument>");
    static_assert(on_pool || !runner_detail::answers_refusal<H>::value,
                  "only a document handler answers a refusal with a reply");

    explicit handler_runner(std::shared_ptr<H> handler) : handler_(std::move(handler)) {}

    bool accepts_exchange(const QString& exchange) const override
    {
        if (!::accepts_exchange(rule_, exchange))
            return false;
        if constexpr (runner_detail::has_filter<H>::value)
            return handler_->filter(exchange);
        else
            return true;
    }

    bool runs_on_pool() const override { return on_pool; }

    tarvex::Promise<QJsonDocument> start(const model::command& request) override
    {
        using namespace runner_detail;
        if constexpr (on_pool) {
            return startOnPool<QJsonDocument>(request,
                                              [](std::shared_ptr<H>, const result& r) { return as_document(r); });
        } else {
            std::shared_ptr<H> handler = std::move(handler_);
            model::command cmd = request;
            if (std::optional<QJsonDocument> early = answer_before_storage(*handler, rule_, cmd))
                return tarvex::Promise<QJsonDocument>::resolved(*early);
            if (!row_checks_storage<H>(rule_)) {
                command_access access;
                access.pool = share_;
                return call_exec(*handler, cmd, access);
            }
            // Storage is never asked on the API's thread, which may be the engine's.
            return tarvex::run_on_pool([rule = rule_, data = cmd.data] { return check_caller(rule, data); }, share_)
                .then([handler, cmd, share = share_](command_access access) {
                    access.pool = owner_of(share, cmd.data, access);
                    return call_exec(*handler, cmd, access);
                });
        }
    }

    tarvex::Promise<command_reply> start_written(const model::command& cmd, reply_writer write) override
    {
        if constexpr (on_pool) {
            auto written = [write = std::move(write)](std::shared_ptr<H> handler, const result& r) {
                handler.reset(); // the handler and its storage lease go before the writing
                return write(r);
            };
            return startOnPool<command_reply>(cmd, std::move(written));
        } else {
            return start(cmd).then([write = std::move(write)](const QJsonDocument& doc) { return write(doc); });
        }
    }

private:
    // A document command on the pool: its checks under the share it was charged to, exec under
    // the caller's own (owner_of), queued anew in that client's line when it is another.
    // `finish(handler, exec's result)` makes the promised value on the pool thread.
    template <class R, class Finish>
    tarvex::Promise<R> startOnPool(const model::command& cmd, Finish finish)
    {
        using namespace runner_detail;
        tarvex::Resolver<R> done;
        // The task's own copy of the command, which the field check may narrow.
        auto checks = [handler = std::move(handler_), rule = rule_, share = share_, cmd = model::command(cmd),
                       finish = std::move(finish)](const tarvex::Resolver<R>& settle) mutable {
            std::variant<QJsonDocument, command_access> checked = check_document_command(*handler, rule, cmd);
            if (const QJsonDocument* answer = std::get_if<QJsonDocument>(&checked)) {
                const result r = *answer;
                settle.resolve(finish(std::move(handler), r));
                return;
            }
            command_access access = std::get<command_access>(std::move(checked));
            access.pool = owner_of(share, cmd.data, access);
            const bool other_client = access.pool.client != share.client;
            auto exec = [handler = std::move(handler), cmd, access, finish = std::move(finish)](
                            const tarvex::Resolver<R>& exec_done) mutable {
                const result r = call_exec(*handler, cmd, access);
                exec_done.resolve(finish(std::move(handler), r));
            };
            if (other_client)
                tarvex::settle_on_pool(settle, std::move(exec), access.pool); // that client's line and bounds
            else
                exec(settle);
        };
        tarvex::settle_on_pool(done, std::move(checks), share_);
        return done.promise();
    }

    std::shared_ptr<H> handler_;
};

// Builds a new H for one request through its factory, H::create(services), which returns a
// std::shared_ptr<H> (so handlers that hold themselves can rely on it).
template <class H>
std::unique_ptr<command_runner> build_runner(const command_services& services)
{
    return std::make_unique<handler_runner<H>>(H::create(services));
}
