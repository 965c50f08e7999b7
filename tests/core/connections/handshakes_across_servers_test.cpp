// Who gives way when the process's descriptors are full, across its two servers: the HTTP API's
// gate on a thread of its own, the relay's on this one, over one budget. A connection in its
// handshakes below its minimum progress (not done within the grace, or of an address whose
// handshakes just ended unfinished) gives way to a newcomer of either server first, whichever
// server holds it, unless the newcomer's own address just lost one; then the address holding
// the most handshakes, counted across both servers; a finished connection never does. The cut
// of another thread's connection reaches that thread as a queued call.
#include "connection_gate.h"
#include "descriptor_budget.h"

#include "blocking_call.h"
#include "clock.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "socket_from.h"

using namespace tarvex;

namespace {

const ConnectionGate::Wording kWording{"test connection", "MAX", "MAX_PER_ADDRESS"};

enum class Server { Http, Relay };
enum class Kind { Young, Slow, Finished }; // in its handshakes (young or past the grace), or done

const char* nameOf(Server s)
{
    return s == Server::Http ? "HTTP" : "relay";
}

// The two servers' gates on one budget, the HTTP API's living on a thread of its own as it does
// in the program. Sockets live on their gate's thread and go there.
class TwoServers {
public:
    explicit TwoServers(qint64 descriptors) : budget(descriptors)
    {
        http_ = new ConnectionGate(ConnectionQuota(1000, 100), kWording, nullptr, &budget);
        http_->moveToThread(&httpThread_);
        httpContext_.moveToThread(&httpThread_);
        httpThread_.start();
        relay_ = new ConnectionGate(ConnectionQuota(1000, 100), kWording, nullptr, &budget);
    }
    ~TwoServers()
    {
        testenv::runBlockingThere(&httpContext_, [this] {
            for (SocketFrom* s : sockets_[Server::Http])
                delete s;
            delete http_;
        });
        httpThread_.quit();
        httpThread_.wait();
        for (SocketFrom* s : sockets_[Server::Relay])
            delete s;
        delete relay_;
    }

    // A connection from `from` through `server`'s gate, done with its handshakes when `finish`;
    // false when it was refused.
    bool connect(Server server, const QString& from, bool finish)
    {
        bool admitted = false;
        onThreadOf(server, [&] {
            auto* socket = new SocketFrom(from);
            admitted = gate(server).admit(socket); // a refused socket is deleted by admit
            if (admitted && finish)
                admitted = gate(server).finish(socket);
            if (admitted)
                sockets_[server].push_back(socket);
        });
        return admitted;
    }

    // The oldest connection of `from` through `server` closes.
    void close(Server server, const QString& from)
    {
        onThreadOf(server, [&] {
            std::vector<SocketFrom*>& of = sockets_[server];
            const auto found = std::find_if(of.begin(), of.end(), [&](SocketFrom* s) {
                return s->peerAddress() == QHostAddress(from);
            });
            if (found == of.end())
                return;
            delete *found;
            of.erase(found);
        });
    }

    // Connections of `from` through `server` the gate counts open, once the cuts handed to its
    // thread have run there.
    int openThrough(Server server, const QString& from)
    {
        int open = 0;
        QCoreApplication::processEvents(); // the relay's own queued cuts
        onThreadOf(server, [&] { open = gate(server).quota().openFrom(from); });
        return open;
    }

    descriptor_budget budget;

private:
    ConnectionGate& gate(Server s) { return s == Server::Http ? *http_ : *relay_; }
    template <class F>
    void onThreadOf(Server s, F f)
    {
        if (s == Server::Http)
            testenv::runBlockingThere(&httpContext_, f);
        else
            f();
    }

    QThread httpThread_;
    QObject httpContext_; // where the test's calls run on the HTTP thread
    ConnectionGate* http_;
    ConnectionGate* relay_;
    std::map<Server, std::vector<SocketFrom*>> sockets_;
};

} // namespace

