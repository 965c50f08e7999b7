// The turns of all clients' writes into storage's commits: writes in flight hold at most the
// items at once (a write alone goes whatever its size), the client that wrote the fewest items
// lately goes first when items free, and the first in turn waits until it fits. So a light
// client's write waits behind at most one heavy write, and a thousand-item write takes a
// thousand times a one-item write's turn. On a clock the test moves.
#include <gtest/gtest.h>

#include <QStringList>
#include <functional>
#include <vector>

#include "test_env.h"
#include "write_turns.h"

namespace {

// One step of a case; what it sees is appended to the log.
struct step {
    std::function<void(write_turns&, QStringList& log, qint64& now)> run;
};

// A write of `items` for `client` named `name`: "name" in the log once it goes in.
step enter(const QString& client, const QString& name, qint64 items)
{
    return {[=](write_turns& t, QStringList& log, qint64&) {
        t.enter(client, items).then([&log, name] { log << name; });
    }};
}

// tryEnter: "name" when it went in at once, "name?" when not.
step tryEnter(const QString& client, const QString& name, qint64 items)
{
    return {[=](write_turns& t, QStringList& log, qint64&) { log << (t.tryEnter(client, items) ? name : name + "?"); }};
}

step leave(qint64 items)
{
    return {[=](write_turns& t, QStringList&, qint64&) { t.leave(items); }};
}

step later(qint64 ms)
{
    return {[=](write_turns&, QStringList&, qint64& now) { now += ms; }};
}

// What is in flight and waiting: "=1000/2".
step counts()
{
    return {[](write_turns& t, QStringList& log, qint64&) {
        log << QStringLiteral("=%1/%2").arg(t.inFlight()).arg(t.waiting());
    }};
}

// The admissions' continuations run on this thread's event loop.
step settle()
{
    return {[](write_turns&, QStringList& log, qint64&) {
        testenv::processEventsFor(10);
        log << "|";
    }};
}

struct turns_case {
    const char* name;
    qint64 items_at_once;
    std::vector<step> steps;
    QString expected; // the log, joined by " "
};

class WriteTurns : public ::testing::TestWithParam<turns_case> {};

TEST_P(WriteTurns, AdmitsWritesByTheItemsTheyWrite)
{
    const turns_case& c = GetParam();
    qint64 now = 0;
    QStringList log;
    {
        write_turns t(c.items_at_once, [&now] { return now; });
        for (const step& s : c.steps)
            s.run(t, log, now);
        testenv::processEventsFor(10);
    }
    EXPECT_EQ(log.join(' ').toStdString(), c.expected.toStdString());
}

const turns_case kCases[] = {
    {"a write alone goes whatever its size, and what fits goes beside it",
     1000,
     {tryEnter("h", "h1", 30000), tryEnter("l", "l1", 1), counts(), leave(30000), tryEnter("l", "l2", 1),
      tryEnter("h", "h2", 999), tryEnter("m", "m1", 1), counts()},
     "h1 l1? =30000/0 l2 h2 m1? =1000/0"},
    {"a light write waits behind the heavy one in flight, then goes before the heavy client's next one",
     1000,
     {tryEnter("h", "h1", 1000), enter("h", "h2", 1000), enter("l", "l1", 1), settle(), counts(), leave(1000), settle(),
      counts(), leave(1), settle(), counts()},
     "h1 | =1000/2 l1 | =1/1 h2 | =1000/0"},
    {"a light write goes before a heavy write that came before it",
     1000,
     {tryEnter("h", "h1", 1000), enter("g", "g1", 1000), enter("l", "l1", 1), settle(), leave(1000), settle(),
      counts(), leave(1), settle(), counts()},
     "h1 | l1 | =1/1 g1 | =1000/0"},
    {"a thousand-item write takes a thousand times a one-item write's turn",
     1,
     {tryEnter("h", "h1", 1000), enter("h", "h2", 1000), enter("l", "l1", 1), enter("l", "l2", 1), enter("l", "l3", 1),
      settle(), leave(1000), settle(), leave(1), settle(), leave(1), settle(), leave(1), settle()},
     "h1 | l1 | l2 | l3 | h2 |"},
    {"writes of clients that wrote as little take turns",
     1,
     {tryEnter("a", "a1", 1), enter("a", "a2", 1), enter("b", "b1", 1), enter("a", "a3", 1), enter("b", "b2", 1),
      settle(), leave(1), settle(), leave(1), settle(), leave(1), settle(), leave(1), settle()},
     "a1 | b1 | a2 | b2 | a3 |"},
    {"the first in turn waits until it fits: a smaller write behind it does not pass",
     1000,
     {tryEnter("x", "x1", 600), enter("y", "y1", 500), enter("x", "x2", 10), settle(), counts(), leave(600), settle(),
      counts()},
     "x1 | =600/2 y1 x2 | =510/0"},
    {"what a client wrote fades by half each second",
     1,
     {tryEnter("h", "h1", 1000), later(2000), leave(1000), tryEnter("l", "l1", 600), enter("h", "h2", 1),
      enter("l", "l2", 1), settle(), leave(600), settle(), leave(1), settle()},
     "h1 l1 | h2 | l2 |"},
    {"a write of no items counts as one",
     1,
     {tryEnter("a", "a1", 0), tryEnter("b", "b1", 0), counts(), leave(0), counts()},
     "a1 b1? =1/0 =0/0"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriteTurns, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<turns_case>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

} // namespace
