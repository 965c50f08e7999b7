#include "connection_quota.h"

#include <limits>

namespace tarvex {

namespace {

int shareOfOpenFiles(qint64 openFileLimit, int parts)
{
    return int(qBound<qint64>(1, openFileLimit / parts, std::numeric_limits<int>::max()));
}

} // namespace

ConnectionQuota::ConnectionQuota(int maxOpen, int maxPerAddress)
    : maxOpen_(qMax(1, maxOpen)), maxPerAddress_(qMax(1, maxPerAddress))
{
}

ConnectionQuota::Verdict ConnectionQuota::admit(const QString& address)
{
    if (open_ >= maxOpen_)
        return Verdict::OverallCapReached;
    int& fromAddress = perAddress_[address];
    if (fromAddress >= maxPerAddress_)
        return Verdict::AddressCapReached;
    ++fromAddress;
    ++open_;
    return Verdict::Admitted;
}

void ConnectionQuota::release(const QString& address)
{
    const auto it = perAddress_.find(address);
    if (it == perAddress_.end())
        return;
    --open_;
    if (--it.value() <= 0)
        perAddress_.erase(it);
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
