#pragma once
// The reply bytes the HTTP server holds for clients that have not read them yet, counted per
// peer address (its peerCapKey: an IPv6 peer by its /64) and for all clients together. Clients
// that ask for large replies on many connections, from one address or from many, and read none
// would otherwise keep them all in memory. Two things hold room: the bytes a connection has not
// handed to the kernel yet (its Entry), and a reply still being made on another thread (its
// Claim, which grows as the reply is written, so that a reply without room is refused as soon as
// it would pass it, before it is whole). A reply of at most kAlwaysSent always has room (an
// acknowledgement, an error). A larger one needs room in two bounds:
// - its address's share, counting the address's entries and claims: it binds only while the
//   address holds something else and another address holds any (an address alone may hold all
//   of the ceiling but one share, kept so that a newcomer's large reply still fits);
// - the ceiling of all clients, counting every entry and every claim: what waits unsent and
//   what is being made never pass it together.
// When the ceiling is full, an entry whose client takes less than the minimum rate for its age
// (taken since its replies began to wait, against the rate over that time less the grace: what a
// client takes shows here only as the kernel's buffer drains) gives way first, whatever its
// size; then the address holding the most unsent bytes gives way by the rule of client_shares.h,
// as long as it would still hold more than the asker: its entry stalled the longest (nothing
// taken by the kernel for at least kStalledMs) is cut. An entry that gives way has its room back
// at once and its connection told. While the ceiling is full of replies being made, a claim made
// earlier goes first: a later one waits (its list stops reading rows) until the earlier ones are
// written or dropped, then looks again, so replies others are making never shut a reply out for
// good; the earliest never waits, and takes the room of the latest claims (their replies
// answered "No room now") rather than wait for them. A claim whose reply is whole gives way no
// more: its connection writes it next, and a reply made only to be dropped would be refused
// after it is made, not as it passes the room. A claim waits only off its connection's
// thread, whose event loop never blocks; there it is refused as before. Entries live in the
// server's thread; a claim may grow on any thread, so the ledger takes a lock.
#include <QString>
#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

class QThread;

#include "client_shares.h"

namespace tarvex::http {

class UnsentReplies {
public:
    // A reply of at most this many bytes always goes out.
    static constexpr qint64 kAlwaysSent = 64 * 1024;
    // An entry whose client has taken nothing for this long is stalled: it may give way.
    static constexpr qint64 kStalledMs = 1000;

    // A share below 1 counts as 1; the ceiling is at least one address's share. `minBytesPerSec`:
    // the rate a client must take its replies at once they have waited `graceMs` (0: none is
    // ever below it).
    UnsentReplies(qint64 addressShare, qint64 ceiling, qint64 minBytesPerSec = 0, qint64 graceMs = 0);
    UnsentReplies(const UnsentReplies&) = delete;
    UnsentReplies& operator=(const UnsentReplies&) = delete;

    qint64 addressShare() const { return addressShare_; }
    qint64 ceiling() const { return ceiling_; }
    // Unsent and claimed, of one address.
    qint64 heldFor(const QString& addressKey) const;
    // What `addressKey` may hold now: its share, or all of the ceiling but one share while no
    // other address holds any.
    qint64 shareFor(const QString& addressKey) const;
    // Unsent and claimed, of all clients: what the ceiling counts.
    qint64 held() const;
    // Unsent, of all clients.
    qint64 unsent() const;

    enum class Room { Granted, AddressShareFull, CeilingFull };
    // What `bound` (AddressShareFull or CeilingFull) holds now, as the 503 texts tell it:
    // "<held> of the <bound> bytes of replies ... (<its setting>)".
    QString heldUnder(Room bound, const QString& addressKey) const;
    // Whether a reply of `bytes` may be held for `addressKey` now, `own` of them held already
    // under its claim; other addresses' stalled entries give way for it as the rule says.
    Room roomFor(const QString& addressKey, qint64 bytes, qint64 own = 0);
    // The most a reply of `addressKey` that holds `own` may take now, counting what stalled
    // entries of other addresses might give way and what other addresses' replies being made
    // hold (a claim waits for them): never below kAlwaysSent.
    qint64 roomLeft(const QString& addressKey, qint64 own = 0) const;

    // What one connection has not handed to the kernel yet.
    class Entry {
    public:
        Entry(std::shared_ptr<UnsentReplies> ledger, QString addressKey);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // Called, on whatever thread made room, once the entry gave way: its room is back
        // already, and it counts nothing more. Empty: no one to tell any more.
        void onGaveWay(std::function<void()> told);
        // The connection holds `bytes` unsent now, fewer than before being progress, and
        // `inMemory` bytes of replies in all (at least `bytes`: a reply's part the kernel took
        // stays in memory until the whole reply has gone), which is what the ledger counts.
        void setTo(qint64 bytes, qint64 inMemory = 0);
        bool gaveWay() const;
        UnsentReplies& ledger() const { return *ledger_; }

