// Request bodies held by a few addresses never keep another address's command out: when the
// room of bodies of its size is full, a body arriving below the minimum rate for its age gives
// way first, whatever its size; then the address holding the most of it gives way (its oldest
// body still arriving is cut, answered 503), as long as it would still hold more than the asker;
// and a small body is judged over a shorter grace than a large one.
#include "server_fixture.h"

#include "body_budget.h"
#include "minimum_rate.h"

#include "clock.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace httptest;
using tarvex::http::BodyBudget;
using tarvex::http::HttpServer;
using tarvex::http::MinimumRate;
using Room = BodyBudget::Room;

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kSomeMoment = 1700000000000;

struct Body {
    const char* address;
    qint64 declared; // above 64 KiB: large
    qint64 bytes;
    bool arriving;   // else its request is whole and being answered
    bool slow = false;  // arriving below the minimum rate for its age
    bool quick = false; // arriving faster than a minimum rate of 100 KiB/s: it weighs 100 KiB
};

struct GiveWayCase {
    const char* name;
    std::vector<Body> held;
    Body asker;
    Room expected;
    int gaveWay; // the index in `held` of the body that gave way, -1 none
};

// 1 MiB in all, 512 KiB for one address and kept for small bodies (a small share of 128 KiB);
// the large room of 512 KiB is full in every case but the last, where small bodies past their
// room fill the whole.
const Body kLarge{"L", 800 * kKiB, 512 * kKiB, true};
Body small(const char* address, qint64 bytes, bool arriving = true)
{
    return {address, 60 * kKiB, bytes, arriving};
}

const std::vector<GiveWayCase> kCases = {
    {"room left: nobody gives way",
     {kLarge, small("a", 60 * kKiB), small("a", 60 * kKiB), small("b", 60 * kKiB)},
     {"n", 4 * kKiB, 4 * kKiB, true}, Room::Granted, -1},
    {"full: the heaviest small holder's oldest arriving body gives way, never a large one",
     {kLarge, small("a", 60 * kKiB), small("a", 60 * kKiB), small("a", 60 * kKiB), small("a", 60 * kKiB),
      small("a", 60 * kKiB), small("b", 60 * kKiB), small("b", 60 * kKiB), small("b", 60 * kKiB)},
     {"n", 40 * kKiB, 40 * kKiB, true}, Room::Granted, 1},
    {"full: a body whose request is whole is not cut; the heaviest with one still arriving gives way",
     {kLarge, small("a", 60 * kKiB, false), small("a", 60 * kKiB, false), small("a", 60 * kKiB, false),
      small("a", 60 * kKiB, false), small("a", 60 * kKiB, false), small("b", 60 * kKiB), small("b", 60 * kKiB),
      small("b", 60 * kKiB)},
     {"n", 40 * kKiB, 40 * kKiB, true}, Room::Granted, 6},
    {"full: no one gives way to an asker that would hold as much as the heaviest",
     {kLarge, small("a", 50 * kKiB), small("a", 50 * kKiB), small("b", 50 * kKiB), small("b", 50 * kKiB),
      small("c", 50 * kKiB), small("c", 50 * kKiB), small("d", 50 * kKiB), small("d", 50 * kKiB),
      small("n", 50 * kKiB), small("n", 50 * kKiB)},
     {"n", 20 * kKiB, 20 * kKiB, true}, Room::BudgetFull, -1},
    {"large room full: the heaviest large holder's oldest arriving body gives way for a large body",
     {{"L", 800 * kKiB, 300 * kKiB, true}, {"L", 800 * kKiB, 100 * kKiB, true}, {"M", 800 * kKiB, 112 * kKiB, true}},
     {"n", 800 * kKiB, 100 * kKiB, true}, Room::Granted, 0},
    {"large room full: a body below the minimum rate for its age gives way before the heaviest, whatever its size",
     {{"L", 800 * kKiB, 300 * kKiB, true}, {"L", 800 * kKiB, 100 * kKiB, true}, {"M", 800 * kKiB, 112 * kKiB, true, true}},
     {"n", 800 * kKiB, 100 * kKiB, true}, Room::Granted, 2},
    {"a body that came fast weighs what its minimum rate brings in its age: a lighter, slower address gives way",
     {{"L", 800 * kKiB, 300 * kKiB, true, false, true}, {"M", 800 * kKiB, 212 * kKiB, true}},
     {"n", 800 * kKiB, 100 * kKiB, true}, Room::Granted, 1},
    {"a slow body whose request is whole is not cut: the heaviest's oldest arriving gives way",
     {{"L", 800 * kKiB, 300 * kKiB, true}, {"L", 800 * kKiB, 100 * kKiB, true}, {"M", 800 * kKiB, 112 * kKiB, false, true}},
     {"n", 800 * kKiB, 100 * kKiB, true}, Room::Granted, 0},
    {"whole full, small bodies past their room: the heaviest small holder gives way for a large body",
     {{"L", 800 * kKiB, 300 * kKiB, true}, small("a", 60 * kKiB), small("a", 60 * kKiB), small("a", 60 * kKiB),
      small("a", 60 * kKiB), small("a", 60 * kKiB), small("a", 60 * kKiB), small("b", 60 * kKiB),
      small("b", 60 * kKiB), small("b", 60 * kKiB), small("b", 60 * kKiB), small("b", 60 * kKiB)},
     {"n", 800 * kKiB, 100 * kKiB, true}, Room::Granted, 1},
};

