// The descriptors clients may hold, at a server's door: what the process keeps for itself, and
// who gives way when the budget or the overall cap is full (the address holding the most, its
// oldest connection cut, while it would still hold more than the newcomer).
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
        qint64 budget;   // descriptors of the process
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"the descriptor budget", 100, 4,
         {{"192.0.2.1", true, ""},
          {"192.0.2.1", true, ""},
          {"192.0.2.1", true, ""},
          {"192.0.2.2", true, ""},
          {"192.0.2.3", true, "192.0.2.1"}, // full: .1 holds 3
          {"192.0.2.4", true, "192.0.2.1"}, // .1 still holds 2
          {"192.0.2.5", false, ""},         // all hold 1: none gives way to an equal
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
        ConnectionGate gate(ConnectionQuota(row.maxOpen, 100), {"test connection", "MAX", "MAX_PER_ADDRESS"},
                            nullptr, &budget);
        std::vector<std::unique_ptr<QTcpSocket>> admitted;
        std::map<QString, std::vector<QPointer<QTcpSocket>>> byAddress; // oldest first
        for (const Step& s : row.steps) {
            const QString from = QString::fromLatin1(s.from);
            std::map<QString, int> openBefore;
            for (auto& [address, sockets] : byAddress)
                openBefore[address] = budget.heldBy(address);
            auto* socket = new SocketFrom(from);
            const bool in = gate.admit(socket); // deletes a refused socket
            EXPECT_EQ(in, s.admitted) << s.from;
            if (in) {
                admitted.emplace_back(socket);
                byAddress[from].push_back(socket);
            }
            const QString cut = QString::fromLatin1(s.cut);
            for (auto& [address, sockets] : byAddress) {
                const int expected = openBefore[address] + (address == from && in ? 1 : 0) - (address == cut ? 1 : 0);
                EXPECT_EQ(budget.heldBy(address), expected) << s.from << " then " << address.toStdString();
                EXPECT_EQ(gate.quota().openFrom(address), expected) << s.from << " then " << address.toStdString();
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

TEST(ConnectionGate, GivesBackItsRoomInTheBudgetWhenItGoesFirst)
{
    descriptor_budget budget(10);
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    {
        ConnectionGate gate(ConnectionQuota(10, 10), {"test connection", "MAX", "MAX_PER_ADDRESS"}, nullptr, &budget);
        for (int i = 0; i < 3; ++i) {
            sockets.emplace_back(new SocketFrom(QStringLiteral("192.0.2.1")));
            ASSERT_TRUE(gate.admit(sockets.back().get()));
        }
        EXPECT_EQ(budget.held(), 3);
    }
    EXPECT_EQ(budget.held(), 0);
    sockets.clear(); // nothing given back twice
    EXPECT_EQ(budget.held(), 0);
}
