// The order in which the command pool takes its clients' work, step by step: round-robin over
// the clients with waiting work, one client's share while another waits, every thread for a
// client alone, the spare place for a light client running nothing whenever the capacity is full
// (also when several clients each within its share fill it), never for a heavy one between its
// turns (until its use has faded, or with more than its share waiting), a client running nothing going
// first when a place frees, then one running only on the spare, the limit of all, work whose
// deadline passed dropped at its turn, a client's turn gone with its last waiting item, and the
// client that gives way when room is needed: the one holding the most waiting bytes, its newest
// item first; and the turns picking an item other than the first.
#include <gtest/gtest.h>

#include <QStringList>
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "fair_queue.h"
#include "keyed_turns.h"

namespace {

using queue = tarvex::fair_queue<QString>;
using limits = queue::limits;
constexpr qint64 kNone = std::numeric_limits<qint64>::max();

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

step push(const QString& client, const QString& item, qint64 deadline = kNone, qint64 bytes = 1)
{
    return {[=](queue& q, QStringList&, const limits&) { q.push(client, deadline, bytes, item); }};
}

step push_bytes(const QString& client, const QString& item, qint64 bytes)
{
    return push(client, item, kNone, bytes);
}

// Takes what may start at `now` under the case's limits: "a1" for a started item, "a1!" for
// a dropped one, then "|".
step take(qint64 now = 0)
{
    return {[=](queue& q, QStringList& log, const limits& l) {
        while (auto t = q.take(now, l))
            log << (t->expired ? t->item + "!" : t->item);
        log << "|";
    }};
}

// Takes the item that gives way for room: "-b1".
step give_way()
{
    return {[](queue& q, QStringList& log, const limits&) {
        const auto t = q.take_from_fullest();
        log << (t ? "-" + t->item : QStringLiteral("-none"));
    }};
}

// Ends `client`'s item that ran on the capacity, taking no time.
step finish(const QString& client)
{
    return {[=](queue& q, QStringList&, const limits&) { q.finished(client, false, 0, 0); }};
}

// Ends `client`'s item at `now`, after it ran `ran_ms` on the capacity.
step finish_after(const QString& client, qint64 ran_ms, qint64 now)
{
    return {[=](queue& q, QStringList&, const limits&) { q.finished(client, false, now - ran_ms, now); }};
}

// Ends `client`'s item that runs on a spare place, taken at `taken` (the case's take(taken)).
step finish_spare(const QString& client, qint64 taken = 0)
{
    return {[=](queue& q, QStringList&, const limits&) { q.finished(client, true, taken, taken); }};
}

// When another spare place opens at `now` as work on them grows long: "+ms", or "+never".
step opens_in(qint64 now)
{
    return {[=](queue& q, QStringList& log, const limits& l) {
        const qint64 in = q.spare_opens_in(now, l);
        log << (in < 0 ? QStringLiteral("+never") : "+" + QString::number(in));
    }};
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

step totals()
{
    return {[](queue& q, QStringList& log, const limits&) {
        log << QStringLiteral("all:%1w%2b").arg(q.waiting_total()).arg(q.waiting_bytes_total());
    }};
}

// The tickets of held items, by item (names are unique within a case).
std::map<QString, quint64>& tickets()
{
    static std::map<QString, quint64> held;
    return held;
}

step hold(const QString& client, const QString& item, qint64 bytes)
{
    return {[=](queue& q, QStringList&, const limits&) { tickets()[item] = q.hold(client, bytes, item); }};
}

// Releases a held item: "+a2" when it was still held, "+a2?" when it had given way.
step release(const QString& client, const QString& item)
{
    return {[=](queue& q, QStringList& log, const limits&) {
        const std::optional<QString> back = q.release(client, tickets().at(item));
        log << (back ? "+" + *back : "+" + item + "?");
    }};
}

step held(const QString& client)
{
    return {[=](queue& q, QStringList& log, const limits&) { log << QStringLiteral("%1:%2h").arg(client).arg(q.held(client)); }};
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
    EXPECT_EQ(log.join(" ").toStdString(), c.expected.toStdString());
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
    {"a_client_at_its_share_waits_while_others_start",
     {4, 2, 1},
     {push("A", "a1"), push("A", "a2"), push("A", "a3"), push("A", "a4"), push("B", "b1"), push("B", "b2"), take(),
      counts("A"), push("C", "c1"), take(), finish("B"), take(), counts("A")},
     "a1 b1 a2 b2 | A:2w2r c1 | a3 | A:1w3r"},
    {"three_clients_each_at_their_share_fill_the_pool_and_a_fourth_running_nothing_gets_the_spare",
     {6, 2, 1},
     {push("A", "a1"), push("A", "a2"), push("A", "a3"), push("B", "b1"), push("B", "b2"), push("B", "b3"),
      push("C", "c1"), push("C", "c2"), push("C", "c3"), take(), push("D", "d1"), push("D", "d2"), take(),
      counts("D"), push("E", "e1"), take(), finish_spare("D"), take(), counts("D")},
     "a1 b1 c1 a2 b2 c2 | d1 | D:1w1r | e1 | D:1w0r"},
    {"clients_within_their_shares_fill_the_pool_and_a_newcomer_gets_the_spare",
     {4, 2, 1},
     {push("A", "a1"), take(), push("B", "b1"), take(), push("C", "c1"), take(), push("A", "a2"), take(),
      push("A", "a3"), push("B", "b2"), push("C", "c2"), take(), push("D", "d1"), take(), counts("A")},
     "a1 | b1 | c1 | a2 | | d1 | A:1w2r"},
    {"a_freed_place_goes_first_to_a_client_running_nothing_then_to_one_only_on_the_spare",
     {4, 2, 1},
     {push("A", "a1"), push("A", "a2"), push("B", "b1"), push("B", "b2"), take(), push("C", "c1"), push("C", "c2"),
      take(), push("D", "d1"), push("A", "a3"), push("B", "b3"), finish("A"), take(), finish("B"), take(),
      finish_spare("C"), take(), push("E", "e1"), take()},
     "a1 b1 a2 b2 | c1 | d1 | c2 | | e1 |"},
    {"a_client_alone_uses_every_thread",
     {4, 2, 0},
     {push("A", "a1"), push("A", "a2"), push("A", "a3"), push("A", "a4"), push("A", "a5"), take(), counts("A")},
     "a1 a2 a3 a4 | A:1w4r"},
    {"a_newcomer_starts_on_the_spare_while_a_client_alone_holds_every_thread",
     {4, 2, 1},
     {push("A", "a1"), push("A", "a2"), push("A", "a3"), push("A", "a4"), push("A", "a5"), take(), counts("A"),
      push("B", "b1"), take(), push("B", "b2"), push("C", "c1"), take(), finish_spare("B"), take(), finish("A"),
      finish("A"), take(), counts("A")},
     "a1 a2 a3 a4 | A:1w4r b1 | | c1 | b2 a5 | A:0w3r"},
    {"a_heavy_client_between_its_turns_leaves_the_spare_to_a_newcomer",
     {4, 2, 1},
     {push("H", "h1"), take(0), finish_after("H", 3000, 3000), push("A", "a1"), push("A", "a2"), push("A", "a3"),
      push("A", "a4"), take(3000), push("H", "h2"), take(3000), push("N", "n1"), take(3000), counts("H")},
     "h1 | a1 a2 a3 a4 | | n1 | H:1w0r"},
    {"a_heavy_client_takes_the_spare_again_once_its_use_has_faded",
     {4, 2, 1},
     {push("H", "h1"), take(0), finish_after("H", 3000, 3000), push("A", "a1"), push("A", "a2"), push("A", "a3"),
      push("A", "a4"), take(3000), push("H", "h2"), take(3000), take(7000)},
     "h1 | a1 a2 a3 a4 | | h2 |"},
    {"short_commands_now_and_then_keep_a_client_light",
     {4, 2, 1},
     {push("L", "l1"), take(0), finish_after("L", 10, 10), push("L", "l2"), take(50), finish_after("L", 10, 60),
      push("A", "a1"), push("A", "a2"), push("A", "a3"), push("A", "a4"), take(100), push("L", "l3"), take(100)},
     "l1 | l2 | a1 a2 a3 a4 | l3 |"},
    {"a_client_running_nothing_with_more_than_its_share_waiting_leaves_the_spare_to_a_newcomer",
     {4, 2, 1},
     {push("A", "a1"), push("A", "a2"), push("A", "a3"), push("A", "a4"), take(), push("B", "b1"), push("B", "b2"),
      push("B", "b3"), take(), push("C", "c1"), take(), finish("A"), take(), counts("B")},
     "a1 a2 a3 a4 | | c1 | b1 | B:2w1r"},
    {"long_work_on_the_spare_opens_another_for_a_newcomer_up_to_the_most",
     {4, 2, 1, 3, 250},
     {push("A", "a1"), push("A", "a2"), push("A", "a3"), push("A", "a4"), take(0), push("B", "b1"), take(0),
      push("C", "c1"), take(100), opens_in(100), take(300), push("D", "d1"), take(300), opens_in(300), take(600),
      push("E", "e1"), take(900), opens_in(900), finish_spare("C", 100), take(900)},
     "a1 a2 a3 a4 | b1 | | +150 c1 | | +250 d1 | | +never e1 |"},
    {"the_shares_apply_as_soon_as_another_client_waits",
     {4, 2, 1},
     {push("A", "a1"), push("A", "a2"), push("A", "a3"), push("A", "a4"), push("A", "a5"), push("A", "a6"), take(),
      push("B", "b1"), push("B", "b2"), push("B", "b3"), take(), finish("A"), take(), finish("A"), take(),
      counts("A"), counts("B"), finish("B"), take(), finish("B"), finish("B"), take(), counts("A")},
     "a1 a2 a3 a4 | | b1 | b2 | A:2w2r B:1w2r b3 | a5 a6 | A:0w4r"},
    {"a_client_alone_counts_the_threads_others_still_run_on",
     {4, 2, 1},
     {push("B", "b1"), take(), push("A", "a1"), push("A", "a2"), push("A", "a3"), push("A", "a4"), take(),
      counts("A")},
     "b1 | a1 a2 a3 | A:1w3r"},
    {"a_client_alone_counts_its_item_on_the_spare_so_a_newcomer_finds_a_place",
     {4, 2, 1},
     {push("B", "b1"), push("B", "b2"), push("B", "b3"), push("B", "b4"), take(), push("A", "a1"), take(),
      push("A", "a2"), push("A", "a3"), push("A", "a4"), push("A", "a5"), finish("B"), finish("B"), finish("B"),
      finish("B"), take(), counts("A"), push("C", "c1"), take()},
     "b1 b2 b3 b4 | a1 | a2 a3 a4 | A:1w4r c1 |"},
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
    {"a_newcomer_goes_ahead_of_the_client_served_last",
     {1, 1},
     {push("A", "a1"), push("A", "a2"), take(), turns(), push("B", "b1"), turns(), finish("A"), take()},
     "a1 | [A] [B,A] b1 |"},
    {"the_client_holding_the_most_bytes_gives_way_its_newest_first",
     {1, 1},
     {push_bytes("A", "a1", 10), push_bytes("A", "a2", 10), push_bytes("B", "b1", 30), push_bytes("C", "c1", 5),
      totals(), give_way(), give_way(), give_way(), give_way(), give_way(), totals(), known()},
     "all:4w55b -b1 -a2 -a1 -c1 -none all:0w0b clients=0"},
    {"of_clients_holding_as_much_the_one_whose_newest_came_last_gives_way",
     {1, 1},
     {push_bytes("A", "a1", 10), push_bytes("B", "b1", 10), push_bytes("C", "c1", 10), give_way(),
      push_bytes("A", "a2", 0), give_way(), give_way(), give_way()},
     "-c1 -a2 -b1 -a1"},
    {"giving_way_keeps_the_turns_of_the_others",
     {1, 1},
     {push_bytes("A", "a1", 1), push_bytes("B", "b1", 9), push_bytes("B", "b2", 9), give_way(), turns(), give_way(),
      turns(), counts("B"), take()},
     "-b2 [A,B] -b1 [A] B:0w0r a1 |"},
    {"work_started_no_longer_counts_as_waiting",
     {1, 1},
     {push_bytes("A", "a1", 7), push_bytes("A", "a2", 5), take(), totals(), give_way(), totals()},
     "a1 | all:1w5b -a2 all:0w0b"},
    {"a_held_item_counts_as_waiting_but_is_never_taken_to_run",
     {4, 4},
     {push_bytes("A", "a1", 7), hold("A", "a2", 5), hold("B", "b1", 3), take(), totals(), held("A"), turns(),
      release("A", "a2"), release("B", "b1"), totals(), known()},
     "a1 | all:2w8b A:1h [] +a2 +b1 all:0w0b clients=1"},
    {"a_held_item_gives_way_by_the_same_rule_the_newest_of_the_heaviest_first",
     {1, 1},
     {push_bytes("A", "a1", 10), hold("A", "a2", 10), push_bytes("B", "b1", 15), hold("B", "b2", 1),
      push_bytes("A", "a3", 1), give_way(), give_way(), give_way(), held("A"), release("A", "a2"), totals()},
     "-a3 -a2 -b2 A:0h +a2? all:2w25b"},
    {"a_client_only_held_is_known_and_forgotten_with_its_last_held_item",
     {1, 1},
     {hold("A", "a1", 4), known(), give_way(), known(), hold("B", "b1", 4), release("B", "b1"), known()},
     "clients=1 -a1 clients=0 +b1 clients=0"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FairQueueOrder, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<script_case>& info) { return info.param.name; });

TEST(FairQueue, TakeAllWaitingLeavesTheRunningCounted)
{
    queue q;
    q.push("A", kNone, 1, "a1");
    q.push("A", kNone, 1, "a2");
    q.push("B", kNone, 1, "b1");
    ASSERT_TRUE(q.take(0, {1, 1}).has_value());
    std::vector<QString> dropped = q.take_all_waiting();
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (std::vector<QString>{"a2", "b1"}));
    EXPECT_EQ(q.running_total(), 1);
    EXPECT_EQ(q.clients(), 1);
    EXPECT_TRUE(q.turns().empty());
    EXPECT_EQ(q.waiting_total(), 0);
    EXPECT_EQ(q.waiting_bytes_total(), 0);
    EXPECT_TRUE(q.fullest().isEmpty());
    q.finished("A", false, 0, 0);
    EXPECT_EQ(q.clients(), 0);
}

} // namespace

