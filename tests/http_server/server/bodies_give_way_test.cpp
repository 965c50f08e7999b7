// Request bodies held by a few addresses never keep another address's command out, nor light
// addresses an honest large body: when the room of bodies of its size is full, a body arriving
// below the minimum rate for its age gives way first, whatever its size; then a body of an
// address that closed a body before it was whole lately (to an asker whose address did not);
// then a body arriving slower than the asker now (over its last few seconds); of each kind the
// heaviest address's newest (the slow kind: its oldest), answered 503. A body that keeps its rate
// never gives way to one merely younger or slower. And a small body is judged over a shorter
// grace than a large one.
#include "server_fixture.h"

#include "body_budget.h"
#include "minimum_rate.h"
#include "recent_pace.h"

#include "clock.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <memory>
#include <utility>
#include <vector>

using namespace httptest;
using tarvex::http::BodyBudget;
using tarvex::http::HttpServer;
using tarvex::http::MinimumRate;
using Room = BodyBudget::Room;

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kSomeMoment = 1700000000000;
// Every body of the table must bring 1000 bytes a second: one of N bytes is below that rate for
// its age once it is more than N ms old.
constexpr int kMinRate = 1000;

struct Body {
    const char* address;
    qint64 declared; // above 64 KiB: large
    qint64 bytes;
    qint64 ageMs;           // since its head, when the asker asks; its bytes came then
    qint64 lastBytes = 0;   // of them, those that came half a second before the ask instead
    bool arriving = true;   // else its request is whole and being answered
};

struct GiveWayCase {
    const char* name;
    std::vector<Body> held;
    Body asker; // its bytes come as it asks
    Room expected;
    int gaveWay; // the index in `held` of the body that gave way, -1 none
    // Addresses that closed a body before it was whole, and how long before the ask.
    std::vector<std::pair<const char*, qint64>> closedEarly = {};
};

// 1 MiB in all, 512 KiB for one address and kept for small bodies (a small share of 128 KiB);
// the large room of 512 KiB is full in every case but the last, where small bodies past their
// room fill the whole. Paces now: a body whose bytes came seconds ago, none; 60 KiB that came a
// second ago, 60 KiB/s; an asker just come with 40 KiB, 40 KiB/s (a first second counts whole),
// unless that is all of its body.
const Body kLarge{"L", 800 * kKiB, 512 * kKiB, 100000};
Body small(const char* address, qint64 bytes, qint64 ageMs = 10000, bool arriving = true)
{
    return {address, 60 * kKiB, bytes, ageMs, 0, arriving};
}
Body large(const char* address, qint64 bytes, qint64 ageMs, qint64 lastBytes = 0, bool arriving = true)
{
    return {address, 800 * kKiB, bytes, ageMs, lastBytes, arriving};
}
const Body kCommand{"n", 40 * kKiB, 40 * kKiB, 0}; // come whole with its head
const Body kLargeAsker{"n", 800 * kKiB, 100 * kKiB, 1000}; // 100 KiB/s

