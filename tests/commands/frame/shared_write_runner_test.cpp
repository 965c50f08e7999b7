// A write of what every instance holds tells the other instances once it is answered success,
// never when it fails; the command table wraps exactly those writes so, and only where there
// are other instances to tell.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <mutex>
#include <stdexcept>

#include "command_table.h"
#include "handler_runner.h"
#include "shared_write_runner.h"
#include "test_env.h"

namespace {

// Stands in for the other instances and keeps the message type of each command it is told of, in
// order. The lock lets committed() run on another thread while the test reads told().
class Told : public shared_writes {
public:
    void committed(const model::command& cmd) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        told_ << cmd.msg_type;
    }
    QStringList told() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return told_;
    }

private:
    // Mutable so that the const told() can lock it.
    mutable std::mutex mutex_;
    QStringList told_;
};

struct Write {
    bool fails = false;
    QJsonDocument exec(const model::command&)
    {
        // A failure is a throw out of exec(), which must reach the caller as an error answer.
        if (fails)
            throw std::runtime_error("refused");
        return QJsonDocument(QJsonObject{{"result", true}});
    }
};

} // namespace

TEST(SharedWriteRunner, TellsTheOtherInstancesOfAWriteAnsweredSuccessOnly)
{
    const struct {
        const char* name;
        bool fails;
        bool written;
        // Compared as a whole list, so a second telling of the same write fails the case just as a
        // missing one does.
        QStringList told;
    } cases[] = {
        {"answered success", false, true, {"bs_write"}},
        {"answered success, started unwritten", false, false, {"bs_write"}},
        {"answered an error", true, true, {}},
    };
    for (const auto& c : cases) {
        auto told = std::make_shared<Told>();
        shared_write_runner runner(std::make_unique<handler_runner<Write>>(std::make_shared<Write>(Write{c.fails})),
                                   told);
        model::command cmd;
        cmd.msg_type = QStringLiteral("bs_write");
        bool answered = false;
        auto settled = [&answered] { answered = true; };
        if (c.written) {
            const auto p = runner.start_written(cmd, [](const command_reply& r) { return r; });
            p.then([settled](const command_reply&) { settled(); });
            // The callback has to return a reply of the promise's type; the empty one is not
            // looked at, since only the settling counts here.
            p.fail_any([settled](const std::exception_ptr&) {
                settled();
                return command_reply();
            });
        } else {
            const auto p = runner.start(cmd);
            // No failure callback: the one case started unwritten succeeds. A failing one added to
            // the table would leave `answered` false and run into the timeout below.
            p.then([settled](const QJsonDocument&) { settled(); });
        }
        ASSERT_TRUE(testenv::waitUntil([&] { return answered; }, 5000)) << c.name;
        testenv::processEventsFor(50); // a telling that were to follow comes by now
        EXPECT_EQ(told->told(), c.told) << c.name;
    }
}

TEST(SharedWriteRunner, TheWritesOfWhatEveryInstanceHoldsAreTheOnesThatTell)
{
    command_services alone;
    command_services several;
    several.other_instances = std::make_shared<Told>();
    for (const char* tells : {"bs_write", "deletestation", "bs_parameters", "clients", "clients_devices"}) {
        // The cast sees only the outermost runner build() returns, so the telling wrapper has to
        // be outside any other.
        EXPECT_NE(dynamic_cast<shared_write_runner*>(CommandTable::standard().build(tells, several).get()), nullptr)
            << tells;
        EXPECT_EQ(dynamic_cast<shared_write_runner*>(CommandTable::standard().build(tells, alone).get()), nullptr)
            << tells << ": one instance tells nobody";
    }
    // Built with `several`, so a null cast comes from the command itself and not from having
    // nobody to tell. The list mixes writes such as device_write with bs, which the table marks as
    // no write.
    for (const char* keeps : {"device_write", "deletedevice", "deletemessage", "dl", "time_sync_unlock", "bs"})
        EXPECT_EQ(dynamic_cast<shared_write_runner*>(CommandTable::standard().build(keeps, several).get()), nullptr)
            << keeps;
}
