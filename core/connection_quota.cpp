#include "connection_quota.h"

#include <limits>

namespace tarvex {

namespace {

int shareOfOpenFiles(qint64 openFileLimit, int parts)
{
    return int(qBound<qint64>(1, openFileLimit / parts, std::numeric_limits<int>::max()));
}

} // namespace

ConnectionQuota::ConnectionQuota(int maxOpen, int maxPerAddress) : limits_{qMax(1, maxOpen), qMax(1, maxPerAddress)}
{
}

// The per-address cap binds even for an address alone: it is a setting of its own.
ConnectionQuota::Verdict ConnectionQuota::admit(const QString& address, QString* giveWay)
{
    if (held_.of(address) >= limits_.share)
        return Verdict::AddressCapReached;
    const client_shares::decision d = held_.ask(address, 1, limits_);
    switch (d.what) {
    case client_shares::verdict::granted:
        held_.add(address, 1);
        return Verdict::Admitted;
    case client_shares::verdict::make_room:
        if (giveWay)
            *giveWay = d.give_way;
        return Verdict::MakeRoom;
    case client_shares::verdict::over_share: // alone, past the whole
    case client_shares::verdict::refused:
        break;
    }
    return Verdict::OverallCapReached;
}

ConnectionQuota::Verdict ConnectionQuota::admit(const QString& address, client_shares::holdings& connections)
{
    if (held_.of(address) >= limits_.share)
        return Verdict::AddressCapReached;
    if (held_.make_room(address, 1, limits_, connections) != client_shares::verdict::granted)
        return Verdict::OverallCapReached;
    held_.add(address, 1);
    return Verdict::Admitted;
}

void ConnectionQuota::release(const QString& address)
{
    if (held_.of(address) > 0)
        held_.add(address, -1);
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
