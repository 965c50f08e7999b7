// Clients that hold connections open: the deadline for a request head, counted from its first
// byte whatever trickles in after it, and the caps on open connections overall and per peer
// address, over which a connection is closed at once (the overall cap counts connections from
// their first whole request head on).
#include "server_fixture.h"

#include "test_env.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace httptest;
using tarvex::http::HttpServer;

namespace {

// Sends `bytes` one at a time, `pauseMs` apart, until they are out or the server closes.
void trickle(RawClient& client, const QByteArray& bytes, int pauseMs)
{
    for (char byte : bytes) {
        if (client.closedByServer())
            return;
        client.send(QByteArray(1, byte));
        client.socket().waitForReadyRead(pauseMs); // returns early when the server closes
    }
}

} // namespace

TEST(ServerHeadDeadline, HeadMustBeCompleteWithinTheDeadlineFromItsFirstByte)
{
    struct Row {
        const char* name;
        QByteArray whole;     // sent at once first
        QByteArray trickled;  // then a byte at a time
        QByteArray afterPause; // after a pause longer than the deadline, at once
        bool answered;        // else closed by the server without a handler
    };
    const QByteArray endless(400, 'x'); // 400 bytes 50 ms apart: far past the deadline
    const Row rows[] = {
        {"head trickled", "", "GET /trickled HTTP/1.1\r\nX-Slow: " + endless, "", false},
        {"head begun at once, then trickled", "GET /begun HTTP/1.1\r\n", "X-Slow: " + endless, "", false},
        {"blank lines trickled before any request line", "", QByteArray(400, '\n'), "", false},
        {"body trickled after a whole head", "POST /echo HTTP/1.1\r\nContent-Length: 12\r\nConnection: close\r\n\r\n",
         "twelve bytes", "", true},
        {"second head after an idle pause on a kept-alive connection", "GET /first HTTP/1.1\r\n\r\n", "",
         "GET /second HTTP/1.1\r\nConnection: close\r\n\r\n", true},
    };
    http_server_settings limits;
    limits.head_timeout_msec = 300;
    limits.keep_alive_timeout_msec = 60000;
    Recorder recorder;
    ServerThread server(recorder, limits);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient client(server.port());
        if (!row.whole.isEmpty())
            client.send(row.whole);
        trickle(client, row.trickled, 50);
        if (!row.afterPause.isEmpty()) {
            ASSERT_EQ(statusOf(client.readAtLeast(1)), 200);
            testenv::processEventsFor(2 * limits.head_timeout_msec);
            client.send(row.afterPause);
        }
        const QByteArray replies = client.readUntilClosed(20000);
        EXPECT_TRUE(client.closedByServer());
        if (row.answered) {
            EXPECT_EQ(statusOf(splitReplies(replies).last()), 200) << replies.toStdString();
        } else {
            EXPECT_TRUE(replies.isEmpty()) << replies.toStdString();
        }
    }
    EXPECT_EQ(recorder.count("handler /trickled"), 0);
    EXPECT_EQ(recorder.count("handler /begun"), 0);
    EXPECT_EQ(recorder.count("handler /echo"), 1);
    EXPECT_EQ(recorder.count("handler /second"), 1);
}

TEST(ServerCaps, ConnectionOverACapIsClosedAtOnceAndTheOthersAreServed)
{
    struct Row {
        const char* name;
        int maxOpen;
        int maxPerAddress;
        int held; // connections the cap lets in from 127.0.0.1
    };
    const Row rows[] = {
        {"per address", 1000, 3, 3},
        {"overall", 4, 1000, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        http_server_settings limits;
        limits.max_connections = row.maxOpen;
        limits.max_connections_per_address = row.maxPerAddress;
        Recorder recorder;
        ServerThread server(recorder, limits);
        EXPECT_EQ(server.ask([](HttpServer& s) { return s.maxConnections(); }), row.maxOpen);
        auto open = [&] { return server.ask([](HttpServer& s) { return s.openConnections(); }); };

        // Kept alive after a request each: finished connections, which the overall cap counts.
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < row.held; ++i) {
            held.push_back(std::make_unique<RawClient>(server.port()));
            held.back()->send("GET /held HTTP/1.1\r\n\r\n");
            EXPECT_EQ(bodyOf(held.back()->readAtLeast(1)), "/held");
        }
        ASSERT_TRUE(testenv::waitUntil([&] { return open() == row.held; }));

        // Over the cap: closed unanswered (over its address's cap before it could send anything,
        // over the overall cap once its request head came whole), and not counted.
        for (int i = 0; i < 3; ++i) {
            RawClient over(server.port());
            over.send("GET /over HTTP/1.1\r\n\r\n");
            EXPECT_TRUE(over.readUntilClosed(5000).isEmpty());
            EXPECT_TRUE(over.closedByServer());
        }
        EXPECT_EQ(open(), row.held);
        EXPECT_EQ(recorder.count("handler /over"), 0);

        // Those within are served as ever.
        const int before = held.front()->readAtLeast(0).size();
        held.front()->send("GET /within HTTP/1.1\r\n\r\n");
        EXPECT_EQ(bodyOf(splitReplies(held.front()->readAtLeast(before + 1)).last()), "/within");
        // Connections that never send a whole head are not held against the overall cap.
        std::vector<std::unique_ptr<RawClient>> silent;
        for (int i = 0; i < 3 && row.maxPerAddress > row.held; ++i)
            silent.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(testenv::waitUntil([&] { return open() == row.held + int(silent.size()); }));
        silent.clear();
        ASSERT_TRUE(testenv::waitUntil([&] { return open() == row.held; }));

        // One leaves, one more gets in.
        held.back()->abort();
        ASSERT_TRUE(testenv::waitUntil([&] { return open() == row.held - 1; }));
        RawClient next(server.port());
        next.send("GET /next HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(bodyOf(next.readUntilClosed()), "/next");
    }
}

TEST(ServerCaps, DualStackListenerCountsIPv4AndIPv6LoopbackPeersApart)
{
    // 127.0.0.1 arrives IPv4-mapped (::ffff:127.0.0.1), whose first 64 bits are those of ::1:
    // it is counted by its IPv4 address, never under ::1's /64.
    http_server_settings limits;
    limits.max_connections_per_address = 2;
    Recorder recorder;
    ServerThread server(recorder, limits, QHostAddress::Any);
    auto open = [&] { return server.ask([](HttpServer& s) { return s.openConnections(); }); };
    std::vector<std::unique_ptr<RawClient>> held;
    for (const QHostAddress& from : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        SCOPED_TRACE(from.toString().toStdString());
        for (int i = 0; i < 2; ++i)
            held.push_back(std::make_unique<RawClient>(server.port(), from));
        ASSERT_TRUE(testenv::waitUntil([&] { return open() == int(held.size()); }));
        RawClient over(server.port(), from);
        EXPECT_TRUE(over.readUntilClosed(5000).isEmpty());
        EXPECT_TRUE(over.closedByServer());
    }
    EXPECT_EQ(open(), 4);
    held.back()->send("GET /v6 HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bodyOf(held.back()->readUntilClosed()), "/v6");
}
