// Request bodies that come slowly or too many at once: a body must be complete within its
// allowance (a base time plus a second per minimum-rate bytes of it, on the injectable clock),
// and the bodies held at once by all connections stay within the server's budget: a body that
// would pass it is answered 503, from its declared length at its head or, chunked, as it comes.
// What a body held is let go once its request is answered.
#include "server_fixture.h"

#include "clock.h"
#include "test_env.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace httptest;
using tarvex::http::HttpServer;

namespace {

constexpr qint64 kSomeMoment = 1700000000000; // the clock is frozen here and moved by hand

QByteArray postHead(const QByteArray& path, const QByteArray& framing)
{
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + framing + "\r\n\r\n";
}

QByteArray declared(qint64 length)
{
    return "Content-Length: " + QByteArray::number(length);
}

QByteArray chunk(const QByteArray& data)
{
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

const QByteArray kChunked = "Transfer-Encoding: chunked";

qint64 held(ServerThread& server)
{
    return server.ask([](HttpServer& s) { return s.bufferedBodyBytes(); });
}

} // namespace

TEST(ServerBodyDeadline, BodyMustBeCompleteWithinItsAllowance)
{
    // The allowance: 1 s plus a second per 1000 bytes, counted from the end of the head.
    struct Row {
        const char* name;
        QByteArray first;      // sent at once; the body's room then holds `heldBefore`
        qint64 heldBefore;
        qint64 advanceMs;      // the clock moves on
        QByteArray then;       // sent next
        bool answered;         // else closed by the server without a reply
    };
    const QByteArray b3999(3999, 'd');
    const QByteArray c3000(3000, 'c');
    const Row rows[] = {
        {"declared 4000 bytes, the last one a second before the deadline",
         postHead("/declared-in-time", declared(4000) + "\r\nConnection: close") + b3999, 4000, 4000, "d", true},
        {"declared 4000 bytes, the last one a millisecond after it",
         postHead("/declared-late", declared(4000) + "\r\nConnection: close") + b3999, 4000, 5001, "d", false},
        {"chunked, keeping up the rate", postHead("/chunked-in-time", kChunked + "\r\nConnection: close") + chunk(c3000),
         3000, 3000, "0\r\n\r\n", true},
        {"chunked, falling behind it", postHead("/chunked-late", kChunked + "\r\nConnection: close") + chunk(c3000),
         3000, 4001, chunk("c") + "0\r\n\r\n", false},
        {"a complete body sets no deadline on the connection kept alive after it",
         postHead("/complete", declared(3)) + "abc", 0, 3600000, "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n",
         true},
    };
    http_server_settings limits;
    limits.body_timeout_msec = 1000;
    limits.body_min_bytes_per_sec = 1000;
    Recorder recorder;
    ServerThread server(recorder, limits);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarvex::FixedClockScope clock(kSomeMoment);
        RawClient client(server.port());
        client.send(row.first);
        ASSERT_TRUE(testenv::waitUntil([&] { return held(server) == row.heldBefore; }));
        if (row.heldBefore == 0) { // the whole request is in: wait for its answer
            ASSERT_EQ(statusOf(client.readAtLeast(12)), 200);
        }
        tarvex::Clock::advanceMs(row.advanceMs);
        client.send(row.then);
        const QByteArray replies = client.readUntilClosed(20000);
        EXPECT_TRUE(client.closedByServer());
        if (row.answered) {
            EXPECT_EQ(statusOf(splitReplies(replies).last()), 200) << replies.toStdString();
        } else {
            EXPECT_TRUE(replies.isEmpty()) << replies.toStdString();
        }
        EXPECT_TRUE(testenv::waitUntil([&] { return held(server) == 0; }));
    }
    EXPECT_EQ(recorder.count("end /declared-in-time"), 1);
    EXPECT_EQ(recorder.count("end /declared-late"), 0);
    EXPECT_EQ(recorder.count("end /chunked-in-time"), 1);
    EXPECT_EQ(recorder.count("end /chunked-late"), 0);
    EXPECT_EQ(recorder.count("reply /next"), 1);
}

