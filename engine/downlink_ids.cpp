/*
 * Moves an id from the open batch to a numbered one and lets it go once storage confirms that
 * number, independently of any claim on the same id.
 */
#include "downlink_ids.h"

quint64 DownlinkIds::claim(const QString& id)
{
    if (held(id))
        return 0;
    claims.insert(id, ++last_token);
    return last_token;
}

void DownlinkIds::release(const QString& id, quint64 token)
{
    auto it = claims.find(id);
    // A stale token must not free a claim made later for the same id.
    if (it != claims.end() && it.value() == token)
        claims.erase(it);
}

void DownlinkIds::statusQueued(const QString& id)
{
    // The first status on its way is what storage must show; later ones follow it in order.
    if (unstored.contains(id))
        return;
    unstored.insert(id, kInOpenBatch);
    open_batch.append(id);
}

quint64 DownlinkIds::batchFlushed()
{
    if (open_batch.isEmpty())
        return 0;
    ++last_batch;
    for (const QString& id : open_batch)
        unstored.insert(id, last_batch);
    flushed.emplace(last_batch, std::move(open_batch));
    open_batch.clear();
    return last_batch;
}

void DownlinkIds::storedUpTo(quint64 batch)
{
    // The map is sorted by batch number, so the loop can stop at the first batch not yet
    // confirmed.
    for (auto it = flushed.begin(); it != flushed.end() && it->first <= batch; it = flushed.erase(it))
        for (const QString& id : it->second)
            if (unstored.value(id) == it->first)
                unstored.remove(id);
}