TEST(HandshakesAcrossServers, WhenTheDescriptorsAreFullWhoGivesWayToANewcomerOfEitherServer)
{
    struct Holding {
        const char* from;
        Server through;
        Kind kind;
    };
    struct Row {
        const char* name;
        std::vector<Holding> held; // in this order; the slow ones are past the grace when the newcomer comes
        Server newcomer;           // from 192.0.2.99
        bool admitted;
        const char* cut; // whose connection gave way ("" none), through the first server holding its oldest
        Server cutThrough;
    };
    // 32 descriptors: finished connections hold 28 at most (16 for one address), handshakes what
    // they leave, 4 for an address while another holds some. Each row fills the finished room
    // first with two addresses holding 14 each through either server.
    const Row rows[] = {
        {"young handshakes of equals: the newcomer is refused, no finished one gives way",
         {{"192.0.2.1", Server::Relay, Kind::Young},
          {"192.0.2.2", Server::Relay, Kind::Young},
          {"192.0.2.3", Server::Http, Kind::Young},
          {"192.0.2.4", Server::Http, Kind::Young}},
         Server::Http, false, "", Server::Http},
        {"a relay handshake past the grace gives way to an HTTP newcomer",
         {{"192.0.2.1", Server::Relay, Kind::Slow},
          {"192.0.2.2", Server::Http, Kind::Young},
          {"192.0.2.3", Server::Http, Kind::Young},
          {"192.0.2.4", Server::Http, Kind::Young}},
         Server::Http, true, "192.0.2.1", Server::Relay},
        {"an HTTP connection without a whole head past the grace gives way to a relay newcomer",
         {{"192.0.2.1", Server::Http, Kind::Slow},
          {"192.0.2.2", Server::Relay, Kind::Young},
          {"192.0.2.3", Server::Relay, Kind::Young},
          {"192.0.2.4", Server::Relay, Kind::Young}},
         Server::Relay, true, "192.0.2.1", Server::Http},
        {"a handshake past the grace gives way before a heavier address's young ones",
         {{"192.0.2.1", Server::Http, Kind::Slow},
          {"192.0.2.2", Server::Relay, Kind::Young},
          {"192.0.2.2", Server::Relay, Kind::Young},
          {"192.0.2.2", Server::Http, Kind::Young}},
         Server::Http, true, "192.0.2.1", Server::Http},
        {"of the same server, too",
         {{"192.0.2.1", Server::Relay, Kind::Slow},
          {"192.0.2.2", Server::Relay, Kind::Young},
          {"192.0.2.3", Server::Relay, Kind::Young},
          {"192.0.2.4", Server::Relay, Kind::Young}},
         Server::Relay, true, "192.0.2.1", Server::Relay},
        {"an address's handshakes count together across both servers: its oldest gives way",
         {{"192.0.2.1", Server::Relay, Kind::Young},
          {"192.0.2.1", Server::Http, Kind::Young},
          {"192.0.2.3", Server::Http, Kind::Young},
          {"192.0.2.4", Server::Http, Kind::Young}},
         Server::Http, true, "192.0.2.1", Server::Relay},
        {"the heaviest address's oldest, held by the other server",
         {{"192.0.2.1", Server::Http, Kind::Young},
          {"192.0.2.1", Server::Relay, Kind::Young},
          {"192.0.2.1", Server::Relay, Kind::Young},
          {"192.0.2.4", Server::Relay, Kind::Young}},
         Server::Relay, true, "192.0.2.1", Server::Http},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FixedMonotonicScope clock;
        TwoServers servers(32);
        for (int i = 0; i < 14; ++i) {
            ASSERT_TRUE(servers.connect(Server::Http, QStringLiteral("198.51.100.1"), true));
            ASSERT_TRUE(servers.connect(Server::Relay, QStringLiteral("198.51.100.2"), true));
        }
        bool graceGiven = false;
        for (const Holding& h : row.held) {
            if (h.kind != Kind::Slow && !graceGiven) {
                Clock::advanceMonotonicMs(descriptor_budget::kHandshakeGraceMs);
                graceGiven = true;
            }
            ASSERT_TRUE(servers.connect(h.through, QString::fromLatin1(h.from), h.kind == Kind::Finished)) << h.from;
        }
        ASSERT_EQ(servers.budget.held(), 32);
        std::map<QString, qint64> handshakesBefore;
        for (const Holding& h : row.held)
            handshakesBefore[QString::fromLatin1(h.from)] = servers.budget.handshakesOf(QString::fromLatin1(h.from));
        const int cutOpenBefore = *row.cut ? servers.openThrough(row.cutThrough, QString::fromLatin1(row.cut)) : 0;

        EXPECT_EQ(servers.connect(row.newcomer, QStringLiteral("192.0.2.99"), false), row.admitted)
            << "newcomer through " << nameOf(row.newcomer);
        EXPECT_EQ(servers.budget.held(), 32);
        for (const auto& [from, before] : handshakesBefore)
            EXPECT_EQ(servers.budget.handshakesOf(from), before - (from == QLatin1String(row.cut) ? 1 : 0))
                << from.toStdString();
        for (const char* finished : {"198.51.100.1", "198.51.100.2"})
            EXPECT_EQ(servers.budget.heldBy(QString::fromLatin1(finished)), 14) << "a finished connection gave way";
        if (*row.cut) { // the server holding it closes it on its own thread
            EXPECT_TRUE(testenv::waitUntil([&] {
                return servers.openThrough(row.cutThrough, QString::fromLatin1(row.cut)) == cutOpenBefore - 1;
            })) << "not cut through " << nameOf(row.cutThrough);
        }
    }
}

