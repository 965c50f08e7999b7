// Request bodies that come slowly or too many at once: after a grace from its head a body must
// keep the minimum rate on what it has sent (on the injectable clock), a body takes its room as
// its bytes arrive, and the connections of one address hold at most their share of the
// server's budget: bytes beyond it are answered 503 for that address only, from the head when
// the declared length could never fit. Large bodies together never take the part of the budget
// kept for small ones. What a body held is let go once its request is answered.
#include "server_fixture.h"

#include "body_budget.h"

#include "clock.h"
#include "http_request.h"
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
const QHostAddress kOtherPeer(QStringLiteral("127.0.0.2"));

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

QByteArray letters(int size)
{
    QByteArray body(size, '\0');
    for (int i = 0; i < body.size(); ++i)
        body[i] = char('a' + i % 26);
    return body;
}

// Posts `body` to /echo and checks that the server saw it whole.
void expectEchoed(RawClient& client, const QByteArray& body)
{
    client.send(postHead("/echo", declared(body.size()) + "\r\nContent-Type: application/octet-stream") + body);
    QByteArray reply = client.readAtLeast(1);
    ASSERT_TRUE(testenv::waitUntil([&] {
        reply = client.readAtLeast(reply.size() + 1, 100);
        return QJsonDocument::fromJson(bodyOf(reply)).isObject();
    }));
    ASSERT_EQ(statusOf(reply), 200) << reply.left(300).toStdString();
    const QJsonObject echo = QJsonDocument::fromJson(bodyOf(reply)).object();
    EXPECT_EQ(echo.value("body_size").toInt(), body.size());
    EXPECT_EQ(echo.value("body_md5").toString(),
              QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex()));
}

} // namespace

TEST(ServerBodyRate, BodyMustKeepTheMinimumRateOnWhatItSent)
{
    // A grace of 1 s, then 1000 bytes a second: every byte in buys a millisecond.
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
        {"3999 bytes in, the last one while they still cover the time",
         postHead("/declared-in-time", declared(4000) + "\r\nConnection: close") + b3999, 3999, 4999, "d", true},
        {"3999 bytes in, the last one a millisecond later",
         postHead("/declared-late", declared(4000) + "\r\nConnection: close") + b3999, 3999, 5000, "d", false},
        {"chunked, keeping up the rate", postHead("/chunked-in-time", kChunked + "\r\nConnection: close") + chunk(c3000),
         3000, 4000, "0\r\n\r\n", true},
        {"chunked, falling behind it", postHead("/chunked-late", kChunked + "\r\nConnection: close") + chunk(c3000),
         3000, 4001, chunk("c") + "0\r\n\r\n", false},
        {"a large declared length buys no time: trickled, it is cut as a small body would be",
         postHead("/large-trickled", declared(1000000) + "\r\nConnection: close") + QByteArray(100, 'l'), 100, 1101,
         "l", false},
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
        tarvex::FixedMonotonicScope clock(kSomeMoment);
        RawClient client(server.port());
        client.send(row.first);
        ASSERT_TRUE(testenv::waitUntil([&] { return held(server) == row.heldBefore; })) << held(server);
        if (row.heldBefore == 0) { // the whole request is in: wait for its answer
            ASSERT_EQ(statusOf(client.readAtLeast(12)), 200);
        }
        tarvex::Clock::advanceMonotonicMs(row.advanceMs);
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
    EXPECT_EQ(recorder.count("end /large-trickled"), 0);
    EXPECT_EQ(recorder.count("reply /next"), 1);
    EXPECT_EQ(server.ask([](HttpServer& s) { return s.refusedRequests(); }), 3); // the three cut
}

TEST(BodyBudgetRoom, LargeBodiesNeverTakeTheRoomKeptForSmallOnes)
{
    // 1 MiB in all, 512 KiB for one address, 256 KiB kept for bodies of at most 64 KiB.
    using tarvex::http::BodyBudget;
    using Room = BodyBudget::Room;
    constexpr qint64 kKiB = 1024;
    auto budget = std::make_shared<BodyBudget>(1024 * kKiB, 512 * kKiB, 256 * kKiB);
    ASSERT_EQ(budget->largeRoom(), 768 * kKiB);

    BodyBudget::Share a(budget, "a");
    a.declare(400 * kKiB);
    EXPECT_EQ(a.growTo(10), Room::Granted);
    EXPECT_TRUE(a.large()) << "a declared length above 64 KiB counts as large from the first byte";
    EXPECT_EQ(a.growTo(400 * kKiB), Room::Granted);
    BodyBudget::Share b(budget, "b");
    b.declare(400 * kKiB);
    EXPECT_EQ(b.growTo(368 * kKiB), Room::Granted);
    EXPECT_EQ(b.growTo(368 * kKiB + 1), Room::LargeRoomFull);
    EXPECT_EQ(budget->heldByLarge(), 768 * kKiB);

    // Small bodies of other addresses find the room kept for them, to the last byte.
    std::vector<std::unique_ptr<BodyBudget::Share>> small;
    for (int i = 0; i < 4; ++i) {
        small.push_back(std::make_unique<BodyBudget::Share>(budget, QString("s%1").arg(i)));
        small.back()->declare(64 * kKiB);
        EXPECT_EQ(small.back()->growTo(64 * kKiB), Room::Granted) << i;
    }
    EXPECT_EQ(budget->held(), 1024 * kKiB);
    EXPECT_EQ(small[0]->growTo(64 * kKiB + 1), Room::BudgetFull);
    small.clear();

    // A body without a declared length is small until it passes 64 KiB, then large with all its
    // bytes; it cannot turn large while the large room is full.
    BodyBudget::Share chunked(budget, "c");
    EXPECT_EQ(chunked.growTo(60 * kKiB), Room::Granted);
    EXPECT_FALSE(chunked.large());
    EXPECT_EQ(chunked.growTo(70 * kKiB), Room::LargeRoomFull);
    EXPECT_EQ(chunked.bytes(), 60 * kKiB);
    a.release();
    EXPECT_EQ(chunked.growTo(70 * kKiB), Room::Granted);
    EXPECT_TRUE(chunked.large());
    EXPECT_EQ(budget->heldByLarge(), 368 * kKiB + 70 * kKiB);
    chunked.release();
    b.release();
    EXPECT_EQ(budget->held(), 0);
    EXPECT_EQ(budget->heldByLarge(), 0);
}