const std::vector<GiveWayCase> kCases = {
    {"room left: nobody gives way",
     {kLarge, small("a", 60 * kKiB), small("a", 60 * kKiB), small("b", 60 * kKiB)},
     {"n", 4 * kKiB, 4 * kKiB, 0}, Room::Granted, -1},
    {"full: of the small bodies slower than the command, the heaviest address's newest gives way, never a large one",
     {kLarge, small("a", 60 * kKiB), small("a", 60 * kKiB), small("a", 60 * kKiB), small("a", 60 * kKiB),
      small("a", 60 * kKiB), small("b", 60 * kKiB), small("b", 60 * kKiB), small("b", 60 * kKiB)},
     kCommand, Room::Granted, 5},
    {"full: a body whose request is whole is not cut; the heaviest with one still arriving gives way",
     {kLarge, small("a", 60 * kKiB, 10000, false), small("a", 60 * kKiB, 10000, false),
      small("a", 60 * kKiB, 10000, false), small("a", 60 * kKiB, 10000, false), small("a", 60 * kKiB, 10000, false),
      small("b", 60 * kKiB), small("b", 60 * kKiB), small("b", 60 * kKiB)},
     kCommand, Room::Granted, 8},
    {"full of small bodies arriving faster than a body still coming: none gives way to it, merely younger",
     {kLarge, small("a", 60 * kKiB, 1000), small("a", 60 * kKiB, 1000), small("a", 60 * kKiB, 1000),
      small("a", 60 * kKiB, 1000), small("a", 60 * kKiB, 1000), small("b", 60 * kKiB, 1000),
      small("b", 60 * kKiB, 1000), small("b", 60 * kKiB, 1000)},
     {"n", 60 * kKiB, 40 * kKiB, 0}, Room::BudgetFull, -1},
    {"a command come whole arrives faster than any body still coming: the heaviest's newest gives way",
     {kLarge, small("a", 60 * kKiB, 1000), small("a", 60 * kKiB, 1000), small("a", 60 * kKiB, 1000),
      small("a", 60 * kKiB, 1000), small("a", 60 * kKiB, 1000), small("b", 60 * kKiB, 1000),
      small("b", 60 * kKiB, 1000), small("b", 60 * kKiB, 1000)},
     kCommand, Room::Granted, 5},
    {"large room full: of the large bodies slower than the asker, the heaviest address's newest gives way",
     {large("L", 300 * kKiB, 100000), large("L", 100 * kKiB, 50000), large("M", 112 * kKiB, 100000)},
     kLargeAsker, Room::Granted, 1},
    {"large room full: a body below the minimum rate for its age gives way before the heaviest, whatever its size",
     {large("L", 300 * kKiB, 100000), large("L", 100 * kKiB, 50000), large("M", 112 * kKiB, 200000)},
     kLargeAsker, Room::Granted, 2},
    {"a heavy body arriving faster than the asker keeps its room: a lighter, slower address gives way",
     {large("L", 300 * kKiB, 1000), large("M", 212 * kKiB, 100000)}, kLargeAsker, Room::Granted, 1},
    {"bodies trickling at their rate give way to one arriving faster now, though they came before and hold less",
     {large("L", 200 * kKiB, 100000, 2 * kKiB), large("M", 212 * kKiB, 100000, 2 * kKiB),
      large("X", 100 * kKiB, 100000, 2 * kKiB)},
     {"n", 800 * kKiB, 64 * kKiB, 0}, Room::Granted, 1},
    {"bodies that came in a burst seconds ago and stalled give way to a newcomer arriving now",
     {large("L", 300 * kKiB, 5000), large("M", 212 * kKiB, 5000)}, {"n", 800 * kKiB, 100 * kKiB, 0},
     Room::Granted, 0},
    {"bodies arriving faster than a newcomer: none gives way to it, merely younger",
     {large("L", 300 * kKiB, 2000, 150 * kKiB), large("M", 212 * kKiB, 2000, 106 * kKiB)},
     {"n", 800 * kKiB, 100 * kKiB, 0}, Room::LargeRoomFull, -1},
    {"a body arriving slower than those that hold the room makes none give way, merely slower",
     {large("L", 300 * kKiB, 1000), large("M", 212 * kKiB, 1000)}, {"n", 800 * kKiB, 10 * kKiB, 100000},
     Room::LargeRoomFull, -1},
    {"a churning address gives way first, its newest, though it arrives faster",
     {large("L", 300 * kKiB, 100000), large("C", 100 * kKiB, 1000), large("C", 112 * kKiB, 1000)},
     kLargeAsker, Room::Granted, 2, {{"C", 2000}}},
    {"an asker of a churning address makes no body of another address give way for its pace",
     {large("L", 300 * kKiB, 100000), large("M", 212 * kKiB, 100000)}, {"c", 800 * kKiB, 100 * kKiB, 1000},
     Room::LargeRoomFull, -1, {{"c", 2000}}},
    {"an asker of a churning address still has a body below the minimum rate give way",
     {large("L", 300 * kKiB, 100000), large("M", 212 * kKiB, 300000)}, {"c", 800 * kKiB, 100 * kKiB, 1000},
     Room::Granted, 1, {{"c", 2000}}},
    {"among churning addresses bodies slower than the asker give way as among any",
     {large("L", 300 * kKiB, 100000), large("C", 212 * kKiB, 1000)}, {"c", 800 * kKiB, 100 * kKiB, 1000},
     Room::Granted, 0, {{"c", 2000}, {"L", 2000}, {"C", 2000}}},
    {"an early close is forgotten after the larger body grace: the address churns no more",
     {large("L", 300 * kKiB, 100000), large("C", 100 * kKiB, 1000), large("C", 112 * kKiB, 1000)},
     kLargeAsker, Room::Granted, 0, {{"C", BodyBudget::kDefaultChurnMemoryMs}}},
    {"a slow body whose request is whole is not cut: the heaviest slower than the asker gives way",
     {large("L", 300 * kKiB, 100000), large("L", 100 * kKiB, 50000), large("M", 112 * kKiB, 200000, 0, false)},
     kLargeAsker, Room::Granted, 1},
    {"whole full, small bodies past their room: a small body slower than the large asker gives way",
     {large("L", 300 * kKiB, 100000), small("a", 60 * kKiB), small("a", 60 * kKiB), small("a", 60 * kKiB),
      small("a", 60 * kKiB), small("a", 60 * kKiB), small("a", 60 * kKiB), small("b", 60 * kKiB),
      small("b", 60 * kKiB), small("b", 60 * kKiB), small("b", 60 * kKiB), small("b", 60 * kKiB)},
     kLargeAsker, Room::Granted, 6},
};

