#pragma once
// A server's caps on open connections: overall, and per peer address (the gate names a peer
// by its peerCapKey, so an IPv6 /64 counts as one address). A connection counts from its
// admission to its release. The overall cap keeps descriptors for the rest of the server; the
// per-address cap keeps one client that holds connections open (on purpose or not) from taking
// the room of everyone else. Used by one thread at a time.
#include <QHash>
#include <QString>
#include <QtGlobal>

namespace tarvex {

class ConnectionQuota {
public:
    enum class Verdict { Admitted, OverallCapReached, AddressCapReached };

    // Caps below 1 count as 1.
    ConnectionQuota(int maxOpen, int maxPerAddress);

    // Counts the connection in when both caps allow it; otherwise counts nothing.
    Verdict admit(const QString& address);
    // A connection admitted from `address` has closed.
    void release(const QString& address);

    int open() const { return open_; }
    int openFrom(const QString& address) const { return perAddress_.value(address); }
    int maxOpen() const { return maxOpen_; }
    int maxPerAddress() const { return maxPerAddress_; }

private:
    int maxOpen_;
    int maxPerAddress_;
    int open_ = 0;
    QHash<QString, int> perAddress_; // addresses with at least one open connection
};

// The overall caps when none is configured, as shares of the open-file limit: half for the
// HTTP API, a quarter for the spectrum relay, and the last quarter for everything else the
// server opens (storage files, broker connections, logs).
int defaultConnectionCap(qint64 openFileLimit);      // the HTTP API's
int defaultRelayConnectionCap(qint64 openFileLimit); // the spectrum relay's

} // namespace tarvex
