// Replies that clients do not read: the server hands a reply to the socket as it drains, counts
// what waits as unsent for the peer's address, and withholds a large reply (503, connection
// closed) that would pass the address's share while the address holds any; small replies and
// other addresses are served as ever, and everything counted comes back once read or closed.
#include "server_fixture.h"

#include "test_env.h"

#include <gtest/gtest.h>

using namespace httptest;
using tarvex::http::HttpServer;

namespace {

const QHostAddress kOtherPeer(QStringLiteral("127.0.0.2"));
constexpr int kLarge = 24 * 1024 * 1024; // more than loopback's socket buffers take

qint64 unsentFor(ServerThread& server, const QString& key)
{
    return server.ask([key](HttpServer& s) { return s.unsentReplyBytesFor(key); });
}

QByteArray get(const QByteArray& pathAndQuery)
{
    return "GET " + pathAndQuery + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Reads one reply of `size` body bytes whole.
QByteArray readReply(RawClient& client, int size)
{
    QByteArray reply = client.readAtLeast(size, 60000);
    while (bodyOf(reply).size() < size && !client.closedByServer()) {
        const int before = reply.size();
        reply = client.readAtLeast(before + 1, 10000);
        if (reply.size() == before)
            break;
    }
    return reply;
}

} // namespace

TEST(ServerUnsentReplies, AnAddressLeavingRepliesUnreadIsRefusedLargeOnesOthersAreServed)
{
    http_server_settings limits;
    limits.max_unsent_reply_bytes_per_address = 4 * 1024 * 1024;
    Recorder recorder;
    ServerThread server(recorder, limits);
    const QByteArray large = "/big?size=" + QByteArray::number(kLarge);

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
    const QByteArray otherReply = readReply(other, kLarge);
    EXPECT_EQ(statusOf(otherReply), 200);
    EXPECT_EQ(bodyOf(otherReply).size(), kLarge);

    // Read at last, the first reply arrives whole, and nothing stays counted.
    const QByteArray first = readReply(reader, kLarge);
    EXPECT_EQ(statusOf(first), 200);
    EXPECT_EQ(bodyOf(first).size(), kLarge);
    EXPECT_TRUE(testenv::waitUntil([&] { return server.ask([](HttpServer& s) { return s.unsentReplyBytes(); }) == 0; }));
    EXPECT_FALSE(reader.closedByServer());
}

TEST(ServerUnsentReplies, ClosedConnectionGivesItsUnsentBytesBack)
{
    Recorder recorder;
    ServerThread server(recorder);
    {
        RawClient reader(server.port());
        reader.holdBackReading();
        reader.send(get("/big?size=" + QByteArray::number(kLarge)));
        ASSERT_TRUE(testenv::waitUntil([&] { return unsentFor(server, "127.0.0.1") > 0; }));
        reader.abort();
    }
    EXPECT_TRUE(testenv::waitUntil([&] { return server.ask([](HttpServer& s) { return s.unsentReplyBytes(); }) == 0; }));
}
