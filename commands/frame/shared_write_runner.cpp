/*
 * Wraps a write's runner and passes the command to the other instances once the answer's promise
 * is fulfilled. Both starts go through write(), which hands over rule and share first.
 */
#include "shared_write_runner.h"

shared_write_runner::shared_write_runner(std::unique_ptr<command_runner> write, std::shared_ptr<shared_writes> others)
    : write_(std::move(write)), others_(std::move(others))
{
}

bool shared_write_runner::accepts_exchange(const QString& exchange) const
{
    return write_->accepts_exchange(exchange);
}

bool shared_write_runner::runs_on_pool() const
{
    return write_->runs_on_pool();
}

command_runner& shared_write_runner::write()
{
    write_->enforce(rule());
    write_->charge_to(share());
    return *write_;
}

tarvex::Promise<QJsonDocument> shared_write_runner::start(const model::command& cmd)
{
    const tarvex::Promise<QJsonDocument> answered = write().start(cmd);
    // Captures others_ and cmd by copy, not this, so the callback does not need the runner to
    // outlive the answer.
    answered.then([others = others_, cmd](const QJsonDocument&) { others->committed(cmd); });
    return answered;
}

tarvex::Promise<command_reply> shared_write_runner::start_written(const model::command& cmd, reply_writer write)
{
    // The parameter hides the method of the same name, hence this->.
    const tarvex::Promise<command_reply> answered = this->write().start_written(cmd, std::move(write));
    answered.then([others = others_, cmd](const command_reply&) { others->committed(cmd); });
    return answered;
}
