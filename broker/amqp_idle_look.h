#pragma once
// IdleLook: whether a connection's I/O thread, about to sleep, first looks a while longer for
// a command. A look pays when a busy owner posts again within it: the poster then makes no
// system call to wake the thread. A look that finds nothing costs a loaded machine's CPU, keeps
// what reaches the socket meanwhile unread (it watches the commands only), and a thread that
// yields over and over waits behind every other runnable thread, where a sleeping one is run
// as soon as it is woken. So the thread looks only while its looks find commands: after one
// that finds none it sleeps at once, until a sleep ends in a command posted within a look's
// length (a look would have paid). The station link's consumer, whose owner posts an
// acknowledgement per commit, then sleeps; a connection publishing a stream keeps looking.
// Plain values, used by the I/O thread only.
#include <chrono>

namespace tarvex::broker::detail {

class IdleLook {
public:
    static constexpr std::chrono::microseconds kLength{100};

    bool worthIt() const { return paying_; }
    // A look ended; `found`: a command was posted within it.
    void looked(bool found) { paying_ = found; }
    // A sleep ended after `slept`; `byCommand`: a command was posted meanwhile.
    void slept(std::chrono::steady_clock::duration slept, bool byCommand)
    {
        if (byCommand && slept <= kLength)
            paying_ = true;
    }

private:
    bool paying_ = true;
};

} // namespace tarvex::broker::detail
