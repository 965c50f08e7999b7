#pragma once
// One built handler object behind a uniform face, so an API runs every command the same way.
// What differs between handler classes is read from the class itself:
// - `QJsonDocument exec(const model::command&)`: a document handler; start() queues exec on
//   the process-wide pool and the task holds the handler until exec has returned;
// - `tarvex::Promise<QJsonDocument> exec(const model::command&)`: a promise handler; start()
//   calls exec at once on the calling thread and lets the handler go as soon as exec has
//   returned its promise (work that outlives exec holds what it needs itself);
// - `bool filter(const QString& exchange)`: asked by the broker API before start(); a class
//   without it accepts every exchange.
#include <QJsonDocument>
#include <QString>
#include <memory>
#include <type_traits>
#include <utility>

#include "command.h"
#include "command_services.h"
#include "promise.h"
#include "promise_pool.h"

class command_runner {
public:
    virtual ~command_runner() = default;

    // Whether the handler takes a request that came through `exchange` (broker only).
    virtual bool accepts_exchange(const QString& exchange) const = 0;
    // exec runs on the pool (document handler) rather than on the calling thread.
    virtual bool runs_on_pool() const = 0;
    // Starts exec once; see above. A promise handler's exec may throw before it returns its
    // promise: that exception leaves start().
    virtual tarvex::Promise<QJsonDocument> start(const model::command& cmd) = 0;
};

namespace runner_detail {

template <class H, class = void>
struct has_filter : std::false_type {};
template <class H>
struct has_filter<H, std::void_t<decltype(std::declval<H&>().filter(std::declval<const QString&>()))>>
    : std::true_type {};

template <class H>
using exec_result = decltype(std::declval<H&>().exec(std::declval<const model::command&>()));

} // namespace runner_detail

template <class H>
class handler_runner final : public command_runner {
public:
    using result = runner_detail::exec_result<H>;
    static_assert(std::is_same<result, QJsonDocument>::value
                      || std::is_same<result, tarvex::Promise<QJsonDocument>>::value,
                  "exec returns a QJsonDocument or a tarvex::Promise<QJsonDocument>");

    explicit handler_runner(std::shared_ptr<H> handler) : handler_(std::move(handler)) {}

    bool accepts_exchange(const QString& exchange) const override
    {
        if constexpr (runner_detail::has_filter<H>::value)
            return handler_->filter(exchange);
        else
            return true;
    }

    bool runs_on_pool() const override { return std::is_same<result, QJsonDocument>::value; }

    tarvex::Promise<QJsonDocument> start(const model::command& cmd) override
    {
        if constexpr (std::is_same<result, QJsonDocument>::value) {
            return tarvex::run_on_pool([handler = std::move(handler_), cmd]() { return handler->exec(cmd); });
        } else {
            std::shared_ptr<H> handler = std::move(handler_);
            return handler->exec(cmd);
        }
    }

private:
    std::shared_ptr<H> handler_;
};

// Builds a new H for one request through its factory, H::create(services), which returns a
// std::shared_ptr<H> (so handlers that hold themselves can rely on it).
template <class H>
std::unique_ptr<command_runner> build_runner(const command_services& services)
{
    return std::make_unique<handler_runner<H>>(H::create(services));
}