TEST(ServerBodyBudget, BodiesTakeRoomAsTheyArriveWithinTheirAddressShare)
{
    // Sixteen clients of one address announce the largest body and send ten bytes of it; the
    // budget holds four of the largest bodies, one address two.
    constexpr int kBody = 1024 * 1024;
    http_server_settings limits;
    limits.max_body_bytes = kBody;
    limits.max_buffered_body_bytes = 4 * kBody;
    limits.max_buffered_body_bytes_per_address = 2 * kBody;
    limits.body_timeout_msec = 30000;
    limits.body_min_bytes_per_sec = 16 * 1024;
    tarvex::FixedMonotonicScope clock(kSomeMoment);
    Recorder recorder;
    ServerThread server(recorder, limits);

    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 16; ++i) {
        const QByteArray path = "/slow" + QByteArray::number(i);
        slow.push_back(std::make_unique<RawClient>(server.port()));
        slow.back()->send(postHead(path, declared(kBody)) + QByteArray(10, 'z'));
        ASSERT_TRUE(recorder.waitFor("handler " + path));
    }
    // Announced lengths hold nothing: only the bytes sent.
    ASSERT_TRUE(testenv::waitUntil([&] { return held(server) == 16 * 10; })) << held(server);

    // Two of them send all but their last byte: the second passes the address's share and is
    // answered 503; the first keeps its room.
    slow[0]->send(QByteArray(kBody - 11, 'z'));
    ASSERT_TRUE(testenv::waitUntil([&] { return held(server) == kBody - 1 + 15 * 10; })) << held(server);
    slow[1]->send(QByteArray(kBody - 11, 'z'));
    const QByteArray refused = slow[1]->readUntilClosed();
    EXPECT_EQ(statusOf(refused), 503) << refused.toStdString();
    EXPECT_EQ(bodyOf(refused), "Service Unavailable");
    EXPECT_TRUE(testenv::waitUntil([&] { return held(server) == kBody - 1 + 14 * 10; })) << held(server);

    // Another address has its own share: its body is taken and answered.
    RawClient other(server.port(), QHostAddress::LocalHost, kOtherPeer);
    expectEchoed(other, letters(kBody));
    EXPECT_FALSE(other.closedByServer());

    // Past the grace the stalled bodies fall behind the rate: a trickled byte does not save them.
    tarvex::Clock::advanceMonotonicMs(30000 + kBody * 1000 / (16 * 1024) + 1);
    for (int i = 0; i < 16; ++i) {
        if (i == 1)
            continue;
        slow[i]->send("z");
        EXPECT_TRUE(slow[i]->readUntilClosed().isEmpty());
        EXPECT_TRUE(slow[i]->closedByServer());
    }
    EXPECT_TRUE(testenv::waitUntil([&] { return held(server) == 0; }));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(recorder.count("end /slow" + QString::number(i)), 0);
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
        {"declared, a byte above it: it could never fit, 503 before any 100 Continue",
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

TEST(ServerHeadAdmission, RefusedHeadHoldsNothingAndReachesNoHandler)
{
    // The owner refuses "/private" without an "x-pass" header.
    const tarvex::http::HeadAdmission admission =
        [](const tarvex::http::HttpRequest& request) -> std::optional<tarvex::http::HeadRefusal> {
        if (request.url().path() == QLatin1String("/private") && request.header("x-pass").isEmpty())
            return tarvex::http::HeadRefusal{401, "no pass"};
        return std::nullopt;
    };
    struct Row {
        const char* name;
        QByteArray request;
        int status;
        const char* handler; // the handler event, or nothing
    };
    const Row rows[] = {
        {"refused, its announced body never read", postHead("/private", declared(1000000)) + QByteArray(10, 'p'), 401,
         nullptr},
        {"refused before any 100 Continue", postHead("/private", declared(1000) + "\r\nExpect: 100-continue"), 401,
         nullptr},
        {"admitted with its pass", postHead("/private", declared(3) + "\r\nX-Pass: 1\r\nConnection: close") + "abc", 200,
         "end /private"},
        {"another path", "GET /open HTTP/1.1\r\nConnection: close\r\n\r\n", 200, "end /open"},
    };
    Recorder recorder;
    ServerThread server(recorder, http_server_settings(), QHostAddress::LocalHost, admission);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient client(server.port());
        client.send(row.request);
        const QList<QByteArray> replies = splitReplies(client.readUntilClosed());
        ASSERT_EQ(replies.size(), 1);
        EXPECT_EQ(statusOf(replies.first()), row.status) << replies.first().toStdString();
        EXPECT_TRUE(client.closedByServer());
        if (row.handler) {
            EXPECT_TRUE(recorder.waitFor(row.handler));
        }
        EXPECT_EQ(held(server), 0);
    }
    EXPECT_EQ(recorder.count("handler /private"), 1); // only the one with its pass
    EXPECT_EQ(server.ask([](HttpServer& s) { return s.refusedRequests(); }), 2);
}