TEST(ServerBodyBudget, SixteenSlowBodiesHoldNoMoreThanTheBudgetAndGoAtTheirDeadline)
{
    // Sixteen clients each announce the largest body, send part of it, then stall; the budget
    // has room for four of them.
    constexpr int kBody = 1024 * 1024;
    http_server_settings limits;
    limits.max_body_bytes = kBody;
    limits.max_buffered_body_bytes = 4 * kBody;
    limits.body_timeout_msec = 30000;
    limits.body_min_bytes_per_sec = 16 * 1024;
    const qint64 allowanceMs = 30000 + qint64(kBody) * 1000 / (16 * 1024);
    tarvex::FixedClockScope clock(kSomeMoment);
    Recorder recorder;
    ServerThread server(recorder, limits);

    std::vector<std::unique_ptr<RawClient>> admitted;
    int refused = 0;
    for (int i = 0; i < 16; ++i) {
        const QByteArray path = "/slow" + QByteArray::number(i);
        auto client = std::make_unique<RawClient>(server.port());
        client->send(postHead(path, declared(kBody) + "\r\nExpect: 100-continue"));
        const QByteArray first = client->readAtLeast(12);
        if (statusOf(first) == 100) {
            client->send(QByteArray(kBody - 1, 'z')); // all but the last byte
            admitted.push_back(std::move(client));
            continue;
        }
        // No room: 503 before the client sent a byte of its body, and no handler.
        EXPECT_EQ(statusOf(first), 503) << first.toStdString();
        EXPECT_EQ(bodyOf(client->readUntilClosed()), "Service Unavailable");
        EXPECT_TRUE(client->closedByServer());
        EXPECT_EQ(recorder.count("handler " + path), 0);
        ++refused;
    }
    EXPECT_EQ(admitted.size(), 4u);
    EXPECT_EQ(refused, 12);
    EXPECT_EQ(held(server), 4 * kBody);

    // A trickled byte keeps a connection from being idle, not from its deadline.
    tarvex::Clock::advanceMs(allowanceMs);
    for (auto& client : admitted) {
        client->send("z");
        EXPECT_EQ(client->readUntilClosed(), "HTTP/1.1 100 Continue\r\n\r\n"); // and nothing after it
        EXPECT_TRUE(client->closedByServer());
    }
    EXPECT_TRUE(testenv::waitUntil([&] { return held(server) == 0; }));
    EXPECT_TRUE(testenv::waitUntil([&] { return server.ask([](HttpServer& s) { return s.openConnections(); }) == 0; }));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(recorder.count("end /slow" + QString::number(i)), 0);

    // A body within the budget and the rate is answered as before, and its room comes back
    // as soon as it is answered, while its connection stays open.
    QByteArray body(100000, '\0');
    for (int i = 0; i < body.size(); ++i)
        body[i] = char('a' + i % 26);
    RawClient honest(server.port());
    honest.send(postHead("/echo", declared(body.size()) + "\r\nContent-Type: application/octet-stream") + body);
    QByteArray reply = honest.readAtLeast(1);
    ASSERT_TRUE(testenv::waitUntil([&] {
        reply = honest.readAtLeast(reply.size() + 1, 100);
        return QJsonDocument::fromJson(bodyOf(reply)).isObject();
    }));
    ASSERT_EQ(statusOf(reply), 200) << reply.toStdString();
    const QJsonObject echo = QJsonDocument::fromJson(bodyOf(reply)).object();
    EXPECT_EQ(echo.value("body_size").toInt(), body.size());
    EXPECT_EQ(echo.value("body_md5").toString(),
              QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex()));
    EXPECT_TRUE(testenv::waitUntil([&] { return held(server) == 0; }));
    EXPECT_FALSE(honest.closedByServer());
}

TEST(ServerBodyBudget, BodyWithoutRoomIsAnswered503)
{
    struct Row {
        const char* name;
        QByteArray request;
        int status;
        bool handlerRan;
    };
    const Row rows[] = {
        {"declared, exactly the budget", postHead("/fits", declared(10000)) + QByteArray(10000, 'f'), 200, true},
        {"declared, a byte above it, before any 100 Continue",
         postHead("/above", declared(10001) + "\r\nExpect: 100-continue"), 503, false},
        {"chunked, counted as it comes", postHead("/growing", kChunked) + chunk(QByteArray(6000, 'g')) +
         chunk(QByteArray(4001, 'g')) + "0\r\n\r\n", 503, true},
        {"chunked, within it", postHead("/chunks", kChunked) + chunk(QByteArray(6000, 'g')) +
         chunk(QByteArray(4000, 'g')) + "0\r\n\r\n", 200, true},
    };
    http_server_settings limits;
    limits.max_buffered_body_bytes = 10000;
    Recorder recorder;
    ServerThread server(recorder, limits);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient client(server.port());
        client.send(row.request + "GET /after HTTP/1.1\r\nConnection: close\r\n\r\n");
        const QList<QByteArray> replies = splitReplies(client.readUntilClosed());
        ASSERT_FALSE(replies.isEmpty());
        EXPECT_EQ(statusOf(replies.first()), row.status) << replies.first().toStdString();
        // A refused body closes the connection: the request behind it is not read.
        EXPECT_EQ(replies.size(), row.status == 200 ? 2 : 1);
        EXPECT_TRUE(testenv::waitUntil([&] { return held(server) == 0; }));
    }
    EXPECT_EQ(recorder.count("handler /fits"), 1);
    EXPECT_EQ(recorder.count("handler /above"), 0);
    EXPECT_EQ(recorder.count("handler /growing"), 1);
    EXPECT_EQ(recorder.count("end /growing"), 0);
    EXPECT_EQ(recorder.count("end /chunks"), 1);
}
