// An I/O thread looks for a command before it sleeps only while such looks find one: a
// connection whose owner seldom posts (the station link's consumer, acknowledging once per
// commit) sleeps at once and is woken by what reaches its socket, while one whose owner posts
// a stream keeps looking, and takes up looking again once a sleep shows a look would have paid.
#include "amqp_idle_look.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using tarvex::broker::detail::IdleLook;
using namespace std::chrono_literals;

namespace {

// One thing the thread met before going to sleep again.
struct Event {
    enum Kind { LookFound, LookMissed, Sleep } kind;
    std::chrono::steady_clock::duration slept = 0us;
    bool byCommand = false;
};

Event found() { return {Event::LookFound}; }
Event missed() { return {Event::LookMissed}; }
Event sleep(std::chrono::steady_clock::duration d, bool byCommand) { return {Event::Sleep, d, byCommand}; }

struct Case {
    std::string name;
    std::vector<Event> events;
    bool looksNext;
};

TEST(IdleLook, LooksOnlyWhileLookingPays)
{
    const Case cases[] = {
        {"a new connection looks", {}, true},
        {"a look that found a command", {found()}, true},
        {"a look that found none", {missed()}, false},
        {"found, then missed", {found(), found(), missed()}, false},
        {"missed, then a sleep ended by data on the socket", {missed(), sleep(20us, false)}, false},
        {"missed, then a sleep the timeout ended", {missed(), sleep(200ms, false)}, false},
        {"missed, then a command long after the sleep began", {missed(), sleep(5ms, true)}, false},
        {"missed, then a command within a look's length", {missed(), sleep(30us, true)}, true},
        {"missed, then a command just at a look's length", {missed(), sleep(IdleLook::kLength, true)}, true},
        {"taken up again, then missed again", {missed(), sleep(30us, true), missed()}, false},
        {"a long sleep does not stop a thread still looking", {found(), sleep(200ms, false)}, true},
    };
    for (const Case& c : cases) {
        IdleLook look;
        for (const Event& e : c.events) {
            if (e.kind == Event::Sleep)
                look.slept(e.slept, e.byCommand);
            else
                look.looked(e.kind == Event::LookFound);
        }
        EXPECT_EQ(look.worthIt(), c.looksNext) << c.name;
    }
}

} // namespace
