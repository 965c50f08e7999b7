#include "ordered_write_runner.h"

#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "api_keys.h"
#include "clock.h"
#include "commit_refused.h"
#include "commit_unknown.h"
#include "engine_api.h"
#include "held_write.h"
#include "log_quote.h"
#include "logger.h"

namespace {

template <class T>
using outcome = tarvex::promise_detail::outcome<T>;

// What follows a write's handler, once: the commit barrier behind what the handler handed the
// engine (resolved at once for a write the handler made durable itself), then the turn of the
// client's next write. Asked for where the handler ended: on the pool thread as its reply is
// written, so that the engine has the barrier before the reply travels back; else, for a
// handler that failed, as its error arrives.
class handed_over {
public:
    handed_over(Writes writes, std::shared_ptr<EngineApi> door, std::shared_ptr<client_write_line::place> place)
        : writes_(writes), door_(std::move(door)), place_(std::move(place))
    {
    }

    // Storage refuses writes now: a change taken would wait in memory for a storage that may
    // never take it, so the write is not started and nothing of it is done.
    std::optional<QString> refusal() const
    {
        return writes_ == Writes::through_engine && door_ ? door_->storageRefusal() : std::nullopt;
    }

    // The handler is starting: until then (a write that gave way in line) there is nothing to commit.
    void started()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
    }

    // The handler's answer, as it would go out on success: a downlink's id in it is named again
    // if the commit's outcome is not known.
    void answered(const QJsonDocument& answer)
    {
        const QJsonObject o = answer.object();
        for (const char* key : {"db_id", "tag_id"}) {
            const QString id = o.value(QLatin1String(key)).toString();
            if (!id.isEmpty()) {
                std::lock_guard<std::mutex> lock(mutex_);
                downlink_id_ = id;
                return;
            }
        }
    }

    // The commit's failure as the client reads it: an outcome not known names the downlink the
    // command queued, so that a retry under its id is refused, not queued twice.
    std::exception_ptr commitFailure(const std::exception_ptr& error) const
    {
        QString id;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id = downlink_id_;
        }
        if (id.isEmpty())
            return error;
        try {
            std::rethrow_exception(error);
        } catch (const commit_unknown& unknown) {
            return std::make_exception_ptr(unknown.naming(id));
        } catch (...) {
            return error;
        }
    }

    tarvex::Promise<void> committed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!committed_) {
            committed_ = started_ && writes_ == Writes::through_engine && door_ ? door_->commitBarrier()
                                                                                : tarvex::Promise<void>::resolved();
            place_->applied();
        }
        return *committed_;
    }

private:
    const Writes writes_;
    const std::shared_ptr<EngineApi> door_;
    const std::shared_ptr<client_write_line::place> place_;
    mutable std::mutex mutex_;
    bool started_ = false;
    std::optional<tarvex::Promise<void>> committed_;
    QString downlink_id_;
};

// A document answer is read where it settles; a written one as it is written (what settles
// then is the bytes sent).
void noteAnswer(handed_over& after, const QJsonDocument& answer)
{
    after.answered(answer);
}

void noteAnswer(handed_over&, const command_reply&) {}

// A write's items in the turns of all clients' writes, from the moment it goes in until it
// leaves, once: at its commit (or when it never ran), else when the last holder lets go.
class turn_pass {
public:
    turn_pass(write_turns& turns, qint64 items) : turns_(turns), items_(items) {}
    ~turn_pass() { leave(); }
    turn_pass(const turn_pass&) = delete;
    turn_pass& operator=(const turn_pass&) = delete;

    void wentIn() { in_.store(true); }
    void leave()
    {
        if (in_.exchange(false))
            turns_.leave(items_);
    }

private:
    write_turns& turns_;
    const qint64 items_;
    std::atomic<bool> in_{false};
};

// The request a log line names: its command and, over the broker, its cmd_id.
QString shown_request(const model::command& cmd)
{
    if (cmd.cmd_id_text.isEmpty())
        return cmd.msg_type;
    return cmd.msg_type + QStringLiteral(" (cmd_id \"") + log_quote::text(cmd.cmd_id_text) + QStringLiteral("\")");
}

} // namespace

