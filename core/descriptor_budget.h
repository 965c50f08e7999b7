#pragma once
// The descriptors the process lets its clients hold: the sockets of the HTTP API and of the
// spectrum relay count in one budget below the open-file limit, by client (the peer's
// peerCapKey). What the budget leaves of the limit is the reserve, kept for the server's own:
// storage files, broker connections, the wake-up descriptors of threads and event loops, logs,
// a static file's piece while it is read (a file is opened per piece, never held by a
// download), and sockets just accepted and not yet admitted. So a flood of clients never
// leaves the process without a descriptor for a thread it starts (which would abort it).
// Divided by client_shares: at the ceiling the address holding the most gives way. Safe to
// use from any thread (the HTTP API and the relay run on threads of their own).
#include "client_shares.h"

#include <QString>
#include <QtGlobal>

#include <mutex>

namespace tarvex {

class descriptor_budget {
public:
    // What is kept back of `openFileLimit` for the server's own: an eighth, at least 128 (but
    // never more than half) and at most 1,024.
    static qint64 reserveOf(qint64 openFileLimit);
    // The budget of this process: its open-file limit when first asked, less the reserve.
    static descriptor_budget& ofProcess();

    // `ceiling` below 1 counts as 1; a client's share is half of it.
    explicit descriptor_budget(qint64 ceiling);

    // Counts one descriptor in for `client` when the rule grants it; otherwise counts nothing
    // and says who should give way (make_room) or that the asker is refused. `holdings`: what
    // the asking server's connections tell the rule (none: every client may give way).
    client_shares::decision take(const QString& client, const client_shares::holdings* holdings = nullptr);
    // A descriptor counted for `client` is closed.
    void giveBack(const QString& client);

    qint64 ceiling() const { return limits_.ceiling; }
    qint64 held() const;
    qint64 heldBy(const QString& client) const;

private:
    const client_shares::limits limits_;
    mutable std::mutex mutex_;
    client_shares held_;
};

} // namespace tarvex
