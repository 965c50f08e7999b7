// A step of the date under a running body and a running reply changes nothing: their paces are
// timed on the monotonic clock, which only the time that really passed moves. Both clocks are
// injected: the wall clock steps a day ahead and both go on as before; the monotonic clock
// moving a day ahead cuts both, as a day of nothing would (more than the reply's bytes and all
// the kernel holds of them at 1000 bytes a second).
#include "server_fixture.h"

#include "clock.h"
#include "test_env.h"

#include <gtest/gtest.h>

using namespace httptest;
using tarvex::Clock;
using tarvex::http::HttpServer;

namespace {

constexpr qint64 kSomeDate = 1700000000000;
constexpr qint64 kDayMs = 24 * 3600 * 1000;
constexpr int kLarge = 24 * 1024 * 1024; // more than loopback's socket buffers take
const QHostAddress kReader(QStringLiteral("127.0.0.2"));

struct Step {
    const char* name;
    void (*step)(); // moves one of the clocks
    bool cut;       // the body and the reply are cut after it
};

const Step kSteps[] = {
    {"the date steps a day ahead: nothing is cut", [] { Clock::advanceMs(kDayMs); }, false},
    {"a day passes on the monotonic clock: both are cut", [] { Clock::advanceMonotonicMs(kDayMs); }, true},
};

qint64 unsentFor(ServerThread& server, const QHostAddress& address)
{
    return server.ask([key = address.toString()](HttpServer& s) { return s.unsentReplyBytesFor(key); });
}

qint64 bodiesHeld(ServerThread& server)
{
    return server.ask([](HttpServer& s) { return s.bufferedBodyBytes(); });
}

} // namespace

TEST(ClockStep, PacesRunOnTheMonotonicClockOnly)
{
    // A second of grace, then 1000 bytes a second, for bodies and replies alike.
    http_server_settings limits;
    limits.body_timeout_msec = 1000;
    limits.small_body_timeout_msec = 1000;
    limits.body_min_bytes_per_sec = 1000;
    limits.reply_timeout_msec = 1000;
    limits.reply_min_bytes_per_sec = 1000;
    Recorder recorder;
    ServerThread server(recorder, limits);
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.name);
        tarvex::FixedClockScope date(kSomeDate);
        tarvex::FixedMonotonicScope monotonic;
        // A body that has sent 3999 of its 4000 bytes, within its pace for 4999 ms.
        RawClient sender(server.port());
        sender.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4000\r\nConnection: close\r\n\r\n"
                    + QByteArray(3999, 'b'));
        ASSERT_TRUE(testenv::waitUntil([&] { return bodiesHeld(server) == 3999; }));
        // A reply its client has not read yet.
        RawClient reader(server.port(), QHostAddress::LocalHost, kReader);
        reader.holdBackReading();
        reader.send("GET /big?size=" + QByteArray::number(kLarge) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(testenv::waitUntil([&] { return unsentFor(server, kReader) > 0; }));

        s.step();
        // The last byte and the reading look at the paces at once.
        sender.send("b");
        const QByteArray answer = sender.readUntilClosed();
        const QByteArray reply = readReplyWhole(reader, kLarge);
        if (s.cut) {
            EXPECT_TRUE(answer.isEmpty()) << answer.left(200).toStdString();
            EXPECT_LT(bodyOf(reply).size(), kLarge);
        } else {
            EXPECT_EQ(statusOf(answer), 200) << answer.left(200).toStdString();
            EXPECT_EQ(statusOf(reply), 200);
            EXPECT_EQ(bodyOf(reply).size(), kLarge);
        }
        EXPECT_TRUE(testenv::waitUntil([&] { return bodiesHeld(server) == 0 && unsentFor(server, kReader) == 0; }));
    }
}
