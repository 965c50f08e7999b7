#include "ordered_write_runner.h"

#include <exception>
#include <type_traits>
#include <utility>

#include "engine_api.h"

namespace {

template <class T>
using outcome = tarvex::promise_detail::outcome<T>;

// f(outcome) once `p` has settled, either way, on the calling thread.
template <class T, class F>
void when_settled(const tarvex::Promise<T>& p, F f)
{
    if constexpr (std::is_void<T>::value) {
        p.then([f] { f(outcome<T>{std::monostate{}, nullptr}); });
        p.fail_any([f](const std::exception_ptr& e) { f(outcome<T>{std::nullopt, e}); });
    } else {
        p.then([f](const T& value) { f(outcome<T>{value, nullptr}); });
        p.fail_any([f](const std::exception_ptr& e) {
            f(outcome<T>{std::nullopt, e});
            return T();
        });
    }
}

// Settles once storage has committed what the handler handed the engine; at once for a write
// the handler made durable itself.
tarvex::Promise<void> committed(Writes writes, const std::shared_ptr<EngineApi>& door)
{
    if (writes != Writes::through_engine || !door)
        return tarvex::Promise<void>::resolved();
    return door->commitBarrier();
}

} // namespace

ordered_write_runner::ordered_write_runner(std::unique_ptr<command_runner> handler, Writes writes,
                                           std::shared_ptr<EngineApi> door, client_write_line& line)
    : handler_(std::move(handler)), writes_(writes), door_(std::move(door)), line_(line)
{
}

bool ordered_write_runner::accepts_exchange(const QString& exchange) const
{
    return handler_->accepts_exchange(exchange);
}

bool ordered_write_runner::runs_on_pool() const
{
    return handler_->runs_on_pool();
}

tarvex::Promise<QJsonDocument> ordered_write_runner::start(const model::command& cmd)
{
    return inOrder<QJsonDocument>([cmd](command_runner& handler) { return handler.start(cmd); });
}

tarvex::Promise<command_reply> ordered_write_runner::start_written(const model::command& cmd, reply_writer write)
{
    return inOrder<command_reply>(
        [cmd, write = std::move(write)](command_runner& handler) { return handler.start_written(cmd, write); });
}

template <class R, class Begin>
tarvex::Promise<R> ordered_write_runner::inOrder(Begin begin)
{
    std::shared_ptr<client_write_line::place> place;
    try {
        place = line_.enter(share().client);
    } catch (...) {
        return tarvex::Promise<R>::rejected(std::current_exception());
    }
    handler_->enforce(rule());
    handler_->charge_to(share());
    std::shared_ptr<command_runner> handler = std::move(handler_);

    const tarvex::Promise<R> done = place->turn().isFulfilled()
                                        ? begin(*handler)
                                        : place->turn().then([handler, begin] { return begin(*handler); });

    // The handler is done: the barrier follows what it handed over, then the next write may go.
    tarvex::Resolver<R> settled;
    when_settled(done, [place, settled, door = door_, writes = writes_](const outcome<R>& handled) {
        const tarvex::Promise<void> stored = committed(writes, door);
        place->applied();
        when_settled(stored, [settled, handled](const outcome<void>& commit) {
            // A handler's own error says more than storage's refusal of what it did before it.
            if (handled.error || !commit.error)
                settled.settle(handled);
            else
                settled.reject(commit.error);
        });
    });

    // Its answer leaves behind the one ahead of it.
    tarvex::Resolver<R> answered;
    when_settled(settled.promise(), [place, answered](const outcome<R>& result) {
        place->answerAhead().then([place, answered, result] {
            answered.settle(result);
            place->answered();
        });
    });
    return answered.promise();
}
