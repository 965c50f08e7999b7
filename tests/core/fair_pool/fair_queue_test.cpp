// The order in which the command pool takes its clients' work, step by step: round-robin over
// the clients with waiting work, one client's limit, the limit of all, work whose deadline
// passed dropped at its turn, and a client's turn gone with its last waiting item.
#include <gtest/gtest.h>

#include <QStringList>
#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "fair_queue.h"

namespace {

using queue = tarvex::fair_queue<QString>;
constexpr qint64 kNone = std::numeric_limits<qint64>::max();

struct limits {
    int capacity;   // items running at once, all clients together
    int per_client; // items of one client running at once
};

// One step of a case; what it observes is appended to the log.
struct step {
    std::function<void(queue&, QStringList& log, const limits&)> run;
};

struct script_case {
    const char* name;
    limits limit;
    std::vector<step> steps;
    QString expected; // the log, joined by " "
};

step push(const QString& client, const QString& item, qint64 deadline = kNone)
{
    return {[=](queue& q, QStringList&, const limits&) { q.push(client, deadline, item); }};
}

// Takes what may start at `now` under the case's limits: "a1" for a started item, "a1!" for
// a dropped one, then "|".
step take(qint64 now = 0)
{
    return {[=](queue& q, QStringList& log, const limits& l) {
        while (auto t = q.take(now, l.capacity, l.per_client))
            log << (t->expired ? t->item + "!" : t->item);
        log << "|";
    }};
}

step finish(const QString& client)
{
    return {[=](queue& q, QStringList&, const limits&) { q.finished(client); }};
}

step turns()
{
    return {[](queue& q, QStringList& log, const limits&) {
        QStringList names;
        for (const QString& c : q.turns())
            names << c;
        log << "[" + names.join(",") + "]";
    }};
}

step counts(const QString& client)
{
    return {[=](queue& q, QStringList& log, const limits&) {
        log << QStringLiteral("%1:%2w%3r").arg(client).arg(q.waiting(client)).arg(q.running(client));
    }};
}

step known()
{
    return {[](queue& q, QStringList& log, const limits&) { log << QStringLiteral("clients=%1").arg(q.clients()); }};
}

class FairQueueOrder : public ::testing::TestWithParam<script_case> {};

TEST_P(FairQueueOrder, TakesWorkInTurn)
{
    const script_case& c = GetParam();
    queue q;
    QStringList log;
    for (const step& s : c.steps)
        s.run(q, log, c.limit);
    EXPECT_EQ(log.join(" "), c.expected);
}

const script_case kCases[] = {
    {"clients_take_turns_round_robin",
     {1, 4},
     {push("A", "a1"), push("A", "a2"), push("A", "a3"), push("B", "b1"), push("B", "b2"), push("C", "c1"), take(),
      finish("A"), take(), finish("B"), take(), finish("C"), take(), finish("A"), take(), finish("B"), take()},
     "a1 | b1 | c1 | a2 | b2 | a3 |"},
    {"first_come_within_one_client",
     {4, 4},
     {push("A", "a1"), push("A", "a2"), push("A", "a3"), take()},
     "a1 a2 a3 |"},
    {"a_client_at_its_limit_waits_while_others_start",
     {4, 2},
     {push("A", "a1"), push("A", "a2"), push("A", "a3"), push("A", "a4"), push("B", "b1"), take(), counts("A"),
      push("C", "c1"), take(), push("C", "c2"), take(), finish("A"), take(), counts("A")},
     "a1 b1 a2 | A:2w2r c1 | | a3 | A:1w2r"},
    {"one_client_alone_never_takes_more_than_its_limit",
     {4, 2},
     {push("A", "a1"), push("A", "a2"), push("A", "a3"), push("A", "a4"), push("A", "a5"), take(), finish("A"),
      take(), finish("A"), finish("A"), take()},
     "a1 a2 | a3 | a4 a5 |"},
    {"the_limit_of_all_holds_across_clients",
     {2, 2},
     {push("A", "a1"), push("B", "b1"), push("C", "c1"), take(), finish("B"), take()},
     "a1 b1 | c1 |"},
    {"a_client_at_its_limit_keeps_its_place_in_the_turns",
     {3, 1},
     {push("A", "a1"), push("A", "a2"), push("B", "b1"), push("B", "b2"), take(), turns(), push("C", "c1"), take(),
      turns(), finish("B"), take(), finish("A"), take()},
     "a1 b1 | [A,B] c1 | [A,B] b2 | a2 |"},
    {"expired_work_is_dropped_at_its_turn_and_never_counted",
     {1, 2},
     {push("A", "a1"), push("A", "a2", 100), push("B", "b1", 100), push("B", "b2", 300), take(50), finish("A"),
      take(200), counts("A"), counts("B")},
     "a1 | b1! a2! b2 | A:0w0r B:0w1r"},
    {"work_due_exactly_at_its_deadline_still_runs",
     {1, 1},
     {push("A", "a1", 100), take(100)},
     "a1 |"},
    {"an_emptied_line_loses_its_turn_and_comes_back_at_the_back",
     {1, 4},
     {push("A", "a1"), push("B", "b1"), push("B", "b2"), take(), turns(), push("A", "a2"), turns(), finish("A"),
      take(), finish("B"), take(), finish("A"), take()},
     "a1 | [B] [B,A] b1 | a2 | b2 |"},
    {"a_client_is_forgotten_once_nothing_of_it_waits_or_runs",
     {4, 2},
     {push("A", "a1"), push("B", "b1", 10), take(0), known(), take(20), known(), finish("A"), known(), finish("B"),
      known()},
     "a1 b1 | clients=2 | clients=2 clients=1 clients=0"},
    {"an_expired_last_item_forgets_its_client",
     {1, 1},
     {push("A", "a1"), push("B", "b1", 10), take(0), finish("A"), take(20), known(), turns()},
     "a1 | b1! | clients=0 []"},
    {"a_finish_of_an_unknown_client_changes_nothing",
     {1, 1},
     {push("A", "a1"), take(), finish("B"), push("A", "a2"), take(), finish("A"), take()},
     "a1 | | a2 |"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FairQueueOrder, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<script_case>& info) { return info.param.name; });

TEST(FairQueue, TakeAllWaitingLeavesTheRunningCounted)
{
    queue q;
    q.push("A", kNone, "a1");
    q.push("A", kNone, "a2");
    q.push("B", kNone, "b1");
    ASSERT_TRUE(q.take(0, 1, 1).has_value());
    std::vector<QString> dropped = q.take_all_waiting();
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (std::vector<QString>{"a2", "b1"}));
    EXPECT_EQ(q.running_total(), 1);
    EXPECT_EQ(q.clients(), 1);
    EXPECT_TRUE(q.turns().empty());
    q.finished("A");
    EXPECT_EQ(q.clients(), 0);
}

} // namespace
