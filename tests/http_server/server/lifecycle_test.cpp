// What the server does with connections and with the request and response objects: clients
// that go away mid-request and mid-response, the idle time-out, early replies, a failing
// handler, clients that do not read their replies, and the URL the handler sees.
#include "server_fixture.h"

#include "http_response.h"
#include "test_env.h"

#include <QUrl>
#include <gtest/gtest.h>

using namespace httptest;

TEST(ServerLifecycle, ClientGoneMidRequestFreesEverythingAndNothingIsWritten)
{
    Recorder recorder;
    ServerThread server(recorder);
    {
        // Head complete, body half sent.
        RawClient client(server.port());
        client.send("POST /hold HTTP/1.1\r\nContent-Length: 1000\r\n\r\n0123456789");
        ASSERT_TRUE(recorder.waitFor("handler /hold"));
        client.abort();
    }
    EXPECT_TRUE(recorder.waitForGone("/hold"));
    EXPECT_EQ(recorder.count("end /hold"), 0);
    {
        // Head half sent: no handler at all.
        RawClient client(server.port());
        client.send("GET /never HTTP/1.1\r\nHost: x\r\nX-Half: ");
        client.abort();
    }
    // The server goes on serving.
    const ProcessResult after = runCurl({server.url("/after")});
    EXPECT_EQ(after.out, "/after");
    EXPECT_EQ(recorder.count("handler /never"), 0);
}

