/*
 * Counts connections per address in two ledgers, handshakes and finished. Admission enters the
 * first, finishing moves the connection to the second, and release takes it out of the ledger its
 * caller names, so the caller must know which state it reached.
 */
#include "connection_quota.h"

#include <limits>

namespace tarvex {

namespace {

int shareOfOpenFiles(qint64 openFileLimit, int parts)
{
    // Divided by 4, a limit of 1024 gives 256 and a limit of 3 gives 0, raised to 1.
    return int(qBound<qint64>(1, openFileLimit / parts, std::numeric_limits<int>::max()));
}

} // namespace

ConnectionQuota::ConnectionQuota(int maxOpen, int maxPerAddress) : limits_{qMax(1, maxOpen), qMax(1, maxPerAddress)}
{
}

// The per-address cap binds even for an address alone: it is a setting of its own.
ConnectionQuota::Verdict ConnectionQuota::admit(const QString& address)
{
    if (openFrom(address) >= limits_.share)
        return Verdict::AddressCapReached;
    handshakes_.add(address, 1);
    return Verdict::Admitted;
}

ConnectionQuota::Verdict ConnectionQuota::finish(const QString& address, QString* giveWay)
{
    const client_shares::decision d = finished_.ask(address, 1, overallLimits());
    switch (d.what) {
    case client_shares::verdict::granted:
        countFinished(address);
        return Verdict::Admitted;
    case client_shares::verdict::make_room:
        if (giveWay)
            *giveWay = d.give_way;
        return Verdict::MakeRoom;
    case client_shares::verdict::over_share:
    case client_shares::verdict::refused:
        break;
    }
    return Verdict::OverallCapReached;
}

ConnectionQuota::Verdict ConnectionQuota::finish(const QString& address, client_shares::holdings& finished)
{
    // Each holding that gives way must be released here before its call returns, since the next
    // ask reads the ledger again.
    if (finished_.make_room(address, 1, overallLimits(), finished) != client_shares::verdict::granted)
        return Verdict::OverallCapReached;
    countFinished(address);
    return Verdict::Admitted;
}

void ConnectionQuota::countFinished(const QString& address)
{
    // Out of one ledger and into the other, so the open count stays: 3 and 5 become 2 and 6.
    release(address, false);
    finished_.add(address, 1);
}

void ConnectionQuota::release(const QString& address, bool finished)
{
    client_shares& ledger = finished ? finished_ : handshakes_;
    if (ledger.of(address) > 0)
        ledger.add(address, -1);
}

int defaultConnectionCap(qint64 openFileLimit)
{
    return shareOfOpenFiles(openFileLimit, 2);
}

int defaultRelayConnectionCap(qint64 openFileLimit)
{
    return shareOfOpenFiles(openFileLimit, 4);
}

} // namespace tarvex
