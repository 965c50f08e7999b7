// Replies left unread never keep another address's reply out for long: a client must take the
// replies waiting for it at the minimum rate (on the injectable clock) or its connection is cut;
// when the ceiling of unsent replies is full, an entry taking less than that rate for its age
// gives way first, then the address holding the most (its entry stalled the longest is cut)
// while it would still hold more than the asker; and replies other
// addresses are making count only against their own share, never the asker's ceiling.
#include "server_fixture.h"
#include "unsent_replies.h"

#include "clock.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace httptest;
using tarvex::http::HttpServer;
using tarvex::http::UnsentReplies;
using Room = UnsentReplies::Room;

namespace {

constexpr qint64 kMB = 1000000;
constexpr qint64 kSomeMoment = 1700000000000;

struct Held {
    const char* address;
    qint64 bytes;
    bool entry;   // else a claim: a reply being made
    bool stalled; // an entry nothing of which was taken for kStalledMs
};

struct Case {
    const char* name;
    std::vector<Held> held;
    qint64 asked; // by address "a", holding nothing
    Room expected;
    int gaveWay; // the index in `held` of the entry cut, -1 none
};

// One address may hold 10 MB while another holds any, all clients 25 MB.
const std::vector<Case> kCases = {
    {"the ceiling full of stalled entries: the heaviest address's longest stalled gives way",
     {{"b", 6 * kMB, true, true}, {"b", 12 * kMB, true, true}, {"c", 4 * kMB, true, true}}, 5 * kMB, Room::Granted, 0},
    {"entries being read are not stalled: none gives way",
     {{"b", 6 * kMB, true, false}, {"b", 12 * kMB, true, false}, {"c", 4 * kMB, true, true}}, 5 * kMB,
     Room::CeilingFull, -1},
    {"the heaviest gives way only while it would still hold more than the asker",
     {{"b", 9 * kMB, true, true}, {"c", 9 * kMB, true, true}}, 9 * kMB, Room::CeilingFull, -1},
    {"replies other addresses are making count against the ceiling: made earlier, they keep their room",
     {{"b", 10 * kMB, false, false}, {"c", 10 * kMB, false, false}, {"d", 4 * kMB, true, false}}, 9 * kMB,
     Room::CeilingFull, -1},
    {"within the ceiling with the replies being made",
     {{"b", 10 * kMB, false, false}, {"c", 6 * kMB, false, false}, {"d", 4 * kMB, true, false}}, 5 * kMB,
     Room::Granted, -1},
};

TEST(UnsentRepliesGiveWay, RuleTable)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        tarvex::FixedMonotonicScope clock(kSomeMoment);
        auto ledger = std::make_shared<UnsentReplies>(10 * kMB, 25 * kMB);
        std::vector<std::unique_ptr<UnsentReplies::Entry>> entries(c.held.size());
        std::vector<std::unique_ptr<UnsentReplies::Claim>> claims(c.held.size());
        std::vector<int> told(c.held.size(), 0);
        // Stalled entries first, a millisecond apart in order; then the clock moves past the stall.
        for (size_t i = 0; i < c.held.size(); ++i)
            if (c.held[i].stalled) {
                entries[i] = std::make_unique<UnsentReplies::Entry>(ledger, c.held[i].address);
                entries[i]->onGaveWay([&told, i] { ++told[i]; });
                entries[i]->setTo(c.held[i].bytes);
                tarvex::Clock::advanceMonotonicMs(1);
            }
        tarvex::Clock::advanceMonotonicMs(UnsentReplies::kStalledMs);
        for (size_t i = 0; i < c.held.size(); ++i) {
            if (c.held[i].stalled)
                continue;
            if (c.held[i].entry) {
                entries[i] = std::make_unique<UnsentReplies::Entry>(ledger, c.held[i].address);
                entries[i]->setTo(c.held[i].bytes);
            } else {
                claims[i] = std::make_unique<UnsentReplies::Claim>(ledger, c.held[i].address);
                ASSERT_EQ(claims[i]->growTo(c.held[i].bytes), Room::Granted) << i;
            }
        }
        UnsentReplies::Claim asker(ledger, "a");
        EXPECT_GE(asker.roomLeft(), c.expected == Room::Granted ? c.asked : 0);
        EXPECT_EQ(asker.growTo(c.asked), c.expected);
        for (size_t i = 0; i < c.held.size(); ++i) {
            if (!entries[i])
                continue;
            const bool gave = int(i) == c.gaveWay;
            EXPECT_EQ(entries[i]->gaveWay(), gave) << i;
            EXPECT_EQ(told[i], gave ? 1 : 0) << i;
            if (gave) {
                qint64 rest = 0;
                for (size_t j = 0; j < c.held.size(); ++j)
                    rest += j != i && QLatin1String(c.held[j].address) == QLatin1String(c.held[i].address)
                        ? c.held[j].bytes
                        : 0;
                entries[i]->setTo(c.held[i].bytes + 1);
                EXPECT_EQ(ledger->heldFor(c.held[i].address), rest) << "an entry that gave way counts no more";
            }
        }
    }
}

