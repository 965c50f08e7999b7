#pragma once
// The descriptors the process lets its clients hold: the sockets of the HTTP API and of the
// spectrum relay count in one budget below the open-file limit, by client (the peer's
// peerCapKey). What the budget leaves of the limit is the reserve, kept for the server's own:
// storage files, broker connections, the wake-up descriptors of threads and event loops, logs,
// a static file's piece while it is read (a file is opened per piece, never held by a
// download), sockets just accepted and not yet admitted, and those given way and not closed
// yet by their server. So a flood of clients never leaves the process without a descriptor for
// a thread it starts (which would abort it).
//
// A connection counts first in its handshakes (TLS and WebSocket, or an HTTP connection until
// its first complete request head), then, once done with them, as finished: its descriptor
// moves, the sum stays. Each is a ticket from its start to its giveBack. Finished connections
// hold at most the budget less a room kept for handshakes (an eighth), so a newcomer always
// finds a descriptor for its handshakes while the finished ones hold all they may; handshakes
// take what the finished ones leave. The two are divided apart by client_shares:
// - in their handshakes, an address's connections of both servers count together, and when the
//   room is full a handshake below its minimum progress gives way first, whichever server holds
//   it: not done within kHandshakeGraceMs of its start, or of an address that lost one (a
//   handshake that ended unfinished: given way, refused, cut by its deadline or closed) within
//   the last kHandshakeGraceMs; then the address holding the most handshakes gives way by its
//   oldest, as long as it would still hold more than the newcomer. A newcomer of an address that
//   lost one within the last kHandshakeGraceMs makes none give way for its progress: addresses
//   reopening at once what they lose would otherwise push each other out without end, every
//   handshake young, and leave other newcomers no room. The server holding one that gives way
//   is told through its door, from the asker's thread; the descriptor counts free at once. A
//   handshake never makes a finished connection give way;
// - finished, the client holding the most among the connections the asking server can cut gives
//   way (a server cuts only its own finished connections).
// Safe to use from any thread (the HTTP API and the relay run on threads of their own).
#include "client_shares.h"

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <set>
#include <unordered_map>

namespace tarvex {

class descriptor_budget {
public:
    // A connection counted in the budget, from its start to its giveBack; 0 is none.
    using ticket = quint64;

    // What a server lets the budget do to its connections in their handshakes.
    class door {
    public:
        virtual ~door() = default;
        // Its handshake `t`, of `client`, gave way to another's newcomer (`slow`: for being below
        // its minimum progress, else for its address holding the most): the budget no longer
        // counts it and the server closes it.
        // Called on any thread under the budget's lock, so it only hands the close over to the
        // server's own thread, and never calls the budget.
        virtual void handshakeGaveWay(ticket t, const QString& client, bool slow) = 0;
    };

    // How long a connection may take over its handshakes before it is below its minimum
    // progress: an honest client's TLS and WebSocket handshakes, or its first request head,
    // take a few round trips.
    static constexpr qint64 kHandshakeGraceMs = 1000;

    // What is kept back of `openFileLimit` for the server's own: an eighth, at least 128 (but
    // never more than half) and at most 1,024.
    static qint64 reserveOf(qint64 openFileLimit);
    // The budget of this process: its open-file limit when first asked, less the reserve.
    static descriptor_budget& ofProcess();

    // `ceiling` below 1 counts as 1; a client's share of the finished connections is half of it.
    explicit descriptor_budget(qint64 ceiling);

    // Counts one descriptor in for `client`'s connection in its handshakes, held through
    // `through`, when the rule grants it, handshakes of either server giving way for it; 0
    // when it is refused.
    ticket startHandshake(const QString& client, door& through);
    // The connection of `t` is done with its handshakes: its descriptor counts as finished from
    // now on when the rule grants it; otherwise it stays counted in its handshakes and the
    // decision says who gives way among the asking server's `finished` connections (make_room)
    // or that it is refused (also when `t` gave way meanwhile: gaveWay(t)).
    client_shares::decision finishHandshake(ticket t, const client_shares::holdings& finished);
    // The connection of `t` is closed: whatever it counts comes back, once (still in its
    // handshakes, it is a loss of its client's).
    void giveBack(ticket t);
    // Whether `t` gave way in its handshakes and was not given back yet.
    bool gaveWay(ticket t) const;

    qint64 ceiling() const { return ceiling_; }
    qint64 held() const;
    qint64 heldBy(const QString& client) const;
    qint64 handshakesOf(const QString& client) const;

private:
    enum class state { handshake, finished, gave_way };
    struct entry {
        QString client;
        door* through;
        qint64 startedMs;
        state now;
    };
    class handshakes_across_servers;

    void endHandshake(ticket t, entry& e);
    void noteLoss(const QString& client, qint64 nowMs);
    bool churning(const QString& client, qint64 nowMs) const;

    const qint64 ceiling_;
    const qint64 keptForHandshakes_;
    mutable std::mutex mutex_;
    client_shares finished_;
    client_shares handshakes_;
    std::unordered_map<ticket, entry> entries_;
    std::unordered_map<QString, std::set<ticket>> handshakesByClient_; // oldest first
    std::unordered_map<QString, qint64> lastLossMs_; // by client: a handshake ended unfinished
    ticket lastTicket_ = 0;
};

} // namespace tarvex
