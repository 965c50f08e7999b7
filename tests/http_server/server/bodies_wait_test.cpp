// Who gives way in a full room of request bodies is judged by progress, not size: light
// addresses that hold the large room with bodies they trickle give way to an honest large body
// that comes faster, while a newcomer that finds no room and no one to give way waits, unread,
// for the room to free, and is answered 503 when its wait ends with none.
// Ages and paces run on the injected monotonic clock.
#include "server_fixture.h"

#include "clock.h"
#include "http_response.h"
#include "test_env.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace httptest;
using tarvex::Clock;
using tarvex::http::HttpServer;

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * kKiB;
constexpr qint64 kSomeMoment = 1700000000000;

// 8 MiB in all, 1 MiB kept for small bodies (the large room: 7 MiB), 4 MiB an address; a body
// must bring 1000 bytes a second after a grace of 30 s.
http_server_settings limits()
{
    http_server_settings l;
    l.max_body_bytes = 4 * kMiB;
    l.max_buffered_body_bytes = 8 * kMiB;
    l.max_buffered_body_bytes_per_address = 4 * kMiB;
    l.small_body_room = 1 * kMiB;
    l.body_min_bytes_per_sec = 1000;
    l.body_timeout_msec = 30000;
    return l;
}

QHostAddress peer(int n)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(n));
}

QByteArray post(const QByteArray& path, qint64 declared)
{
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(declared) + "\r\n\r\n";
}

qint64 held(ServerThread& server)
{
    return server.ask([](HttpServer& s) { return s.bufferedBodyBytes(); });
}

QByteArray letters(qint64 size)
{
    QByteArray body(int(size), '\0');
    for (int i = 0; i < body.size(); ++i)
        body[i] = char('a' + i % 26);
    return body;
}

// The echo of a whole body says its size and MD5.
bool echoedWhole(const QByteArray& reply, const QByteArray& body)
{
    const QJsonObject echo = QJsonDocument::fromJson(bodyOf(reply)).object();
    return statusOf(reply) == 200 && echo.value("body_size").toInt() == body.size()
        && echo.value("body_md5").toString() == QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
}

} // namespace

TEST(ServerBodiesByProgress, LightAddressesTricklingNeverKeepAnHonestLargeBodyOut)
{
    tarvex::FixedMonotonicScope clock(kSomeMoment);
    Recorder recorder;
    ServerThread server(recorder, limits());
    // Six addresses each announce a body of 1.2 MiB and hold 1.1 MiB of it: 6.6 of the 7 MiB.
    constexpr qint64 kTrickled = 1100 * kKiB;
    std::vector<std::unique_ptr<RawClient>> tricklers;
    for (int i = 0; i < 6; ++i) {
        tricklers.push_back(std::make_unique<RawClient>(server.port(), QHostAddress::LocalHost, peer(2 + i)));
        tricklers.back()->send(post("/hold", 1200 * kKiB) + QByteArray(int(kTrickled), 't'));
        ASSERT_TRUE(testenv::waitUntil([&] { return held(server) == (i + 1) * kTrickled; })) << held(server);
    }
    // A hundred seconds on, each keeps its rate over its age, and brings nothing now.
    Clock::advanceMonotonicMs(100000);

    // Another address posts 3 MiB at full speed: more than any of them holds.
    RawClient honest(server.port(), QHostAddress::LocalHost, peer(20));
    const QByteArray body = letters(3 * kMiB);
    honest.send(post("/echo", body.size()) + body);
    const QByteArray reply = honest.readUntilClosed(30000);
    EXPECT_TRUE(echoedWhole(reply, body)) << reply.left(400).toStdString();

    // As many gave way as its body needed (2.6 MiB beyond the room left), each answered 503.
    EXPECT_TRUE(testenv::waitUntil([&] { return held(server) == 3 * kTrickled; })) << held(server);
    int cut = 0;
    for (auto& t : tricklers) {
        const QByteArray answer = t->readAtLeast(12, 200);
        cut += answer.isEmpty() ? 0 : 1;
        EXPECT_TRUE(answer.isEmpty() || statusOf(answer) == 503) << answer.left(200).toStdString();
    }
    EXPECT_EQ(cut, 3);
}

TEST(ServerBodiesByProgress, ANewcomerWaitsUnreadForRoomThatFreesSoonAndIsAnswered503WhenNoneFrees)
{
    tarvex::FixedMonotonicScope clock(kSomeMoment);
    Recorder recorder;
    ServerThread server(recorder, limits());
    // One address's 3.5 MiB body is whole, its answer being made; another's, just come, holds
    // the rest of the 7 MiB.
    const QByteArray whole = letters(3584 * kKiB);
    RawClient a(server.port(), QHostAddress::LocalHost, peer(2));
    a.send(post("/hold", whole.size()) + whole);
    ASSERT_TRUE(recorder.waitFor("end /hold"));
    const QByteArray arriving = letters(4 * kMiB);
    const qint64 rest = 7 * kMiB - whole.size();
    RawClient b(server.port(), QHostAddress::LocalHost, peer(3));
    b.send(post("/echo?b", arriving.size()) + arriving.left(int(rest)));
    ASSERT_TRUE(testenv::waitUntil([&] { return held(server) == 7 * kMiB; })) << held(server);

    // A newcomer's megabyte finds no room: the whole body cannot give way, the other has just
    // come, faster than it. It waits, unread, holding nothing, and is let in once the whole
    // body's answer frees its room.
    RawClient n(server.port(), QHostAddress::LocalHost, peer(10));
    const QByteArray mega = letters(1 * kMiB);
    n.send(post("/echo?n", mega.size()) + mega);
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.count("handler /echo") == 2; })) << "its head was read";
    EXPECT_EQ(held(server), 7 * kMiB) << "it holds nothing while it waits";
    server.runThere([&] { recorder.held->end("done"); });
    EXPECT_TRUE(echoedWhole(n.readUntilClosed(), mega));
    EXPECT_EQ(statusOf(a.readUntilClosed()), 200);
    EXPECT_FALSE(b.closedByServer()) << "the body arriving keeps its room";

    // With the room full again, a newcomer finds nothing frees within its grace: 503.
    RawClient c(server.port(), QHostAddress::LocalHost, peer(4));
    c.send(post("/echo?c", arriving.size()) + arriving.left(int(7 * kMiB - rest)));
    ASSERT_TRUE(testenv::waitUntil([&] { return held(server) == 7 * kMiB; })) << held(server);
    RawClient m(server.port(), QHostAddress::LocalHost, peer(11));
    m.send(post("/echo?m", mega.size()) + mega);
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.count("handler /echo") == 4; })) << "its head was read";
    EXPECT_EQ(held(server), 7 * kMiB) << "it holds nothing while it waits";
    Clock::advanceMonotonicMs(30001);
    const QByteArray refused = m.readUntilClosed();
    EXPECT_EQ(statusOf(refused), 503) << refused.left(300).toStdString();
    EXPECT_FALSE(b.closedByServer());
    EXPECT_FALSE(c.closedByServer());
    EXPECT_EQ(held(server), 7 * kMiB);
}