TEST(UnsentRepliesGiveWay, AnEntryBelowTheMinimumRateForItsAgeGivesWayFirstWhateverItsSize)
{
    // 1000 bytes a second. A second after their replies began to wait, b's client has taken a
    // megabyte of them and stalled since; c's has taken nothing. Both stalled, b the heavier.
    tarvex::FixedMonotonicScope clock(kSomeMoment);
    auto ledger = std::make_shared<UnsentReplies>(10 * kMB, 25 * kMB, 1000);
    UnsentReplies::Entry b(ledger, "b");
    UnsentReplies::Entry c(ledger, "c");
    b.setTo(13 * kMB);
    b.setTo(12 * kMB);
    c.setTo(4 * kMB);
    tarvex::Clock::advanceMonotonicMs(UnsentReplies::kStalledMs);
    UnsentReplies::Claim asker(ledger, "a");
    EXPECT_EQ(asker.growTo(10 * kMB), Room::Granted);
    EXPECT_TRUE(c.gaveWay()) << "taking less than the rate, it gives way first";
    EXPECT_FALSE(b.gaveWay()) << "the heaviest, stalled but within the rate for its age, keeps its room";
    EXPECT_EQ(ledger->held(), 22 * kMB);
}

QByteArray get(const QByteArray& pathAndQuery)
{
    return "GET " + pathAndQuery + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

qint64 unsentFor(ServerThread& server, const QHostAddress& address)
{
    return server.ask([key = address.toString()](HttpServer& s) { return s.unsentReplyBytesFor(key); });
}

// The slow client's own kernel may hold the cut connection's last bytes for long: the server's
// side tells whether it is gone.
int openConnections(ServerThread& server)
{
    return server.ask([](HttpServer& s) { return s.openConnections(); });
}

const QHostAddress kReader(QStringLiteral("127.0.0.2"));
const QHostAddress kSlow(QStringLiteral("127.0.0.3"));
constexpr int kLarge = 24 * 1024 * 1024; // more than loopback's socket buffers take

// `client` asks for `path` and reads nothing; true once the server holds some of it unsent and
// the kernel takes no more of it.
bool leftUnread(RawClient& client, ServerThread& server, const QHostAddress& from, const QByteArray& path)
{
    client.holdBackReading();
    client.send(get(path));
    qint64 last = -1;
    return testenv::waitUntil([&] {
        const qint64 now = unsentFor(server, from);
        const bool settled = now > 0 && now == last;
        last = now;
        return settled;
    });
}

} // namespace

TEST(ServerRepliesGiveWay, AStalledReaderGivesWayToAnotherAddressesReply)
{
    // All clients may leave 32 MiB unread. The slow address leaves 24 MiB; the reader's 12 MiB
    // would pass the ceiling.
    http_server_settings limits;
    limits.max_unsent_reply_bytes = 32 * 1024 * 1024;
    limits.max_unsent_reply_bytes_per_address = 16 * 1024 * 1024;
    tarvex::FixedMonotonicScope clock(kSomeMoment);
    Recorder recorder;
    ServerThread server(recorder, limits);
    RawClient slow(server.port(), QHostAddress::LocalHost, kSlow);
    ASSERT_TRUE(leftUnread(slow, server, kSlow, "/big?size=" + QByteArray::number(kLarge)));
    tarvex::Clock::advanceMonotonicMs(UnsentReplies::kStalledMs);

    RawClient reader(server.port(), QHostAddress::LocalHost, kReader);
    const int size = 12 * 1024 * 1024;
    reader.send(get("/big?size=" + QByteArray::number(size)));
    const QByteArray reply = readReplyWhole(reader, size);
    EXPECT_EQ(statusOf(reply), 200);
    EXPECT_EQ(bodyOf(reply).size(), size);
    EXPECT_TRUE(testenv::waitUntil([&] { return openConnections(server) == 1; })) << "the reader's alone";
    EXPECT_TRUE(testenv::waitUntil([&] { return unsentFor(server, kSlow) == 0; }));
}

TEST(ServerRepliesGiveWay, AClientMustTakeItsRepliesAtTheMinimumRate)
{
    // A grace of 1 s, then 1000 bytes a second.
    http_server_settings limits;
    limits.reply_timeout_msec = 1000;
    limits.reply_min_bytes_per_sec = 1000;
    tarvex::FixedMonotonicScope clock(kSomeMoment);
    Recorder recorder;
    ServerThread server(recorder, limits);
    const QByteArray big = "/big?size=" + QByteArray::number(kLarge);

    // Read at full speed within the grace, the reply goes out whole.
    RawClient reader(server.port(), QHostAddress::LocalHost, kReader);
    reader.send(get(big));
    tarvex::Clock::advanceMonotonicMs(1000);
    const QByteArray reply = readReplyWhole(reader, kLarge);
    EXPECT_EQ(statusOf(reply), 200);
    EXPECT_EQ(bodyOf(reply).size(), kLarge);
    EXPECT_FALSE(reader.closedByServer());

    // Left unread for an hour, it is cut and its room given back: reading half a megabyte now
    // does not save it (an hour asks for 3.6 MB).
    RawClient slow(server.port(), QHostAddress::LocalHost, kSlow);
    ASSERT_TRUE(leftUnread(slow, server, kSlow, big));
    tarvex::Clock::advanceMonotonicMs(3600000);
    slow.readAtLeast(512 * 1024, 5000);
    EXPECT_TRUE(testenv::waitUntil([&] { return unsentFor(server, kSlow) == 0; }));
    EXPECT_TRUE(testenv::waitUntil([&] { return openConnections(server) == 1; })) << "the reader's alone";
    EXPECT_GE(server.ask([](HttpServer& s) { return s.refusedRequests(); }), 1);
}
