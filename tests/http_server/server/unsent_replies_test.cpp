// Replies that clients do not read: the server hands a reply to the socket as it drains, counts
// what waits as unsent for the peer's address and for all clients, and withholds a large reply
// (503, connection closed) that would pass the address's share while the address holds any and
// another address holds any too (alone, all of the ceiling but one share), or the ceiling of all
// clients; a reply still being made takes its room as it grows (a claim);
// small replies and other addresses are served as ever, and everything counted comes back once
// read or closed. A reply counts by what it holds in memory: the part the kernel took too, until
// the whole reply has gone.
#include "server_fixture.h"
#include "reply_pump.h"
#include "unsent_replies.h"

#include "test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using namespace httptest;
using tarvex::http::HttpServer;
using tarvex::http::ReplyPump;
using tarvex::http::UnsentReplies;
using Room = UnsentReplies::Room;

namespace {

const QHostAddress kOtherPeer(QStringLiteral("127.0.0.2"));
const QHostAddress kThirdPeer(QStringLiteral("127.0.0.3"));
constexpr int kLarge = 24 * 1024 * 1024; // more than loopback's socket buffers take

qint64 unsentFor(ServerThread& server, const QString& key)
{
    return server.ask([key](HttpServer& s) { return s.unsentReplyBytesFor(key); });
}

QByteArray get(const QByteArray& pathAndQuery)
{
    return "GET " + pathAndQuery + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Asks for `path` and reads nothing of it until some of the reply waits unsent.
::testing::AssertionResult leftUnread(RawClient& client, ServerThread& server, const QByteArray& path)
{
    client.holdBackReading();
    client.send(get(path));
    if (testenv::waitUntil([&] { return unsentFor(server, "127.0.0.1") > 0; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "nothing of " << path.constData() << " waits unsent";
}

bool allUnsentGivenBack(ServerThread& server)
{
    return testenv::waitUntil([&] { return server.ask([](HttpServer& s) { return s.unsentReplyBytes(); }) == 0; });
}

constexpr qint64 kMB = 1000000;

// A server whose addresses may each leave 4 MiB of replies unread while another holds any.
class ServerWithSmallShare : public ::testing::Test {
protected:
    static http_server_settings limits()
    {
        http_server_settings l;
        l.max_unsent_reply_bytes_per_address = 4 * 1024 * 1024;
        return l;
    }

    Recorder recorder;
    ServerThread server{recorder, limits()};
    const QByteArray large = "/big?size=" + QByteArray::number(kLarge);
};

} // namespace

TEST(UnsentRepliesLedger, ALargeReplyNeedsRoomUnderTheCeilingAndInItsAddressShare)
{
    // One address may leave 10 MB unread while another address holds any, 15 MB alone (all of
    // the ceiling but one share); all clients together 25 MB.
    struct Row {
        const char* name;
        qint64 heldHere;      // by the reply's address
        qint64 heldElsewhere; // by another address
        qint64 bytes;
        Room room;
    };
    const Row rows[] = {
        {"small, whatever is held", 10 * kMB, 15 * kMB, UnsentReplies::kAlwaysSent, Room::Granted},
        {"large, its address holds nothing: past the share", 0, 10 * kMB, 12 * kMB, Room::Granted},
        {"large, its address holds nothing: past the ceiling", 0, 20 * kMB, 5 * kMB + 1, Room::CeilingFull},
        {"large, up to the ceiling", 0, 20 * kMB, 5 * kMB, Room::Granted},
        {"large, within what is left of the share", 4 * kMB, 1 * kMB, 6 * kMB, Room::Granted},
        {"large, past what is left of the share", 4 * kMB, 1 * kMB, 6 * kMB + 1, Room::AddressShareFull},
        {"alone, past the share: all of the ceiling but one share", 4 * kMB, 0, 11 * kMB, Room::Granted},
        {"alone, past the ceiling but one share", 4 * kMB, 0, 11 * kMB + 1, Room::AddressShareFull},
        {"many addresses each holding one reply: the ceiling binds", 1 * kMB, 23 * kMB, 2 * kMB, Room::CeilingFull},
    };
    for (const Row& row : rows) {
        auto ledger = std::make_shared<UnsentReplies>(10 * kMB, 25 * kMB);
        UnsentReplies::Entry here(ledger, "a");
        UnsentReplies::Entry there(ledger, "b");
        here.setTo(row.heldHere);
        there.setTo(row.heldElsewhere);
        EXPECT_EQ(ledger->roomFor("a", row.bytes), row.room) << row.name;
    }
}

TEST(UnsentRepliesLedger, AClaimTakesRoomAsItsReplyGrowsUntilItIsGivenBack)
{
    auto ledger = std::make_shared<UnsentReplies>(10 * kMB, 25 * kMB);
    UnsentReplies::Entry other(ledger, "b");
    other.setTo(18 * kMB);
    {
        UnsentReplies::Claim claim(ledger, "a");
        EXPECT_EQ(claim.roomLeft(), 7 * kMB);
        EXPECT_EQ(claim.growTo(5 * kMB), Room::Granted);
        EXPECT_EQ(ledger->held(), 23 * kMB);
        EXPECT_EQ(ledger->heldFor("a"), 5 * kMB);
        EXPECT_EQ(claim.roomLeft(), 7 * kMB) << "its own bytes are its room";
        EXPECT_EQ(claim.growTo(7 * kMB + 1), Room::CeilingFull);
        EXPECT_EQ(claim.bytes(), 5 * kMB) << "a claim that cannot grow holds what it held";

        // A second reply of the same address, while the first is made.
        UnsentReplies::Claim second(ledger, "a");
        EXPECT_EQ(second.roomLeft(), 2 * kMB);
        EXPECT_EQ(second.growTo(3 * kMB), Room::CeilingFull);
        other.setTo(1 * kMB);
        EXPECT_EQ(second.growTo(5 * kMB + 1), Room::AddressShareFull);
        EXPECT_EQ(second.growTo(5 * kMB), Room::Granted);
        EXPECT_EQ(ledger->roomFor("a", 5 * kMB, 5 * kMB), Room::Granted) << "written within its claim";

        claim.release();
        EXPECT_EQ(ledger->heldFor("a"), 5 * kMB);
        other.setTo(25 * kMB);
        EXPECT_EQ(second.roomLeft(), UnsentReplies::kAlwaysSent) << "a small reply always has room";
        other.setTo(0);
    }
    EXPECT_EQ(ledger->held(), 0) << "a claim nothing holds any more gives its room back";
}

TEST(UnsentRepliesLedger, RepliesBeingMadeCountInTheCeilingEarlierOnesFirst)
{
    // 25 MB for all clients; each reply here is made by a claim of an address of its own.
    struct Step {
        const char* what; // "a+N": claim a grows to N MB; "a-": a is written (given back); "a!": its request goes
        Room room;        // of a growth
        qint64 held;      // by all afterwards, MB
        bool aGaveWay = false;
    };
    const Step steps[] = {
        {"a+10", Room::Granted, 10},
        {"b+10", Room::Granted, 20},
        {"c+6", Room::CeilingFull, 20}, // b's and a's being made count: c made last waits, or here is refused
        {"a+15", Room::Granted, 25},
        {"b+15", Room::CeilingFull, 25}, // a asked before it
        {"a+20", Room::Granted, 20},     // a asked first: b, the latest holding room, gave way
        {"b+1", Room::CeilingFull, 20},  // and grows no more
        {"c+5", Room::Granted, 25},
        {"a!", Room::Granted, 5},
        {"a+1", Room::CeilingFull, 5}, // its request is gone
        {"c-", Room::Granted, 0},
    };
    auto ledger = std::make_shared<UnsentReplies>(25 * kMB, 25 * kMB);
    std::map<char, std::unique_ptr<UnsentReplies::Claim>> claims;
    for (char c : {'a', 'b', 'c'})
        claims[c] = std::make_unique<UnsentReplies::Claim>(ledger, QString(QChar(c)));
    for (const Step& s : steps) {
        UnsentReplies::Claim& claim = *claims[s.what[0]];
        if (s.what[1] == '+')
            EXPECT_EQ(claim.growTo(QByteArray(s.what + 2).toLongLong() * kMB), s.room) << s.what;
        else if (s.what[1] == '-')
            claim.release();
        else
            claim.abandon();
        EXPECT_EQ(ledger->held(), s.held * kMB) << s.what;
    }
    EXPECT_TRUE(claims['b']->gaveWay());
    EXPECT_FALSE(claims['a']->gaveWay());
}

TEST(UnsentRepliesLedger, AReplyMadeWholeGivesWayNoMoreToOneAskedBeforeIt)
{
    // A later list made whole is written next: an earlier one still being made that would pass
    // the ceiling is refused as it passes it, rather than the whole one being dropped unsent.
    auto ledger = std::make_shared<UnsentReplies>(25 * kMB, 25 * kMB);
    UnsentReplies::Claim earlier(ledger, "a");
    UnsentReplies::Claim whole(ledger, "b");
    UnsentReplies::Claim making(ledger, "c");
    ASSERT_EQ(earlier.growTo(10 * kMB), Room::Granted);
    ASSERT_EQ(whole.holdWhole(13 * kMB), Room::Granted);
    EXPECT_EQ(earlier.growTo(13 * kMB), Room::CeilingFull);
    EXPECT_FALSE(whole.gaveWay());
    EXPECT_EQ(ledger->held(), 23 * kMB);

    // One still being made gives its room to the earlier one as before.
    ASSERT_EQ(making.growTo(2 * kMB), Room::Granted);
    EXPECT_EQ(earlier.growTo(12 * kMB), Room::Granted);
    EXPECT_TRUE(making.gaveWay());
    EXPECT_FALSE(whole.gaveWay());
    EXPECT_EQ(ledger->held(), 25 * kMB);
}

TEST(UnsentRepliesLedger, AReplyMadeOffItsConnectionsThreadWaitsForTheRoomOfOnesMadeBeforeIt)
{
    auto ledger = std::make_shared<UnsentReplies>(25 * kMB, 25 * kMB);
    // Made on this thread (the connection's), grown elsewhere.
    UnsentReplies::Claim earlier(ledger, "a");
    UnsentReplies::Claim later(ledger, "b");
    ASSERT_EQ(earlier.growTo(20 * kMB), Room::Granted);
    std::atomic<int> room{-1};
    std::thread maker([&] { room = int(later.growTo(10 * kMB)); });
    testenv::processEventsFor(300);
    EXPECT_EQ(room, -1) << "it waits while the earlier reply is made";
    earlier.release(); // written: its bytes count as the connection's from here
    maker.join();
    EXPECT_EQ(room, int(Room::Granted));
    EXPECT_EQ(ledger->held(), 10 * kMB);

    // One whose request goes while it waits stops waiting, refused.
    UnsentReplies::Claim third(ledger, "c");
    ASSERT_EQ(third.growTo(1 * kMB), Room::Granted);
    UnsentReplies::Claim fourth(ledger, "d");
    EXPECT_EQ(ledger->held(), 11 * kMB);
    ASSERT_EQ(later.growTo(25 * kMB), Room::Granted); // the earliest takes the room: c gave way
    EXPECT_TRUE(third.gaveWay());
    std::thread leaving([&] { room = int(fourth.growTo(5 * kMB)); });
    testenv::processEventsFor(300);
    fourth.abandon();
    leaving.join();
    EXPECT_EQ(room, int(Room::CeilingFull));
    EXPECT_EQ(ledger->held(), 25 * kMB);
}

TEST_F(ServerWithSmallShare, AnAddressLeavingRepliesUnreadIsRefusedLargeOnesOthersAreServed)
{

    // Another address leaves a large reply unread: the share binds while another address holds any.
    RawClient holder(server.port(), QHostAddress::LocalHost, kThirdPeer);
    holder.holdBackReading();
    holder.send(get(large));
    ASSERT_TRUE(testenv::waitUntil([&] { return unsentFor(server, kThirdPeer.toString()) > 0; }));

    // The first large reply goes out, whatever its size: nothing of the address waited before it.
    RawClient reader(server.port());
    reader.holdBackReading();
    reader.send(get(large));
    ASSERT_TRUE(testenv::waitUntil([&] { return unsentFor(server, "127.0.0.1") > 4 * 1024 * 1024; }))
        << unsentFor(server, "127.0.0.1");

    // A second one from the same address would pass the share: withheld, the connection closed.
    RawClient greedy(server.port());
    greedy.send(get(large));
    const QList<QByteArray> refused = splitReplies(greedy.readUntilClosed(30000));
    ASSERT_EQ(refused.size(), 1);
    EXPECT_EQ(statusOf(refused[0]), 503);
    EXPECT_TRUE(greedy.closedByServer());

    // A small reply always goes; another address has a share of its own.
    RawClient small(server.port());
    small.send(get("/small"));
    EXPECT_EQ(statusOf(small.readAtLeast(12)), 200);
    RawClient other(server.port(), QHostAddress::LocalHost, kOtherPeer);
    other.send(get(large));
    const QByteArray otherReply = readReplyWhole(other, kLarge);
    EXPECT_EQ(statusOf(otherReply), 200);
    EXPECT_EQ(bodyOf(otherReply).size(), kLarge);

    // Read at last, the first reply arrives whole, and nothing stays counted.
    const QByteArray first = readReplyWhole(reader, kLarge);
    EXPECT_EQ(statusOf(first), 200);
    EXPECT_EQ(bodyOf(first).size(), kLarge);
    holder.abort();
    EXPECT_TRUE(allUnsentGivenBack(server));
    EXPECT_FALSE(reader.closedByServer());
}

TEST_F(ServerWithSmallShare, AnAddressAloneMayLeaveMoreThanItsShareUnread)
{

    RawClient first(server.port());
    ASSERT_TRUE(leftUnread(first, server, large));
    RawClient second(server.port());
    second.holdBackReading();
    second.send(get(large));
    ASSERT_TRUE(testenv::waitUntil([&] { return unsentFor(server, "127.0.0.1") > kLarge; }))
        << "nobody else waits: the second reply has room beyond the share";

    for (RawClient* client : {&first, &second}) {
        const QByteArray reply = readReplyWhole(*client, kLarge);
        EXPECT_EQ(statusOf(reply), 200);
        EXPECT_EQ(bodyOf(reply).size(), kLarge);
    }
    EXPECT_TRUE(allUnsentGivenBack(server));
}

TEST(ServerUnsentReplies, ClosedConnectionGivesItsUnsentBytesBack)
{
    Recorder recorder;
    ServerThread server(recorder);
    {
        RawClient reader(server.port());
        ASSERT_TRUE(leftUnread(reader, server, "/big?size=" + QByteArray::number(kLarge)));
        reader.abort();
    }
    EXPECT_TRUE(allUnsentGivenBack(server));
}

TEST(ServerUnsentReplies, AReplyTheKernelTookInPartCountsWholeUntilItHasGone)
{
    Recorder recorder;
    ServerThread server(recorder);
    RawClient reader(server.port());
    ASSERT_TRUE(leftUnread(reader, server, "/big?size=" + QByteArray::number(kLarge)));
    // What the kernel took of the body stays in memory with the rest until all of it has gone.
    EXPECT_GE(unsentFor(server, "127.0.0.1"), kLarge);

    const QByteArray reply = readReplyWhole(reader, kLarge);
    EXPECT_EQ(bodyOf(reply).size(), kLarge);
    EXPECT_TRUE(allUnsentGivenBack(server));
}

TEST(ServerUnsentReplies, AFileBodyIsReadOffTheServersThreadAndCountsOnlyByWhatWaits)
{
    Recorder recorder;
    ServerThread server(recorder);
    RawClient reader(server.port());
    // Unread, the file waits as at most one piece beside what the socket's buffer was given.
    ASSERT_TRUE(leftUnread(reader, server, "/file?size=" + QByteArray::number(kLarge)));
    EXPECT_LE(unsentFor(server, "127.0.0.1"), ReplyPump::kFeedBytes + ReplyPump::kFilePiece);

    const QByteArray reply = readReplyWhole(reader, kLarge);
    EXPECT_EQ(statusOf(reply), 200);
    EXPECT_EQ(bodyOf(reply).size(), kLarge);
    EXPECT_EQ(bodyOf(reply).count('x'), kLarge);
    EXPECT_GT(recorder.count("file read elsewhere"), 0);
    EXPECT_EQ(recorder.count("file read on the server's thread"), 0) << "a slow disk would hold every connection";
    EXPECT_TRUE(allUnsentGivenBack(server));
    EXPECT_FALSE(reader.closedByServer());
}