namespace {

// The turns themselves, for a caller that picks which item of a key goes (the spectrum relay's
// station turns): the first item that may go, of the first key in turn, and items taken out of
// a key's line without its turn.
TEST(KeyedTurns, TheFirstItemThatMayGoOfTheFirstKeyInTurnAndItemsTakenOutOfALine)
{
    tarvex::keyed_turns<QString> turns;
    turns.push("A", "a1");
    turns.push("A", "a2");
    turns.push("B", "b1");
    auto order = [&] {
        const std::vector<QString> keys = turns.order();
        return QStringList(keys.begin(), keys.end()).join(',').toStdString();
    };

    // A's first may not go: its second does, and A goes behind B with a1 still waiting.
    auto served = turns.nextWhere([](const QString&, const QString& item) { return item != "a1"; });
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key.toStdString() + ":" + served->item.toStdString(), "A:a2");
    EXPECT_EQ(order(), "B,A");
    // None may go: nothing taken, the turns stay.
    EXPECT_FALSE(turns.nextWhere([](const QString&, const QString&) { return false; }));
    EXPECT_EQ(order(), "B,A");

    // Taken out of a line: a key keeps its place while more of it waits, and leaves with its last.
    turns.push("B", "b2");
    turns.removeWhere("B", [](const QString& item) { return item == "b1"; });
    EXPECT_EQ(order(), "B,A");
    EXPECT_EQ(turns.waiting("B"), 1);
    turns.removeWhere("A", [](const QString& item) { return item == "a1"; });
    EXPECT_EQ(order(), "B");
    turns.removeWhere("C", [](const QString&) { return true; }); // unknown: nothing
    EXPECT_EQ(order(), "B");
    served = turns.nextWhere([](const QString&, const QString&) { return true; });
    ASSERT_TRUE(served);
    EXPECT_EQ(served->item.toStdString(), "b2");
    EXPECT_TRUE(turns.empty());
}

} // namespace
