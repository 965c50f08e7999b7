#pragma once
// A server's caps on open connections: overall, and per peer address (the gate names a peer
// by its peerCapKey, so an IPv6 /64 counts as one address). A connection counts from its
// admission to its release. The per-address cap keeps one client that holds connections open
// (on purpose or not) from taking the room of everyone else; the overall cap is divided by the
// rule of client_shares: once it is full, the address holding the most gives way to a
// newcomer (its oldest connection is cut) as long as it would still hold more than the
// newcomer, so an address holding little always gets in. Used by one thread at a time.
#include "client_shares.h"

#include <QString>
#include <QtGlobal>

namespace tarvex {

class ConnectionQuota {
public:
    enum class Verdict {
        Admitted,
        MakeRoom, // overall cap full: the address named by admit() gives way, then ask again
        OverallCapReached,
        AddressCapReached,
    };

    // Caps below 1 count as 1.
    ConnectionQuota(int maxOpen, int maxPerAddress);

    // Counts the connection in when both caps allow it; otherwise counts nothing, and for
    // MakeRoom sets `giveWay` to the address that holds the most.
    Verdict admit(const QString& address, QString* giveWay = nullptr);
    // The same, `connections` giving way while the rule says they must (never MakeRoom).
    Verdict admit(const QString& address, client_shares::holdings& connections);
    // A connection admitted from `address` has closed.
    void release(const QString& address);

    int open() const { return int(held_.total()); }
    int openFrom(const QString& address) const { return int(held_.of(address)); }
    int maxOpen() const { return int(limits_.ceiling); }
    int maxPerAddress() const { return int(limits_.share); }

private:
    client_shares::limits limits_;
    client_shares held_; // addresses with at least one open connection
};

// The overall caps when none is configured, as shares of the open-file limit: half for the
// HTTP API, a quarter for the spectrum relay, and the last quarter for everything else the
// server opens (storage files, broker connections, logs).
int defaultConnectionCap(qint64 openFileLimit);      // the HTTP API's
int defaultRelayConnectionCap(qint64 openFileLimit); // the spectrum relay's

} // namespace tarvex
