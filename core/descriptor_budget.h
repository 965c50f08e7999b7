#pragma once
// The descriptors the process lets its clients hold: the sockets of the HTTP API and of the
// spectrum relay count in one budget below the open-file limit, by client (the peer's
// peerCapKey). What the budget leaves of the limit is the reserve, kept for the server's own:
// storage files, broker connections, the wake-up descriptors of threads and event loops, logs,
// a static file's piece while it is read (a file is opened per piece, never held by a
// download), and sockets just accepted and not yet admitted. So a flood of clients never
// leaves the process without a descriptor for a thread it starts (which would abort it).
//
// A connection counts first in its handshakes (TLS and WebSocket, or an HTTP connection until
// its first complete request head), then, once done with them, as finished: its descriptor
// moves, the sum stays. Finished connections hold at most the budget less a room kept for
// handshakes (an eighth), so a newcomer always finds a descriptor for its handshakes while the
// finished ones hold all they may; handshakes take what the finished ones leave. The two are
// divided apart by client_shares: at either ceiling the client holding the most of that kind
// gives way, among the holdings the asking server can cut (a server cuts only its own
// connections), and a handshake never makes a finished connection give way. Safe to use from
// any thread (the HTTP API and the relay run on threads of their own).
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

    // `ceiling` below 1 counts as 1; a client's share of the finished connections is half of it.
    explicit descriptor_budget(qint64 ceiling);

    // Counts one descriptor in for `client`'s connection in its handshakes when the rule grants
    // it; otherwise counts nothing and says whose handshakes give way (make_room) or that the
    // asker is refused. `handshakes`: the asking server's connections in their handshakes, as
    // they tell the rule which it may cut.
    client_shares::decision startHandshake(const QString& client, const client_shares::holdings& handshakes);
    // `client`'s connection is done with its handshakes: its descriptor counts as finished from
    // now on when the rule grants it; otherwise it stays counted in its handshakes and the
    // decision says who gives way among the asking server's `finished` connections (make_room)
    // or that it is refused.
    client_shares::decision finishHandshake(const QString& client, const client_shares::holdings& finished);
    // A descriptor counted for `client`, finished or in its handshakes, is closed.
    void giveBack(const QString& client, bool finished);

    qint64 ceiling() const { return ceiling_; }
    qint64 held() const;
    qint64 heldBy(const QString& client) const;

private:
    const qint64 ceiling_;
    const qint64 keptForHandshakes_;
    mutable std::mutex mutex_;
    client_shares finished_;
    client_shares handshakes_;
};

} // namespace tarvex
