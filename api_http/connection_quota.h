#pragma once
// The HTTP server's caps on open connections: overall, and per peer address. A connection
// counts from its admission to its release. The overall cap keeps descriptors for the rest of
// the server; the per-address cap keeps one client that holds connections open (on purpose or
// not) from taking the room of everyone else. Lives in the server's thread.
#include <QHash>
#include <QString>
#include <QtGlobal>

namespace tarvex::http {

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

// The overall cap when none is configured: half the open-file limit.
int defaultConnectionCap(qint64 openFileLimit);

} // namespace tarvex::http
