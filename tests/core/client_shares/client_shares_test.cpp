// The rule every shared resource divides its room by, as a table: who is granted, who is held
// to a share, who gives way when the resource is full (a holding that makes no progress first,
// then the heaviest), and who is refused; the loop that has them give way, and the room it
// would grant.
#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <utility>
#include <vector>

#include "client_shares.h"

namespace {

using tarvex::client_shares;
using verdict = client_shares::verdict;

struct rule_case {
    const char* name;
    std::vector<std::pair<QString, qint64>> held; // what each client holds before the ask
    QString asker;
    qint64 amount;
    bool others_waiting;
    verdict expected;
    QString give_way;             // for make_room
    std::vector<QString> slow{};  // clients holding a holding below the minimum rate for its age
    bool slow_gives_way = false;  // for make_room: that holding yields
    std::vector<std::pair<QString, qint64>> weights{}; // what the resource weighs of a client, when not its bytes
};

// What the table tells the rule of progress: the clients named slow keep a holding below the
// minimum rate for its age.
class progress : public client_shares::holdings {
public:
    progress(std::vector<QString> slow, std::vector<std::pair<QString, qint64>> weights)
        : slow_(std::move(slow)), weights_(std::move(weights))
    {
    }
    bool slow(const QString& client) const override
    {
        return std::find(slow_.begin(), slow_.end(), client) != slow_.end();
    }
    qint64 weight(const client_shares& shares, const QString& client, qint64 more) const override
    {
        for (const auto& [c, w] : weights_)
            if (c == client)
                return w + more;
        return client_shares::holdings::weight(shares, client, more);
    }
    bool give_way(const QString&, bool) override { return false; }

private:
    std::vector<QString> slow_;
    std::vector<std::pair<QString, qint64>> weights_;
};

// Ceiling 100, share 30, 10 kept free for a newcomer.
const client_shares::limits kLimits{100, 30, 10};

const std::vector<rule_case> kCases = {
    {"a lone client runs past its share", {{"a", 50}}, "a", 30, false, verdict::granted, {}},
    {"a lone client leaves the room kept for a newcomer", {{"a", 85}}, "a", 10, false, verdict::over_share, {}},
    {"a lone client's first ask is never held to a share", {}, "a", 60, false, verdict::granted, {}},
    {"the share binds once another client holds", {{"a", 25}, {"b", 1}}, "a", 10, false, verdict::over_share, {}},
    {"the share binds once another client waits", {{"a", 25}}, "a", 10, true, verdict::over_share, {}},
    {"within the share beside another client", {{"a", 20}, {"b", 1}}, "a", 10, false, verdict::granted, {}},
    {"a newcomer finds the room full: the heaviest gives way", {{"a", 60}, {"b", 40}}, "c", 5, false, verdict::make_room, "a"},
    {"the heaviest never pushes out a lighter one", {{"a", 60}, {"b", 40}}, "a", 5, false, verdict::over_share, {}},
    {"full, and no one holds more than the asker would after", {{"a", 50}, {"b", 50}}, "c", 60, false, verdict::refused, {}},
    {"a newcomer takes what is left up to the ceiling", {{"a", 30}, {"b", 30}}, "c", 40, false, verdict::granted, {}},
    {"full: of equal holders the one named last gives way", {{"a", 50}, {"b", 50}}, "c", 1, false, verdict::make_room, "b"},
    {"a slow holder gives way before a fast heavier one", {{"a", 60}, {"b", 40}}, "c", 5, false, verdict::make_room, "b",
     {"b"}, true},
    {"whatever its size: even holding less than the asker would", {{"a", 80}, {"b", 20}}, "c", 25, false,
     verdict::make_room, "b", {"b"}, true},
    {"of slow holders, the heaviest first", {{"a", 20}, {"b", 50}, {"c", 30}}, "d", 5, false, verdict::make_room, "b",
     {"a", "b"}, true},
    {"equal sizes, all progressing: none gives way", {{"a", 50}, {"b", 50}}, "c", 50, false, verdict::refused, {}},
    {"the asker's own slow holding never gives way for it", {{"a", 20}, {"b", 80}}, "a", 5, false, verdict::make_room,
     "b", {"a"}, false},
    {"room left: a slow holder keeps its room", {{"a", 40}, {"b", 40}}, "c", 20, false, verdict::granted, {}, {"b"}},
    {"a client past its share is held to it, slow holders or not", {{"a", 25}, {"b", 75}}, "a", 10, false,
     verdict::over_share, {}, {"b"}},
    {"weighed by progress: a heavier holding that came fast weighs less, the lighter slower one gives way",
     {{"a", 60}, {"b", 40}}, "c", 5, false, verdict::make_room, "b", {}, false, {{"a", 10}}},
    {"weighed by progress: none weighs more than the asker would, none gives way", {{"a", 60}, {"b", 40}}, "c", 5,
     false, verdict::refused, {}, {}, false, {{"a", 3}, {"b", 4}}},
};

TEST(ClientShares, RuleTable)
{
    for (const rule_case& c : kCases) {
        client_shares shares;
        for (const auto& [client, amount] : c.held)
            shares.add(client, amount);
        const progress p(c.slow, c.weights);
        const client_shares::decision d = shares.ask(c.asker, c.amount, kLimits, &p, c.others_waiting);
        EXPECT_EQ(d.what, c.expected) << c.name;
        EXPECT_EQ(d.give_way, c.give_way) << c.name;
        EXPECT_EQ(d.slow, c.slow_gives_way) << c.name;
    }
}

// A resource of whole holdings, by client in the order they give way.
class Held : public client_shares::holdings {
public:
    Held(client_shares& shares, std::vector<std::pair<QString, qint64>> holdings)
        : shares_(shares), holdings_(std::move(holdings))
    {
        for (const auto& [client, bytes] : holdings_)
            shares_.add(client, bytes);
    }
    qint64 yielding(const QString& client, bool slow) const override
    {
        qint64 bytes = 0;
        for (const auto& [c, b] : holdings_)
            bytes += !slow && c == client ? b : 0;
        return bytes;
    }
    bool give_way(const QString& client, bool) override
    {
        for (auto it = holdings_.begin(); it != holdings_.end(); ++it)
            if (it->first == client) {
                shares_.add(client, -it->second);
                gave_way.push_back(client);
                holdings_.erase(it);
                return true;
            }
        return false;
    }
    std::vector<QString> gave_way;

private:
    client_shares& shares_;
    std::vector<std::pair<QString, qint64>> holdings_;
};

TEST(ClientShares, TheLoopHasTheHeaviestGiveWayUntilTheAskFitsOrNoneMust)
{
    struct loop_case {
        const char* name;
        std::vector<std::pair<QString, qint64>> held; // holdings, each giving way whole
        QString asker;
        qint64 amount;
        client_shares::verdict expected;
        std::vector<QString> gave_way;
    };
    const loop_case cases[] = {
        {"room left: nobody gives way", {{"a", 40}, {"b", 40}}, "c", 20, verdict::granted, {}},
        {"the heaviest gives way holding by holding", {{"a", 30}, {"a", 30}, {"b", 40}}, "c", 35, verdict::granted,
         {"a", "b"}},
        {"and stops once none would still hold more than the asker", {{"a", 40}, {"a", 40}, {"b", 20}}, "c", 45,
         verdict::refused, {"a"}},
        {"a lone client's first ask beyond the ceiling finds no one", {}, "a", 150, verdict::refused, {}},
    };
    for (const loop_case& c : cases) {
        client_shares shares;
        Held held(shares, c.held);
        const qint64 left = shares.room_left(c.asker, kLimits, held);
        EXPECT_EQ(shares.make_room(c.asker, c.amount, kLimits, held), c.expected) << c.name;
        EXPECT_EQ(held.gave_way, c.gave_way) << c.name;
        EXPECT_TRUE(left < c.amount || c.expected == verdict::granted) << c.name << ": room left " << left;
    }
}

TEST(ClientShares, RoomLeftNeverPromisesMoreThanTheLoopGrants)
{
    // What the others hold, each in holdings that give way whole; the asker holds nothing.
    const std::vector<std::vector<std::pair<QString, qint64>>> rooms = {
        {},
        {{"a", 95}},
        {{"a", 30}, {"a", 30}, {"b", 35}},
        {{"a", 10}, {"b", 10}, {"c", 10}, {"d", 60}},
        {{"a", 45}, {"b", 45}, {"b", 5}},
    };
    for (size_t r = 0; r < rooms.size(); ++r) {
        client_shares shares;
        Held held(shares, rooms[r]);
        const qint64 left = shares.room_left("n", kLimits, held);
        for (qint64 amount = 1; amount <= 100; ++amount) {
            client_shares trial;
            Held trial_held(trial, rooms[r]);
            if (amount <= left) {
                EXPECT_EQ(trial.make_room("n", amount, kLimits, trial_held), verdict::granted)
                    << "room " << r << ", " << amount << " of " << left;
            }
        }
    }
}

TEST(ClientShares, ForgetsAClientThatHoldsNothing)
{
    client_shares shares;
    shares.add("a", 10);
    shares.add("b", 5);
    shares.add("a", -10);
    EXPECT_EQ(shares.holders(), 1);
    EXPECT_EQ(shares.total(), 5);
    EXPECT_EQ(shares.heaviest(), "b");
    shares.add("b", -7); // giving back more than held never takes from the others
    EXPECT_EQ(shares.total(), 0);
    EXPECT_TRUE(shares.heaviest().isEmpty());
}

} // namespace
