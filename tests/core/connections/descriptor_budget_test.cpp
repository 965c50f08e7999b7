// The descriptors clients may hold, at a server's door: what the process keeps for itself, and
// who gives way when the budget or the overall cap is full (the address holding the most, its
// oldest connection cut, while it would still hold more than the newcomer, among the
// connections the asking server holds); connections in their handshakes have a room of their
// own and never push a finished one out.
#include "clock.h"
#include "connection_gate.h"
#include "descriptor_budget.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "socket_from.h"

using namespace tarvex;

TEST(DescriptorBudget, KeepsAReserveForTheServersOwnBelowTheOpenFileLimit)
{
    struct Case {
        qint64 limit;
        qint64 reserve;
    } cases[] = {
        {2048, 256},      // an eighth
        {512, 128},       // at least 128
        {100, 50},        // but never more than half
        {20000, 1024},    // at most 1,024
        {1048576, 1024},
    };
    for (const Case& c : cases)
        EXPECT_EQ(descriptor_budget::reserveOf(c.limit), c.reserve) << c.limit;
    // From 512 on, the connection caps by default fit in what is left (below, the budget binds first).
    for (qint64 limit : {512, 1024, 2048, 20000, 1048576})
        EXPECT_LE(defaultConnectionCap(limit) + defaultRelayConnectionCap(limit),
                  limit - descriptor_budget::reserveOf(limit))
            << limit;
}

namespace {

// A connection from `from` through `gate`, finished with its handshakes when `finish`.
// Null when the gate refused it (admit deletes a refused socket; finish leaves it to its owner).
std::unique_ptr<QTcpSocket> connectionThrough(ConnectionGate& gate, const QString& from, bool finish = true)
{
    auto socket = std::make_unique<SocketFrom>(from);
    if (!gate.admit(socket.get())) {
        (void)socket.release();
        return nullptr;
    }
    if (finish && !gate.finish(socket.get()))
        return nullptr;
    return socket;
}

const ConnectionGate::Wording kWording{"test connection", "MAX", "MAX_PER_ADDRESS"};

} // namespace