TEST(HandshakesAcrossServers, AConnectionThatGaveWayFindsNoRoomWhenItsHandshakesAreDone)
{
    // Its server learns of the cut only from its event loop: a head that comes whole before must
    // not make it a finished connection.
    FixedMonotonicScope clock;
    descriptor_budget budget(8);
    ConnectionGate http(ConnectionQuota(100, 100), kWording, nullptr, &budget);
    ConnectionGate relay(ConnectionQuota(100, 100), kWording, nullptr, &budget);
    std::vector<std::unique_ptr<SocketFrom>> sockets;
    for (int i = 0; i < 8; ++i) {
        sockets.push_back(std::make_unique<SocketFrom>(QStringLiteral("192.0.2.%1").arg(1 + i)));
        ASSERT_TRUE(http.admit(sockets.back().get()));
    }
    Clock::advanceMonotonicMs(descriptor_budget::kHandshakeGraceMs);
    auto newcomer = std::make_unique<SocketFrom>(QStringLiteral("192.0.2.99"));
    ASSERT_TRUE(relay.admit(newcomer.get()));
    // The greatest name of those past the grace gave way.
    EXPECT_EQ(budget.handshakesOf(QStringLiteral("192.0.2.8")), 0);
    EXPECT_FALSE(http.finish(sockets.back().get()));
    EXPECT_EQ(http.quota().openFrom(QStringLiteral("192.0.2.8")), 0);
    QCoreApplication::processEvents(); // the cut comes, and finds it gone
    EXPECT_TRUE(http.finish(sockets.front().get()));
    EXPECT_EQ(budget.held(), 8);
    QCoreApplication::processEvents();
    sockets.clear();
    newcomer.reset();
    EXPECT_EQ(budget.held(), 0);
}

