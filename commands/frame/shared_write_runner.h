#pragma once
// The runner of a write of what every instance holds in its engine (instance_rule.h): the
// write's own runner (behind its client's writes, answered once committed:
// ordered_write_runner.h) and, once its answer is a success, the other instances told of it
// (shared_writes.h). A refused or failed write tells nobody; its answer never waits for the
// telling.
#include <memory>

#include "command_runner.h"
#include "shared_writes.h"

class shared_write_runner final : public command_runner {
public:
    shared_write_runner(std::unique_ptr<command_runner> write, std::shared_ptr<shared_writes> others);

    bool accepts_exchange(const QString& exchange) const override;
    bool runs_on_pool() const override;
    tarvex::Promise<QJsonDocument> start(const model::command& cmd) override;
    tarvex::Promise<command_reply> start_written(const model::command& cmd, reply_writer write) override;

private:
    // The write's runner, given this runner's rule and share as it starts.
    command_runner& write();

    std::unique_ptr<command_runner> write_;
    std::shared_ptr<shared_writes> others_;
};
