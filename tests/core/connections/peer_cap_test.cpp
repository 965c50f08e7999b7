// Which peers share a per-address cap at a server's door: an IPv4 peer (plain or IPv4-mapped
// on a dual-stack listener) counts as its address, an IPv6 peer as its /64 network, the block
// one host or one customer link is commonly given whole.
#include "connection_gate.h"
#include "peer_address.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include "socket_from.h"

using namespace tarvex;

TEST(PeerCapKey, IPv4ByAddressIPv6ByItsSlash64)
{
    struct Row {
        const char* address;
        const char* key;
    } rows[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"}, // not ::/64, which is also ::1's network
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fe80::1%1", "fe80::/64"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(peerCapKey(QHostAddress(QString::fromLatin1(r.address))), QString::fromLatin1(r.key)) << r.address;
}

TEST(ConnectionGate, PerAddressCapCountsAnIPv6PeerByItsSlash64)
{
    struct Step {
        const char* from;
        bool admitted;
    };
    const Step steps[] = {
        {"2001:db8:1:2::1", true},
        {"2001:db8:1:2::2", true},
        {"2001:db8:1:2:abcd::9", false}, // a third address of the same /64
        {"2001:db8:1:3::1", true},        // the next /64 has a cap of its own
        {"192.0.2.7", true},
        {"::ffff:192.0.2.7", true},  // the same IPv4 peer on a dual-stack listener
        {"192.0.2.7", false},
        {"192.0.2.8", true},        // IPv4 peers stay per address
        {"::1", true},              // shares its /64 with no IPv4-mapped peer
        {"::2", true},
        {"::3", false},
    };
    ConnectionGate gate(ConnectionQuota(100, 2), {"test connection", "MAX", "MAX_PER_ADDRESS"}, nullptr);
    std::vector<std::unique_ptr<QTcpSocket>> admitted;
    for (const Step& s : steps) {
        auto* socket = new SocketFrom(QString::fromLatin1(s.from));
        const bool in = gate.admit(socket); // deletes a refused socket
        EXPECT_EQ(in, s.admitted) << s.from;
        if (in)
            admitted.emplace_back(socket);
    }
    EXPECT_EQ(gate.quota().open(), int(admitted.size()));
    admitted.clear(); // each gives its room back as it goes
    EXPECT_EQ(gate.quota().open(), 0);
}