TEST(HandshakesAcrossServers, AnAddressThatJustLostAHandshakeMakesNoneGiveWayForBeingSlow)
{
    // Addresses that open again at once what they lose would otherwise push each other out
    // without end, and every handshake would be young when an honest newcomer comes.
    FixedMonotonicScope clock;
    TwoServers servers(32);
    for (int i = 0; i < 14; ++i) {
        ASSERT_TRUE(servers.connect(Server::Http, QStringLiteral("198.51.100.1"), true));
        ASSERT_TRUE(servers.connect(Server::Relay, QStringLiteral("198.51.100.2"), true));
    }
    ASSERT_TRUE(servers.connect(Server::Relay, QStringLiteral("192.0.2.1"), false));
    ASSERT_TRUE(servers.connect(Server::Http, QStringLiteral("192.0.2.2"), false));
    Clock::advanceMonotonicMs(descriptor_budget::kHandshakeGraceMs);
    ASSERT_TRUE(servers.connect(Server::Http, QStringLiteral("192.0.2.3"), false));
    ASSERT_TRUE(servers.connect(Server::Relay, QStringLiteral("192.0.2.4"), false));
    struct Step {
        const char* from;
        Server through;
        qint64 laterMs; // the clock moves on first
        bool admitted;
        const char* gaveWay; // "" none
    } steps[] = {
        {"192.0.2.99", Server::Http, 0, true, "192.0.2.2"},  // past the grace, of the greatest name
        {"192.0.2.2", Server::Relay, 0, false, ""},          // opened again at once: none gives way
        {"192.0.2.98", Server::Relay, 0, true, "192.0.2.1"}, // another address still has it give way
        // Within a grace of its refusal it is refused again; a grace after the last one, it may.
        {"192.0.2.2", Server::Http, descriptor_budget::kHandshakeGraceMs - 1, false, ""},
        {"192.0.2.2", Server::Http, descriptor_budget::kHandshakeGraceMs, true, "192.0.2.99"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.from);
        Clock::advanceMonotonicMs(s.laterMs);
        const qint64 before = *s.gaveWay ? servers.budget.handshakesOf(QString::fromLatin1(s.gaveWay)) : 0;
        EXPECT_EQ(servers.connect(s.through, QString::fromLatin1(s.from), false), s.admitted);
        if (*s.gaveWay) {
            EXPECT_EQ(servers.budget.handshakesOf(QString::fromLatin1(s.gaveWay)), before - 1);
        }
        EXPECT_EQ(servers.budget.held(), 32);
    }
}

TEST(HandshakesAcrossServers, AnAddressWhoseHandshakesEndUnfinishedGivesWayFirst)
{
    // A flood whose connections are all cut at once (by a deadline) opens them all again: every
    // handshake is young, but the addresses that just lost one give way to a newcomer that did not.
    FixedMonotonicScope clock;
    TwoServers servers(32);
    for (int i = 0; i < 14; ++i) {
        ASSERT_TRUE(servers.connect(Server::Http, QStringLiteral("198.51.100.1"), true));
        ASSERT_TRUE(servers.connect(Server::Relay, QStringLiteral("198.51.100.2"), true));
    }
    for (const char* from : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.3"})
        ASSERT_TRUE(servers.connect(Server::Relay, QString::fromLatin1(from), false));
    servers.close(Server::Relay, QStringLiteral("192.0.2.1")); // ended unfinished
    ASSERT_TRUE(servers.connect(Server::Http, QStringLiteral("192.0.2.4"), false));
    ASSERT_EQ(servers.budget.held(), 32);
    struct Step {
        const char* from;
        Server through;
        bool admitted;
        const char* gaveWay; // "" none
    } steps[] = {
        {"192.0.2.99", Server::Http, true, "192.0.2.1"}, // young, but its address just lost one
        {"192.0.2.98", Server::Relay, false, ""},        // now none did: equals are refused
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.from);
        const qint64 before = *s.gaveWay ? servers.budget.handshakesOf(QString::fromLatin1(s.gaveWay)) : 0;
        EXPECT_EQ(servers.connect(s.through, QString::fromLatin1(s.from), false), s.admitted);
        if (*s.gaveWay) {
            EXPECT_EQ(servers.budget.handshakesOf(QString::fromLatin1(s.gaveWay)), before - 1);
        }
        EXPECT_EQ(servers.budget.held(), 32);
    }
}