TEST(BodyBudgetGiveWay, RuleTable)
{
    for (const GiveWayCase& c : kCases) {
        SCOPED_TRACE(c.name);
        constexpr qint64 kAsk = kSomeMoment;
        auto budget = std::make_shared<BodyBudget>(1024 * kKiB, 512 * kKiB, 512 * kKiB);
        tarvex::FixedMonotonicScope clock(kAsk);
        for (const auto& [address, agoMs] : c.closedEarly) {
            tarvex::Clock::setMonotonicMs(kAsk - agoMs);
            BodyBudget::Share(budget, address).closedEarly();
        }
        std::vector<std::unique_ptr<MinimumRate>> paces;
        std::vector<std::unique_ptr<BodyBudget::Share>> held;
        std::vector<int> told(c.held.size(), 0);
        const auto begin = [&](BodyBudget::Share& share, const Body& b) {
            tarvex::Clock::setMonotonicMs(kAsk - b.ageMs);
            paces.push_back(std::make_unique<MinimumRate>(0, kMinRate));
            paces.back()->start();
            share.declare(b.declared);
            share.judgeBy(paces.back().get());
            share.setArriving(true);
        };
        for (const Body& b : c.held) {
            held.push_back(std::make_unique<BodyBudget::Share>(budget, b.address));
            const size_t i = held.size() - 1;
            held.back()->onGaveWay([&told, i] { ++told[i]; });
            begin(*held.back(), b);
            ASSERT_EQ(held.back()->growTo(b.bytes - b.lastBytes), Room::Granted) << i;
            if (b.lastBytes > 0) {
                tarvex::Clock::setMonotonicMs(kAsk - 500);
                ASSERT_EQ(held.back()->growTo(b.bytes), Room::Granted) << i;
            }
            held.back()->setArriving(b.arriving);
        }
        BodyBudget::Share asker(budget, c.asker.address);
        begin(asker, c.asker);
        tarvex::Clock::setMonotonicMs(kAsk);
        EXPECT_EQ(asker.growTo(c.asker.bytes), c.expected);
        for (size_t i = 0; i < held.size(); ++i) {
            const bool gave = int(i) == c.gaveWay;
            EXPECT_EQ(held[i]->gaveWay(), gave) << i;
            EXPECT_EQ(told[i], gave ? 1 : 0) << i;
            EXPECT_EQ(held[i]->bytes(), gave ? 0 : c.held[i].bytes) << i;
            if (gave) {
                EXPECT_EQ(held[i]->growTo(c.held[i].bytes + 1), Room::GaveWay) << "it grows no more";
            }
        }
        EXPECT_LE(budget->held(), budget->cap());
        EXPECT_LE(budget->heldByLarge(), budget->largeRoom());
    }
}