TEST(ConnectionGate, WhenFullTheAddressHoldingTheMostGivesWayItsOldestConnectionCut)
{
    struct Step {
        const char* from;
        bool admitted;
        const char* cut; // whose oldest connection was cut for it ("" none)
    };
    struct Row {
        const char* name;
        int maxOpen;     // the gate's overall cap
        qint64 budget;   // descriptors of the process: finished connections hold 7 of 8
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"the descriptor budget", 100, 8,
         {{"192.0.2.1", true, ""},
          {"192.0.2.1", true, ""},
          {"192.0.2.1", true, ""},
          {"192.0.2.1", true, ""},
          {"192.0.2.1", true, ""},
          {"192.0.2.2", true, ""},
          {"192.0.2.2", true, ""},
          {"192.0.2.3", true, "192.0.2.1"}, // full: .1 holds 5
          {"192.0.2.4", true, "192.0.2.1"}, // .1 still holds 4
          {"192.0.2.5", true, "192.0.2.1"},
          {"192.0.2.6", true, "192.0.2.2"}, // of two holding 2, the greatest name
          {"192.0.2.7", true, "192.0.2.1"}, // .1 holds 2, more than .7 would
          {"192.0.2.8", false, ""},         // all hold 1: none gives way to an equal
          {"192.0.2.2", false, ""}}},       // nor to a heavier one
        {"the overall cap", 3, 1000,
         {{"192.0.2.1", true, ""},
          {"192.0.2.1", true, ""},
          {"192.0.2.1", true, ""},
          {"192.0.2.1", false, ""}, // the heaviest is refused
          {"192.0.2.2", true, "192.0.2.1"},
          {"192.0.2.3", true, "192.0.2.1"},
          {"192.0.2.4", false, ""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        descriptor_budget budget(row.budget);
        ConnectionGate gate(ConnectionQuota(row.maxOpen, 100), kWording, nullptr, &budget);
        std::vector<std::unique_ptr<QTcpSocket>> admitted;
        std::map<QString, int> held;
        for (const Step& s : row.steps) {
            const QString from = QString::fromLatin1(s.from);
            std::unique_ptr<QTcpSocket> socket = connectionThrough(gate, from);
            EXPECT_EQ(socket != nullptr, s.admitted) << s.from;
            if (socket) {
                admitted.push_back(std::move(socket));
                held[from] += 1;
            }
            if (*s.cut)
                held[QString::fromLatin1(s.cut)] -= 1;
            for (auto& [address, count] : held) {
                EXPECT_EQ(budget.heldBy(address), count) << s.from << " then " << address.toStdString();
                EXPECT_EQ(gate.quota().openFrom(address), count) << s.from << " then " << address.toStdString();
            }
        }
        EXPECT_EQ(budget.held(), gate.quota().open());
        // The cut connections are aborted from the event loop; their sockets stay their owners'.
        QCoreApplication::processEvents();
        admitted.clear(); // each gives its room back as it goes, a cut one only once
        EXPECT_EQ(gate.quota().open(), 0);
        EXPECT_EQ(budget.held(), 0);
    }
}

TEST(ConnectionGate, ConnectionsInTheirHandshakesNeverPushAFinishedOneOut)
{
    // None past its grace: among handshakes, the heaviest gives way here.
    FixedMonotonicScope clock;
    // 16 descriptors, finished connections hold 14 at most; the overall cap is 4 finished ones.
    descriptor_budget budget(16);
    ConnectionGate gate(ConnectionQuota(4, 100), kWording, nullptr, &budget);
    std::vector<std::unique_ptr<QTcpSocket>> finished;
    for (int i = 0; i < 4; ++i)
        finished.push_back(connectionThrough(gate, QStringLiteral("192.0.2.1")));
    // Twelve addresses that never finish their handshakes take every descriptor left: the overall
    // cap does not count them, and none of them takes a finished connection's room.
    std::vector<std::unique_ptr<QTcpSocket>> starting;
    for (int i = 0; i < 12; ++i) {
        starting.push_back(connectionThrough(gate, QStringLiteral("192.0.2.%1").arg(10 + i), false));
        EXPECT_NE(starting.back(), nullptr) << i;
    }
    EXPECT_EQ(budget.held(), 16);
    EXPECT_EQ(gate.quota().open(), 16);
    EXPECT_EQ(gate.quota().finished(), 4);
    // A thirteenth finds no descriptor and no address holding more handshakes than it would.
    EXPECT_EQ(connectionThrough(gate, QStringLiteral("192.0.2.30"), false), nullptr);
    EXPECT_EQ(connectionThrough(gate, QStringLiteral("192.0.2.1"), false), nullptr);
    EXPECT_EQ(gate.quota().finishedFrom(QStringLiteral("192.0.2.1")), 4) << "no finished connection was cut";

    // One that finishes its handshakes holds a finished connection's room: the cap is full, so the
    // address holding the most finished connections gives way to it.
    ASSERT_TRUE(gate.finish(starting.front().get()));
    EXPECT_EQ(gate.quota().finishedFrom(QStringLiteral("192.0.2.1")), 3);
    EXPECT_EQ(gate.quota().finished(), 4);

    // An address that floods handshakes gives way to another's: its oldest in its handshakes is
    // cut. Two descriptors are free: the cut connection's, and one that leaves now.
    starting.pop_back();
    for (int i = 0; i < 3; ++i)
        starting.push_back(connectionThrough(gate, QStringLiteral("192.0.2.40"), false));
    EXPECT_EQ(starting.back(), nullptr);
    EXPECT_EQ(budget.heldBy(QStringLiteral("192.0.2.40")), 2);
    starting.push_back(connectionThrough(gate, QStringLiteral("192.0.2.41"), false));
    EXPECT_NE(starting.back(), nullptr) << ".40 holds the most handshakes";
    EXPECT_EQ(budget.heldBy(QStringLiteral("192.0.2.40")), 1);
    // .40 lost handshakes just now (refused, then given way): what it still holds gives way first.
    starting.push_back(connectionThrough(gate, QStringLiteral("192.0.2.42"), false));
    EXPECT_NE(starting.back(), nullptr) << ".40 churns";
    EXPECT_EQ(budget.heldBy(QStringLiteral("192.0.2.40")), 0);
    EXPECT_EQ(connectionThrough(gate, QStringLiteral("192.0.2.43"), false), nullptr) << "no one holds 2, none churns";
    QCoreApplication::processEvents();
    starting.clear();
    finished.clear();
    EXPECT_EQ(budget.held(), 0);
    EXPECT_EQ(gate.quota().open(), 0);
}

TEST(ConnectionGate, TheBudgetCutsTheHeaviestAmongTheConnectionsTheAskingServerHolds)
{
    // Two servers on one budget of 40 descriptors (finished connections hold 35 at most): one
    // address holds 20 through the relay, another 15 through the HTTP API. An HTTP newcomer takes
    // the room of the heaviest address the HTTP API can cut, not of the relay's.
    descriptor_budget budget(40);
    ConnectionGate http(ConnectionQuota(1000, 100), kWording, nullptr, &budget);
    ConnectionGate relay(ConnectionQuota(1000, 100), kWording, nullptr, &budget);
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 20; ++i)
        held.push_back(connectionThrough(relay, QStringLiteral("192.0.2.1")));
    for (int i = 0; i < 15; ++i)
        held.push_back(connectionThrough(http, QStringLiteral("192.0.2.2")));
    ASSERT_EQ(budget.held(), 35);

    struct Step {
        ConnectionGate& through;
        const char* from;
        bool admitted;
        int relayAddressHolds;
        int httpAddressHolds;
    } steps[] = {
        {http, "192.0.2.3", true, 20, 14},  // the relay's address holds the most, but not here
        {relay, "192.0.2.4", true, 19, 14}, // through the relay it gives way
        {http, "192.0.2.2", false, 19, 14}, // the heaviest here asks: no one here holds more
    };
    for (const Step& s : steps) {
        std::unique_ptr<QTcpSocket> socket = connectionThrough(s.through, QString::fromLatin1(s.from));
        EXPECT_EQ(socket != nullptr, s.admitted) << s.from;
        EXPECT_EQ(budget.heldBy(QStringLiteral("192.0.2.1")), s.relayAddressHolds) << s.from;
        EXPECT_EQ(budget.heldBy(QStringLiteral("192.0.2.2")), s.httpAddressHolds) << s.from;
        if (socket)
            held.push_back(std::move(socket));
    }
    QCoreApplication::processEvents();
    held.clear();
    EXPECT_EQ(budget.held(), 0);
}

TEST(ConnectionGate, GivesBackItsRoomInTheBudgetWhenItGoesFirst)
{
    descriptor_budget budget(10);
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    {
        ConnectionGate gate(ConnectionQuota(10, 10), kWording, nullptr, &budget);
        for (int i = 0; i < 3; ++i) {
            sockets.push_back(connectionThrough(gate, QStringLiteral("192.0.2.1"), i > 0));
            ASSERT_NE(sockets.back(), nullptr);
        }
        EXPECT_EQ(budget.held(), 3);
    }
    EXPECT_EQ(budget.held(), 0);
    sockets.clear(); // nothing given back twice
    EXPECT_EQ(budget.held(), 0);
}
