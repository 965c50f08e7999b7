// Requests the server refuses: malformed (400), head too large (431), body too large (413).
// Each is answered once and the connection is closed; no handler runs for a request whose
// head is refused.
#include "server_fixture.h"

#include <gtest/gtest.h>

using namespace httptest;

TEST(ServerRefusals, MalformedRequestsGet400AndTheConnectionCloses)
{
    struct Row {
        const char* name;
        QByteArray bytes;
        int answeredBefore; // good requests answered before the refusal
    };
    const Row rows[] = {
        {"garbage", "HELLO THERE\r\n\r\n", 0},
        {"header_without_colon", "GET /x HTTP/1.1\r\nHost x\r\n\r\n", 0},
        {"content_length_not_a_number", "POST /x HTTP/1.1\r\nContent-Length: ten\r\n\r\n", 0},
        {"length_and_chunked_together",
         "POST /x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0},
        {"bad_chunk", "POST /chunk HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nnope\r\n", 0},
        {"bad_second_request_after_a_good_one", "GET /good HTTP/1.1\r\n\r\nGET / HTTP/9\r\n\r\n", 1},
    };
    Recorder recorder;
    ServerThread server(recorder);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient client(server.port());
        client.send(row.bytes);
        const QList<QByteArray> replies = splitReplies(client.readUntilClosed());
        EXPECT_TRUE(client.closedByServer());
        ASSERT_EQ(replies.size(), row.answeredBefore + 1);
        EXPECT_EQ(statusOf(replies.last()), 400);
        EXPECT_TRUE(replies.last().contains("\r\nConnection: close\r\n"));
        EXPECT_EQ(bodyOf(replies.last()), "Bad Request");
    }
    // Heads refused as a whole reach no handler; a body refused after its head cannot.
    EXPECT_EQ(recorder.count("handler /x"), 0);
    EXPECT_EQ(recorder.count("handler /good"), 1);
    EXPECT_EQ(recorder.count("end /chunk"), 0);
}

TEST(ServerRefusals, MalformedChunkMidBodyDropsTheHandlersReply)
{
    Recorder recorder;
    ServerThread server(recorder);
    RawClient client(server.port());
    client.send("POST /hold HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    ASSERT_TRUE(recorder.waitFor("handler /hold"));
    client.send("xyz\r\n");
    const QList<QByteArray> replies = splitReplies(client.readUntilClosed());
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(statusOf(replies[0]), 400);
    EXPECT_TRUE(recorder.waitForGone("/hold"));
    EXPECT_EQ(recorder.count("end /hold"), 0);
}

TEST(ServerRefusals, BodiesAboveTheLimitGet413)
{
    Recorder recorder;
    http_server_settings limits;
    limits.max_body_bytes = 100000;
    ServerThread server(recorder, limits);
    // A declared length above the limit: answered from the head, no handler; the body the
    // client goes on sending is read and dropped so the answer reaches it.
    const char* script = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
size = int(sys.argv[2])
chunked = sys.argv[3] == 'chunked'
if chunked:
    c.request('POST', '/upload', body=iter([b'z' * 30000] * (size // 30000 + 1)), encode_chunked=True)
else:
    c.request('POST', '/upload', body=b'z' * size)
r = c.getresponse()
print(r.status, r.getheader('Connection'), r.read().decode())
)";
    EXPECT_EQ(runPython(script, server.port(), {"100001", "length"}).out, "413 close Payload Too Large\n");
    EXPECT_EQ(recorder.count("handler /upload"), 0);
    EXPECT_EQ(runPython(script, server.port(), {"5000000", "length"}).out, "413 close Payload Too Large\n");

    // A chunked body is counted as it comes: the handler has run, its request never ends, and
    // the request and response are gone with the connection.
    EXPECT_EQ(runPython(script, server.port(), {"200000", "chunked"}).out, "413 close Payload Too Large\n");
    EXPECT_EQ(recorder.count("handler /upload"), 1);
    EXPECT_TRUE(recorder.waitForGone("/upload"));
    EXPECT_EQ(recorder.count("end /upload"), 0);

    // Exactly the limit is fine.
    EXPECT_EQ(runPython(script, server.port(), {"100000", "length"}).out.left(4), "200 ");
}

TEST(ServerRefusals, HeadGrowingPastTheLimitInSmallPiecesGets431)
{
    Recorder recorder;
    http_server_settings limits;
    limits.max_header_bytes = 4096;
    ServerThread server(recorder, limits);
    RawClient client(server.port());
    client.send("GET /many HTTP/1.1\r\n");
    for (int i = 0; i < 400 && !client.closedByServer(); ++i)
        client.send("X-Header-" + QByteArray::number(i) + ": value\r\n");
    const QList<QByteArray> replies = splitReplies(client.readUntilClosed());
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(statusOf(replies[0]), 431);
    EXPECT_EQ(recorder.count("handler /many"), 0);
}