ordered_write_runner::ordered_write_runner(std::unique_ptr<command_runner> handler, Writes writes,
                                           std::shared_ptr<EngineApi> door, write_items items, client_write_line& line,
                                           write_turns& turns)
    : handler_(std::move(handler)), writes_(writes), door_(std::move(door)), items_(std::move(items)), line_(line),
      turns_(turns)
{
}

bool ordered_write_runner::accepts_exchange(const QString& exchange) const
{
    // The row's rule is this runner's (the handler's own comes only as it starts), the
    // handler's filter its own.
    return ::accepts_exchange(rule_, exchange) && handler_->accepts_exchange(exchange);
}

bool ordered_write_runner::runs_on_pool() const
{
    return handler_->runs_on_pool();
}

tarvex::Promise<QJsonDocument> ordered_write_runner::start(const model::command& cmd)
{
    return inOrder<QJsonDocument>(
        cmd, [cmd](command_runner& handler, const std::shared_ptr<handed_over>&) { return handler.start(cmd); });
}

tarvex::Promise<command_reply> ordered_write_runner::start_written(const model::command& cmd, reply_writer write)
{
    return inOrder<command_reply>(cmd, [cmd, write = std::move(write)](command_runner& handler,
                                                                      const std::shared_ptr<handed_over>& after) {
        return handler.start_written(cmd, [write, after](const command_reply& reply) {
            if (reply.isSmall())
                after->answered(as_document(reply));
            after->committed();
            return write(reply);
        });
    });
}

template <class R, class Begin>
tarvex::Promise<R> ordered_write_runner::inOrder(const model::command& cmd, Begin begin)
{
    const qint64 items = std::max<qint64>(1, items_ ? items_(cmd.data) : 1);
    const QString client = share().client;
    std::shared_ptr<client_write_line::place> place;
    try {
        place = line_.enter(client, FirstApiKey(cmd.data.object().value(QStringLiteral("api_key"))), items);
    } catch (...) {
        return tarvex::Promise<R>::rejected(std::current_exception());
    }
    handler_->enforce(rule());
    handler_->charge_to(share());
    std::shared_ptr<command_runner> handler = std::move(handler_);
    const auto after = std::make_shared<handed_over>(writes_, door_, place);
    const auto pass = std::make_shared<turn_pass>(turns_, items);

    auto run = [handler, begin, after] {
        if (const std::optional<QString> refusal = after->refusal())
            return tarvex::Promise<R>::rejected(commit_refused(*refusal));
        after->started();
        return begin(*handler, after);
    };
    const bool at_once = place->turn().isFulfilled() && turns_.tryEnter(client, items);
    if (at_once)
        pass->wentIn();
    // Behind a write of its client, then behind others' writes in turn, it waits counted in the
    // command pool's waiting room.
    write_turns& turns = turns_;
    const tarvex::Promise<R> done =
        at_once ? run()
                : place->turn()
                      .then([&turns, client, items] { return turns.enter(client, items); })
                      .then([pass, held = held_write<R>::hold(share(), std::move(run))] {
                          pass->wentIn();
                          return held->go();
                      });

    // The answer waits for the commit of what the handler handed over, then for the answer
    // ahead of it.
    tarvex::Resolver<R> answered;
    const qint64 started_ms = tarvex::Clock::monotonicMs();
    const QString shown = items > 1 ? shown_request(cmd) + QStringLiteral(" of ") + share().shown : QString();
    done.on_settled([after, place, pass, answered, started_ms, shown, items](const outcome<R>& handled) {
        if (handled.value)
            noteAnswer(*after, *handled.value);
        after->committed().on_settled([after, place, pass, answered, handled, started_ms, shown,
                                       items](const outcome<void>& commit) {
            pass->leave();
            // A handler's own error says more than storage's refusal of what it did before it.
            const outcome<R> result = handled.error || !commit.error
                                          ? handled
                                          : outcome<R>{std::nullopt, after->commitFailure(commit.error)};
            if (!shown.isEmpty())
                log_operator(_logger(), INFORM)
                    << "A write: " << shown << ", " << items << " items, " << (result.error ? "failed" : "committed")
                    << " in " << (tarvex::Clock::monotonicMs() - started_ms) << " ms";
            auto leave = [place, answered, result] {
                answered.settle(result);
                place->answered();
            };
            if (place->answerAhead().isFulfilled())
                leave();
            else
                place->answerAhead().on_settled([leave](const outcome<void>&) { leave(); });
        });
    });
    return answered.promise();
}