// How fast a body arrives now: over its last few seconds, a newcomer over a whole second.
TEST(RecentPace, CountsTheLastSecondOrTwo)
{
    struct Arrival {
        qint64 atMs;
        qint64 bytes;
    };
    struct Row {
        const char* name;
        std::vector<Arrival> arrivals; // after a start at 0
        qint64 askedAtMs;
        qint64 pending;
        double bytesPerSec;
    };
    const Row rows[] = {
        {"just begun, nothing come", {}, 0, 0, 0},
        {"a newcomer's first bytes count over a whole second", {{0, 64000}}, 500, 0, 64000},
        {"and over the time since, once past it", {{0, 64000}}, 1500, 0, 64000 / 1.5},
        {"steady, over all its seconds while they are few", {{0, 100}, {500, 100}, {1000, 100}, {1500, 100}}, 1500,
         0, 400 / 1.5},
        {"a stall of a second leaves a steady body most of its pace",
         {{0, 1000}, {500, 1000}, {1000, 1000}, {1500, 1000}, {2000, 1000}, {2500, 1000}}, 3500, 0, 6000 / 3.5},
        {"four seconds on with nothing more, none", {{0, 1000}}, 4000, 0, 0},
        {"a burst long past counts nothing beside the trickle since", {{0, 1000000}, {4500, 10}}, 5000, 0, 10 / 3.0},
        {"what arrives as it asks counts with the rest", {{0, 1000}}, 1000, 500, 1500},
        {"and after a long silence, over the last seconds", {{0, 1000}}, 5000, 500, 500 / 3.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarvex::FixedMonotonicScope clock(kSomeMoment);
        tarvex::http::RecentPace pace;
        pace.start();
        for (const Arrival& a : row.arrivals) {
            tarvex::Clock::setMonotonicMs(kSomeMoment + a.atMs);
            pace.add(a.bytes);
        }
        tarvex::Clock::setMonotonicMs(kSomeMoment + row.askedAtMs);
        EXPECT_NEAR(pace.bytesPerSec(row.pending), row.bytesPerSec, 0.01);
    }
}

// An address that closed a body early churns for the memory given, then no more; the ledger of
// such addresses forgets those past it as it grows, however many addresses came and went.
TEST(BodyBudgetGiveWay, ChurnIsRememberedForItsTimeAndForgotten)
{
    tarvex::FixedMonotonicScope clock(kSomeMoment);
    auto budget = std::make_shared<BodyBudget>(1024 * kKiB, 512 * kKiB, 256 * kKiB, 5000);
    BodyBudget::Share(budget, QStringLiteral("a")).closedEarly();
    EXPECT_TRUE(budget->churning(QStringLiteral("a")));
    EXPECT_FALSE(budget->churning(QStringLiteral("b")));
    tarvex::Clock::advanceMonotonicMs(4999);
    EXPECT_TRUE(budget->churning(QStringLiteral("a")));
    tarvex::Clock::advanceMonotonicMs(1);
    EXPECT_FALSE(budget->churning(QStringLiteral("a")));
    for (int i = 0; i < 10000; ++i) {
        BodyBudget::Share(budget, QStringLiteral("x%1").arg(i)).closedEarly();
        tarvex::Clock::advanceMonotonicMs(1);
    }
    EXPECT_FALSE(budget->churning(QStringLiteral("x0")));
    EXPECT_TRUE(budget->churning(QStringLiteral("x9999")));
    EXPECT_LE(budget->rememberedEarlyCloses(), 2 * 5000 + 64);
}

QByteArray post(const QByteArray& path, qint64 declared)
{
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + QByteArray::number(declared) + "\r\n\r\n";
}

qint64 held(ServerThread& server)
{
    return server.ask([](HttpServer& s) { return s.bufferedBodyBytes(); });
}

QHostAddress peer(int n)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(n));
}

} // namespace

