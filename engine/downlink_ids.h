#pragma once
// DownlinkIds: the downlink ids the engine holds that storage may not show yet. A client's
// new downlink claims its id here before storage is asked whether the id is taken, and the
// engine keeps every id whose status is on its way to storage until storage has committed
// it. So of two requests with one id one wins, whatever their timing: the later one either
// finds the claim or the other's row (its storage question comes after its own claim).
//
// Invariants: an id has at most one claim, and only its claimant's token gives it back; an
// id with a status not yet committed stays held, claimed or not; what is held is bounded by
// the requests in progress and the statuses storage has not yet committed. Engine thread
// only.
#include <QHash>
#include <QString>
#include <QStringList>
#include <map>

class DownlinkIds {
public:
    // A token for the claimant, 0 when the id is held already.
    quint64 claim(const QString& id);
    // The claimant's request ended; the id stays held while a status of it is not committed.
    void release(const QString& id, quint64 token);
    bool held(const QString& id) const { return claims.contains(id) || unstored.contains(id); }

    // A status of the downlink joined the status batch.
    void statusQueued(const QString& id);
    // The status batch left for storage: returns the number storage is to confirm it by, 0
    // when it carried nothing to wait for.
    quint64 batchFlushed();
    // Storage has committed every batch up to `batch`.
    void storedUpTo(quint64 batch);

    int claimed() const { return claims.size(); }
    int waitingForStorage() const { return unstored.size(); }

private:
    static constexpr quint64 kInOpenBatch = 0;

    QHash<QString, quint64> claims;    // id -> token
    QHash<QString, quint64> unstored;  // id -> batch that carries its first status
    QStringList open_batch;            // ids whose status waits in the batch not yet flushed
    std::map<quint64, QStringList> flushed;  // batch number -> ids it carries first
    quint64 last_token = 0;
    quint64 last_batch = 0;
};