TEST(BodyBudgetGiveWay, RuleTable)
{
    for (const GiveWayCase& c : kCases) {
        SCOPED_TRACE(c.name);
        auto budget = std::make_shared<BodyBudget>(1024 * kKiB, 512 * kKiB, 512 * kKiB);
        // A second after its pace began, a slow body had to move more than it could; the others
        // are judged by their bytes alone.
        tarvex::FixedMonotonicScope clock(kSomeMoment);
        MinimumRate slowPace(0, 1 << 30);
        slowPace.start();
        MinimumRate quickPace(0, 100 * kKiB); // in a second: 100 KiB
        quickPace.start();
        tarvex::Clock::advanceMonotonicMs(1000);
        std::vector<std::unique_ptr<BodyBudget::Share>> held;
        std::vector<int> told(c.held.size(), 0);
        for (const Body& b : c.held) {
            held.push_back(std::make_unique<BodyBudget::Share>(budget, b.address));
            const size_t i = held.size() - 1;
            held.back()->onGaveWay([&told, i] { ++told[i]; });
            held.back()->declare(b.declared);
            if (b.slow || b.quick)
                held.back()->judgeBy(b.slow ? &slowPace : &quickPace);
            held.back()->setArriving(true);
            ASSERT_EQ(held.back()->growTo(b.bytes), Room::Granted) << i;
            held.back()->setArriving(b.arriving);
        }
        BodyBudget::Share asker(budget, c.asker.address);
        asker.declare(c.asker.declared);
        asker.setArriving(true);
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
    // seconds after they came, at 1000 bytes a second, every holder keeps its rate and each
    // body weighs the 5000 bytes its rate brings in that time: the address of four weighs most.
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

    // Another address's command of 8 KiB: the first small body of the heaviest gives way.
    RawClient other(server.port(), QHostAddress::LocalHost, peer(7));
    other.send(post("/echo", 8 * kKiB) + QByteArray(8 * kKiB, '{'));
    const QList<QByteArray> replies = splitReplies(other.readAtLeast(100));
    ASSERT_FALSE(replies.isEmpty());
    EXPECT_EQ(statusOf(replies.first()), 200) << replies.first().left(300).toStdString();

    const QByteArray gaveWay = holders[2]->readUntilClosed();
    EXPECT_EQ(statusOf(gaveWay), 503) << gaveWay.toStdString();
    EXPECT_TRUE(holders[2]->closedByServer());
    for (size_t i = 0; i < holders.size(); ++i)
        if (i != 2) {
            EXPECT_FALSE(holders[i]->closedByServer()) << i;
        }
    EXPECT_TRUE(testenv::waitUntil([&] { return held(server) == 1023 * kKiB - 60 * kKiB; })) << held(server);
    EXPECT_EQ(recorder.count("end /hold3"), 0);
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