TEST(ServerBodiesGiveWay, AnotherAddressesCommandGetsInWhenSmallBodiesFillTheRoom)
{
    // 1 MiB in all, 256 KiB kept for small bodies. Two addresses fill the large room; one
    // address holds four small bodies, another one, a third the last bytes but 1 KiB. Five
    // seconds after they came, at 1000 bytes a second, every holder keeps its rate, and every
    // one still arriving is slower than a command that comes whole with its head.
    tarvex::FixedMonotonicScope clock(kSomeMoment);
    http_server_settings limits;
    limits.body_min_bytes_per_sec = 1000;
    limits.max_body_bytes = 1024 * kKiB;
    limits.max_buffered_body_bytes = 1024 * kKiB;
    limits.max_buffered_body_bytes_per_address = 512 * kKiB;
    limits.small_body_room = 256 * kKiB;
    Recorder recorder;
    ServerThread server(recorder, limits);
    std::vector<std::unique_ptr<RawClient>> holders;
    qint64 expected = 0;
    const auto hold = [&](int from, qint64 declared, qint64 sent) {
        holders.push_back(std::make_unique<RawClient>(server.port(), QHostAddress::LocalHost, peer(from)));
        holders.back()->send(post("/hold" + QByteArray::number(int(holders.size())), declared) + QByteArray(int(sent), 'h'));
        expected += sent;
        return testenv::waitUntil([&] { return held(server) == expected; });
    };
    ASSERT_TRUE(hold(2, 500 * kKiB, 384 * kKiB));
    ASSERT_TRUE(hold(3, 500 * kKiB, 384 * kKiB));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(hold(4, 64 * kKiB, 60 * kKiB)) << i;
    ASSERT_TRUE(hold(5, 64 * kKiB, 10 * kKiB));
    ASSERT_TRUE(hold(6, 64 * kKiB, 1024 * kKiB - 1 * kKiB - expected));
    ASSERT_EQ(held(server), 1023 * kKiB);
    tarvex::Clock::advanceMonotonicMs(5000);

    // Another address's command of 8 KiB: the newest small body of the heaviest gives way.
    RawClient other(server.port(), QHostAddress::LocalHost, peer(7));
    other.send(post("/echo", 8 * kKiB) + QByteArray(8 * kKiB, '{'));
    const QList<QByteArray> replies = splitReplies(other.readAtLeast(100));
    ASSERT_FALSE(replies.isEmpty());
    EXPECT_EQ(statusOf(replies.first()), 200) << replies.first().left(300).toStdString();

    const QByteArray gaveWay = holders[5]->readUntilClosed();
    EXPECT_EQ(statusOf(gaveWay), 503) << gaveWay.toStdString();
    EXPECT_TRUE(holders[5]->closedByServer());
    for (size_t i = 0; i < holders.size(); ++i)
        if (i != 5) {
            EXPECT_FALSE(holders[i]->closedByServer()) << i;
        }
    EXPECT_TRUE(testenv::waitUntil([&] { return held(server) == 1023 * kKiB - 60 * kKiB; })) << held(server);
    EXPECT_EQ(recorder.count("end /hold6"), 0);
}

TEST(ServerBodiesGiveWay, AnAddressThatDropsItsBodiesUnfinishedGivesWayFirst)
{
    // 8 MiB in all, 1 MiB kept for small bodies (the large room: 7 MiB), 4 MiB an address, 1000
    // bytes a second after a grace of 30 s.
    tarvex::FixedMonotonicScope clock(kSomeMoment);
    http_server_settings limits;
    limits.max_body_bytes = 4 * 1024 * kKiB;
    limits.max_buffered_body_bytes = 8 * 1024 * kKiB;
    limits.max_buffered_body_bytes_per_address = 4 * 1024 * kKiB;
    limits.small_body_room = 1024 * kKiB;
    limits.body_min_bytes_per_sec = 1000;
    limits.body_timeout_msec = 30000;
    Recorder recorder;
    ServerThread server(recorder, limits);
    const auto churns = [&](int n) {
        return server.ask([n](HttpServer& s) { return s.bodiesChurnFrom(peer(n).toString()); });
    };
    const QByteArray mega(1024 * kKiB, 'm');

    // The server cuts one body for its pace and refuses another at its head: neither is the
    // client's doing.
    RawClient late(server.port(), QHostAddress::LocalHost, peer(2));
    late.send(post("/hold", 1024 * kKiB) + QByteArray(10 * kKiB, 'l'));
    ASSERT_TRUE(testenv::waitUntil([&] { return held(server) == 10 * kKiB; }));
    tarvex::Clock::advanceMonotonicMs(41000); // 10 KiB bought the grace 10 s more
    late.send("l");
    late.readUntilClosed();
    ASSERT_TRUE(late.closedByServer());
    RawClient tooLarge(server.port(), QHostAddress::LocalHost, peer(3));
    tooLarge.send(post("/hold", 5 * 1024 * kKiB));
    EXPECT_EQ(statusOf(tooLarge.readUntilClosed()), 413);
    tooLarge.abort();
    // One client leaves a whole request before its answer; another drops its body half sent.
    RawClient whole(server.port(), QHostAddress::LocalHost, peer(4));
    whole.send(post("/hold", 10 * kKiB) + QByteArray(10 * kKiB, 'w'));
    ASSERT_TRUE(recorder.waitFor("end /hold"));
    whole.abort();
    RawClient dropped(server.port(), QHostAddress::LocalHost, peer(5));
    dropped.send(post("/hold", 2 * 1024 * kKiB) + mega);
    ASSERT_TRUE(testenv::waitUntil([&] { return held(server) == 1024 * kKiB; })) << held(server);
    dropped.abort();
    ASSERT_TRUE(testenv::waitUntil([&] { return held(server) == 0; })) << held(server);
    EXPECT_FALSE(churns(2));
    EXPECT_FALSE(churns(3));
    EXPECT_FALSE(churns(4));
    EXPECT_TRUE(churns(5));

    // Three addresses, the one that dropped a body among them, each start a body of 2.3 MiB at
    // once: the large room has 0.1 MiB left. A newcomer's megabyte, just come, arrives slower
    // than any of them, but the churning address's body gives way to it.
    std::vector<std::unique_ptr<RawClient>> bodies;
    for (int n : {2, 5, 6}) {
        bodies.push_back(std::make_unique<RawClient>(server.port(), QHostAddress::LocalHost, peer(n)));
        bodies.back()->send(post("/echo?from" + QByteArray::number(n), 4 * 1024 * kKiB)
                            + QByteArray(2355 * int(kKiB), 'b'));
        ASSERT_TRUE(testenv::waitUntil([&] { return held(server) == qint64(bodies.size()) * 2355 * kKiB; }))
            << held(server);
    }
    RawClient newcomer(server.port(), QHostAddress::LocalHost, peer(10));
    newcomer.send(post("/echo?n", mega.size()) + mega);
    const QList<QByteArray> answers = splitReplies(newcomer.readAtLeast(100));
    ASSERT_FALSE(answers.isEmpty());
    EXPECT_EQ(statusOf(answers.first()), 200) << answers.first().left(300).toStdString();
    const QByteArray gaveWay = bodies[1]->readUntilClosed();
    EXPECT_EQ(statusOf(gaveWay), 503) << gaveWay.left(300).toStdString();
    EXPECT_FALSE(bodies[0]->closedByServer());
    EXPECT_FALSE(bodies[2]->closedByServer());
    EXPECT_TRUE(testenv::waitUntil([&] { return held(server) == 2 * 2355 * kKiB; })) << held(server);
    EXPECT_FALSE(churns(10));
}