TEST(ServerLifecycle, ClientGoneWhileItsReplyIsPending)
{
    Recorder recorder;
    ServerThread server(recorder);
    RawClient client(server.port());
    client.send("GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(recorder.waitFor("end /hold"));
    client.abort();
    ASSERT_TRUE(recorder.waitForGone("/hold"));
    // The late answer finds no response to write to.
    bool stillThere = true;
    server.runThere([&] { stillThere = !recorder.held.isNull(); });
    EXPECT_FALSE(stillThere);
}

TEST(ServerLifecycle, ClientGoneWhileALargeReplyIsGoingOut)
{
    Recorder recorder;
    ServerThread server(recorder);
    {
        RawClient client(server.port());
        client.holdBackReading();
        client.send("GET /big?size=8388608 HTTP/1.1\r\n\r\n");
        const QByteArray start = client.readAtLeast(1000);
        EXPECT_EQ(statusOf(start), 200);
        client.abort();
    }
    EXPECT_TRUE(recorder.waitForGone("/big"));
    EXPECT_EQ(runCurl({server.url("/after")}).out, "/after");
}

TEST(ServerLifecycle, IdleKeptAliveConnectionIsClosedButAWorkingHandlerIsWaitedFor)
{
    Recorder recorder;
    http_server_settings limits;
    limits.keep_alive_timeout_msec = 200;
    ServerThread server(recorder, limits);
    {
        // Never sends anything.
        RawClient silent(server.port());
        EXPECT_TRUE(silent.readUntilClosed().isEmpty());
        EXPECT_TRUE(silent.closedByServer());
    }
    {
        // One request, then nothing: closed after the reply, without a second reply.
        RawClient client(server.port());
        client.send("GET /once HTTP/1.1\r\n\r\n");
        const QList<QByteArray> replies = splitReplies(client.readUntilClosed());
        EXPECT_TRUE(client.closedByServer());
        ASSERT_EQ(replies.size(), 1);
        EXPECT_EQ(bodyOf(replies[0]), "/once");
    }
    {
        // A handler that takes three idle periods still gets its reply out.
        RawClient client(server.port());
        client.send("GET /slow?ms=600 HTTP/1.1\r\n\r\n");
        const QList<QByteArray> replies = splitReplies(client.readUntilClosed());
        ASSERT_EQ(replies.size(), 1);
        EXPECT_EQ(bodyOf(replies[0]), "slow");
    }
}

TEST(ServerLifecycle, EarlyReplyThenTheRestOfTheBodyThenTheNextRequest)
{
    Recorder recorder;
    ServerThread server(recorder);
    RawClient client(server.port());
    client.send("POST /early HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234");
    const QByteArray early = client.readAtLeast(10);
    EXPECT_EQ(statusOf(early), 200);
    client.send("56789GET /next HTTP/1.1\r\nConnection: close\r\n\r\n");
    const QList<QByteArray> replies = splitReplies(client.readUntilClosed());
    ASSERT_EQ(replies.size(), 2);
    EXPECT_EQ(bodyOf(replies[0]), "early");
    EXPECT_EQ(bodyOf(replies[1]), "/next");
    EXPECT_EQ(recorder.count("end /early"), 1);
}

TEST(ServerLifecycle, FailingHandlerIsAnswered500AndTheConnectionGoesOn)
{
    Recorder recorder;
    ServerThread server(recorder);
    RawClient client(server.port());
    client.send("GET /throw HTTP/1.1\r\n\r\nGET /fine HTTP/1.1\r\nConnection: close\r\n\r\n");
    const QList<QByteArray> replies = splitReplies(client.readUntilClosed());
    ASSERT_EQ(replies.size(), 2);
    EXPECT_EQ(statusOf(replies[0]), 500);
    EXPECT_EQ(bodyOf(replies[1]), "/fine");
}

TEST(ServerLifecycle, ClientThatDoesNotReadHoldsBackFurtherRequests)
{
    Recorder recorder;
    ServerThread server(recorder);
    RawClient client(server.port());
    client.holdBackReading();
    const int requests = 300;
    const int replySize = 64 * 1024; // 19 MB in all, far more than the socket buffers hold
    QByteArray pipeline;
    for (int i = 0; i < requests; ++i)
        pipeline += "GET /big?size=" + QByteArray::number(replySize) + " HTTP/1.1\r\n\r\n";
    client.socket().write(pipeline);
    // Wait until the server has stopped taking requests while nothing is read (no new one
    // for a quarter of a second).
    int whileNotReading = -1;
    for (int unchanged = 0; unchanged < 5 && whileNotReading < requests;) {
        testenv::processEventsFor(50);
        const int now = recorder.count("handler /big");
        unchanged = now == whileNotReading ? unchanged + 1 : 0;
        whileNotReading = now;
    }
    EXPECT_LT(whileNotReading, requests);
    // Reading everything lets the rest through, in full.
    const QByteArray all = client.readAtLeast(requests * (replySize + 40), 60000);
    EXPECT_EQ(splitReplies(all).size(), requests);
    EXPECT_EQ(recorder.count("handler /big"), requests);
}

TEST(ServerLifecycle, HandlerSeesTheTargetAsSent)
{
    struct Row {
        const char* name;
        QByteArray target;
        QString path; // decoded
    };
    const Row rows[] = {
        {"plain", "/api/stats", "/api/stats"},
        {"percent_escapes_in_path", "/api/%73tat%C3%A9", "/api/stat\u00e9"},
        {"query_is_not_path", "/api/q?x=1&y=%20", "/api/q"},
        {"repeated_slashes_stay", "//a//b", "//a//b"},
        {"dot_segments_stay", "/a/../b", "/a/../b"},
        {"asterisk", "*", "*"},
        {"absolute_url", "http://example.org/p?q=1", "/p"},
        {"absolute_url_without_path", "http://example.org", ""},
    };
    Recorder recorder;
    ServerThread server(recorder);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient client(server.port());
        client.send("OPTIONS " + row.target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        client.readUntilClosed();
        EXPECT_TRUE(recorder.waitFor("handler " + row.path));
    }
    // The query as the handler reads it, through the echo route.
    RawClient client(server.port());
    client.send("GET /echo?x=1&y=%20&z=%26 HTTP/1.1\r\nConnection: close\r\n\r\n");
    const QByteArray body = bodyOf(client.readUntilClosed());
    EXPECT_TRUE(body.contains("\"query\":\"x=1&y= &z=%26\"")) << body.constData();
}
