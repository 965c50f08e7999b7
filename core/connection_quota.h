#pragma once
// A server's caps on open connections: overall, and per peer address (the gate names a peer
// by its peerCapKey, so an IPv6 /64 counts as one address). A connection counts from its
// admission to its release, in its handshakes first (TLS and WebSocket, or an HTTP connection
// until its first complete request head) and then as finished. The per-address cap counts
// every connection of the address, finished or not: it keeps one client that holds
// connections open (on purpose or not) from taking the room of everyone else. The overall cap
// counts finished connections only, so connections that never finish their handshakes never
// take a finished one's room; it is divided by the rule of client_shares: once it is full,
// the address holding the most gives way to a newcomer (its oldest finished connection is cut)
// as long as it would still hold more than the newcomer, so an address holding little always
// gets in. Used by one thread at a time.
#include "client_shares.h"

#include <QString>
#include <QtGlobal>

namespace tarvex {

class ConnectionQuota {
public:
    enum class Verdict {
        Admitted,
        MakeRoom, // overall cap full: the address named by finish() gives way, then ask again
        OverallCapReached,
        AddressCapReached,
    };

    // Caps below 1 count as 1.
    ConnectionQuota(int maxOpen, int maxPerAddress);

    // Counts a connection in its handshakes in when its address is below its cap (Admitted or
    // AddressCapReached); the overall cap does not count it yet.
    Verdict admit(const QString& address);
    // A connection admitted from `address` is done with its handshakes: counted as finished
    // when the overall cap allows it; otherwise it stays as it was, and for MakeRoom `giveWay`
    // names the address holding the most finished connections.
    Verdict finish(const QString& address, QString* giveWay = nullptr);
    // The same, `finished` (the finished connections) giving way while the rule says they must
    // (never MakeRoom).
    Verdict finish(const QString& address, client_shares::holdings& finished);
    // A connection admitted from `address` has closed, `finished` or in its handshakes.
    void release(const QString& address, bool finished);

    // Open connections, in their handshakes or finished.
    int open() const { return int(finished_.total() + handshakes_.total()); }
    int openFrom(const QString& address) const { return int(finished_.of(address) + handshakes_.of(address)); }
    // Finished connections: what the overall cap counts.
    int finished() const { return int(finished_.total()); }
    int finishedFrom(const QString& address) const { return int(finished_.of(address)); }
    int maxOpen() const { return int(limits_.ceiling); }
    int maxPerAddress() const { return int(limits_.share); }

private:
    // The address's share of the overall cap is its own cap, which its connections passed already.
    client_shares::limits overallLimits() const { return {limits_.ceiling, limits_.ceiling}; }
    void countFinished(const QString& address);

    client_shares::limits limits_;
    client_shares finished_;   // addresses with at least one finished connection
    client_shares handshakes_; // addresses with at least one connection in its handshakes
};

// The overall caps when none is configured, as shares of the open-file limit: half for the
// HTTP API, a quarter for the spectrum relay, and the last quarter for everything else the
// server opens (storage files, broker connections, logs).
int defaultConnectionCap(qint64 openFileLimit);      // the HTTP API's
int defaultRelayConnectionCap(qint64 openFileLimit); // the spectrum relay's

} // namespace tarvex