TEST(ServerBodiesGiveWay, SmallBodyHasTheShorterGrace)
{
    // Grace 30 s for large bodies, 10 s for small ones, then 1000 bytes a second.
    struct Row {
        const char* name;
        QByteArray first; // sent at once; the body's room then holds `heldBefore`
        qint64 heldBefore;
        qint64 advanceMs;
        QByteArray then;
        bool answered; // else cut
    };
    const QByteArray b3000(3000, 'b');
    const Row rows[] = {
        {"small, its last byte a millisecond after the shorter grace allows",
         post("/small-late", 4000) + b3000, 3000, 10000 + 3000 + 1, QByteArray(1000, 'b'), false},
        {"small, in time", post("/small-in-time", 4000) + b3000, 3000, 10000 + 3000, QByteArray(1000, 'b'), true},
        {"large at the same pace keeps the longer grace", post("/large", 100000) + b3000, 3000, 10000 + 3000 + 1,
         QByteArray(97000, 'b'), true},
        {"chunked, turned large, keeps the longer grace",
         "POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(70000, 16)
             + "\r\n" + QByteArray(70000, 'c') + "\r\n",
         70000, 10000 + 70000 + 1, "0\r\n\r\n", true},
    };
    http_server_settings limits;
    limits.body_timeout_msec = 30000;
    limits.small_body_timeout_msec = 10000;
    limits.body_min_bytes_per_sec = 1000;
    Recorder recorder;
    ServerThread server(recorder, limits);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarvex::FixedMonotonicScope clock(kSomeMoment);
        RawClient client(server.port());
        client.send(row.first);
        ASSERT_TRUE(testenv::waitUntil([&] { return held(server) == row.heldBefore; })) << held(server);
        tarvex::Clock::advanceMonotonicMs(row.advanceMs);
        client.send(row.then + "GET /after HTTP/1.1\r\nConnection: close\r\n\r\n");
        const QList<QByteArray> replies = splitReplies(client.readUntilClosed(20000));
        if (row.answered) {
            ASSERT_EQ(replies.size(), 2);
            EXPECT_EQ(statusOf(replies.first()), 200);
        } else {
            EXPECT_TRUE(replies.isEmpty());
        }
        EXPECT_TRUE(testenv::waitUntil([&] { return held(server) == 0; }));
    }
    EXPECT_EQ(recorder.count("end /small-late"), 0);
    EXPECT_EQ(recorder.count("end /small-in-time"), 1);
    EXPECT_EQ(recorder.count("end /large"), 1);
    EXPECT_EQ(recorder.count("end /chunked"), 1);
}