    private:
        friend class UnsentReplies;
        bool stalledLocked(qint64 nowMs) const { return bytes_ > 0 && nowMs - waitingSinceMs_ >= kStalledMs; }
        bool slowLocked(qint64 nowMs) const;

        std::shared_ptr<UnsentReplies> ledger_;
        const QString addressKey_;
        // Under the ledger's lock:
        std::function<void()> told_;
        qint64 bytes_ = 0;          // unsent: its pace
        qint64 held_ = 0;           // in memory: what the ledger counts
        qint64 waitingSinceMs_ = 0; // since the kernel last took any of it
        qint64 paceSinceMs_ = 0;    // since its replies began to wait, none waiting before
        qint64 taken_ = 0;          // by the kernel since then
        bool gaveWay_ = false;
    };

    // The room taken by one reply while it is made; safe on any thread. Made on its connection's
    // thread, where it never waits.
    class Claim {
    public:
        Claim(std::shared_ptr<UnsentReplies> ledger, QString addressKey);
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        // Holds `bytes` in all, when there is room for them; otherwise holds what it held and
        // says which had none. Off its connection's thread it waits while the ceiling is full of
        // replies made before it.
        Room growTo(qint64 bytes);
        // The reply is whole at `bytes`: holds them as growTo() does, and from then on gives way
        // to no reply being made.
        Room holdWhole(qint64 bytes);
        qint64 bytes() const;
        // Its room went to a reply made before it: it holds nothing and grows no more.
        bool gaveWay() const;
        // No one will take the reply (its request is gone): it holds nothing and grows no more.
        void abandon();
        // The most the reply may take now (roomLeft, its own bytes counted as its).
        qint64 roomLeft() const;
        // Which of the two bounds that room: the address's share or the ceiling of all clients.
        Room tighterBound() const;
        // Gives everything back: the reply was handed to its connection, or dropped.
        void release();
        const UnsentReplies& ledger() const { return *ledger_; }
        const QString& addressKey() const { return addressKey_; }

    private:
        friend class UnsentReplies;
        bool mayWait() const;
        Room grow(qint64 bytes, bool whole);

        std::shared_ptr<UnsentReplies> ledger_;
        const QString addressKey_;
        QThread* const home_; // its connection's
        // Under the ledger's lock:
        qint64 bytes_ = 0;
        qint64 order_ = 0; // when it first asked for room: earlier claims go first (0: not yet)
        bool gaveWay_ = false;
        bool abandoned_ = false;
        bool whole_ = false; // its reply is made: it gives way no more
    };

private:
    class Stalled;

    // The most a reply of `addressKey` holding `own` may grow to under each bound, as held now.
    struct Bounds {
        qint64 ofAddress;
        qint64 ofAll;
    };
    Bounds boundsLocked(const QString& addressKey, qint64 own) const;
    Room roomForLocked(const QString& addressKey, qint64 bytes, qint64 own);
    Room claimRoomLocked(Claim* claim, qint64 bytes);
    qint64 shareLocked(const QString& addressKey) const;
    qint64 heldLocked(const QString& addressKey) const { return unsent_.of(addressKey) + claimed_.of(addressKey); }
    // Cuts the entry of `addressKey` stalled the longest (of those below the minimum rate for
    // their age when `slow`); false when it has none.
    bool cutStalledLocked(const QString& addressKey, bool slow = false);
    // What the entries of `addressKey` that may give way hold (those below the rate, when `slow`).
    qint64 stalledLocked(const QString& addressKey, bool slow = false) const;
    Entry* longestStalledLocked(const QString& addressKey, bool slow) const;
    client_shares::limits ceilingLimits() const { return {ceiling_, ceiling_}; }
    // Of the claims holding room but `claim`: whether one asked before it; the one that asked
    // last of those whose reply is still being made.
    bool earlierClaimHoldsLocked(const Claim* claim) const;
    Claim* latestClaimLocked(const Claim* but) const;
    // Whether the claims that asked after `claim`, their replies still being made, hold enough
    // for it to grow to `bytes`.
    bool laterClaimsMakeRoomLocked(const Claim* claim, qint64 bytes) const;
    // The claim that asked last gives its room up to `claim`; false when no later one holds any.
    bool latestGivesWayLocked(const Claim* claim);
    void emptyClaimLocked(Claim* claim);

    const qint64 addressShare_;
    const qint64 ceiling_;
    const qint64 minBytesPerSec_;
    const qint64 graceMs_;
    mutable std::mutex mutex_;
    client_shares unsent_;  // entries' bytes by address: what the ceiling divides
    client_shares claimed_; // claims' bytes by address
    std::set<Entry*> entries_;
    std::set<Claim*> claims_; // those that asked for room
    qint64 claimsAsked_ = 0;
    // Told when room may have come back: an entry taken or gone, a claim's room given back.
    std::condition_variable roomBack_;
};

} // namespace tarvex::http
