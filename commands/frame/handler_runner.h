#pragma once
// The machinery behind command_runner (command_runner.h): handler_runner<H> reads what a
// handler class declares (its exec's form, before_access, refusal_reply, checks_access_itself,
// filter) at compile time and runs the command in the order the face promises; build_runner<H>
// makes one for a row of the command table. One runner starts one command, once.
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "access_rules.h"
#include "api_keys.h"
#include "client_identity.h"
#include "command.h"
#include "command_fields.h"
#include "command_reply.h"
#include "command_runner.h"
#include "command_services.h"
#include "exceptions.h"
#include "fair_clients.h"
#include "fair_pool.h"
#include "instance_rule.h"
#include "promise.h"
#include "promise_pool.h"
#include "reply_room.h"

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
// bounds of the request's fields (records over one left out of `cmd`), a device another
// instance serves, the handler's own early answer, then the row's request check. An answer
// ends the command.
template <class H>
std::optional<QJsonDocument> answer_before_storage(H& handler, const access_rule& rule, model::command& cmd)
{
    request_fields::check(rule.fields, cmd);
    instance_rule::refuse_devices_served_elsewhere(rule.msg_type, cmd.data, rule.shard);
    if constexpr (has_before_access<H>::value)
        if (std::optional<QJsonDocument> early = handler.before_access(cmd))
            return early;
    if constexpr (!checks_access_itself<H>::value)
        check_request(rule, cmd.data);
    return std::nullopt;
}

// The share that takes a command's pool work once the check has found its caller: the client its
// keys' rights come from (client_identity.h), whatever the request was charged to before.
inline tarvex::pool_share owner_of(const tarvex::pool_share& named, const QJsonDocument& data,
                                   const command_access& access)
{
    const client_identity::client owner =
        client_identity::of_scope(data.object().value(QStringLiteral("api_key")), access.scope);
    if (owner.key.isEmpty())
        return named;
    return named.charged_to(tarvex::fair_clients::ofApiKey(owner.key), shown_client(owner, QString()));
}

// The check has found the caller: the command's pool work (owner_of) and its reply's room go to
// it from now on, and its keys are known for the requests that follow.
inline void charge_to_caller(command_access& access, const tarvex::pool_share& named, const QJsonDocument& data,
                             reply_room* room)
{
    client_identity::process().learn(access.scope);
    access.pool = owner_of(named, data, access);
    if (room)
        room->charge_to(access.pool.client);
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

    // `room`, when given: the reply's room (reply_room.h), charged to the caller once found.
    explicit handler_runner(std::shared_ptr<H> handler, std::shared_ptr<reply_room> room = nullptr)
        : handler_(std::move(handler)), room_(std::move(room))
    {
    }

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
                .then([handler, cmd, share = share_, room = room_](command_access access) {
                    charge_to_caller(access, share, cmd.data, room.get());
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
        auto checks = [handler = std::move(handler_), rule = rule_, share = share_, room = room_,
                       cmd = model::command(cmd),
                       finish = std::move(finish)](const tarvex::Resolver<R>& settle) mutable {
            std::variant<QJsonDocument, command_access> checked = check_document_command(*handler, rule, cmd);
            if (const QJsonDocument* answer = std::get_if<QJsonDocument>(&checked)) {
                const result r = *answer;
                settle.resolve(finish(std::move(handler), r));
                return;
            }
            command_access access = std::get<command_access>(std::move(checked));
            charge_to_caller(access, share, cmd.data, room.get());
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
    std::shared_ptr<reply_room> room_;
};

// Builds a new H for one request through its factory, H::create(services), which returns a
// std::shared_ptr<H> (so handlers that hold themselves can rely on it), with the request's reply room.
template <class H>
std::unique_ptr<command_runner> build_runner(const command_services& services)
{
    return std::make_unique<handler_runner<H>>(H::create(services), services.reply_room_left);
}
