#include "descriptor_budget.h"

#include "open_file_limit.h"

namespace tarvex {

qint64 descriptor_budget::reserveOf(qint64 openFileLimit)
{
    const qint64 least = qMin<qint64>(128, openFileLimit / 2);
    return qMin<qint64>(1024, qMax(openFileLimit / 8, least));
}

descriptor_budget& descriptor_budget::ofProcess()
{
    static descriptor_budget budget(openFileLimit() - reserveOf(openFileLimit()));
    return budget;
}

descriptor_budget::descriptor_budget(qint64 ceiling)
    : limits_{qMax<qint64>(1, ceiling), qMax<qint64>(1, ceiling / 2)}
{
}

client_shares::decision descriptor_budget::take(const QString& client, const client_shares::holdings* holdings)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const client_shares::decision d = held_.ask(client, 1, limits_, holdings);
    if (d.what == client_shares::verdict::granted)
        held_.add(client, 1);
    return d;
}

void descriptor_budget::giveBack(const QString& client)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_.of(client) > 0)
        held_.add(client, -1);
}

qint64 descriptor_budget::held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.total();
}

qint64 descriptor_budget::heldBy(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.of(client);
}

} // namespace tarvex
