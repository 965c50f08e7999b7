#pragma once
// The reply bytes the HTTP server holds for clients that have not read them yet, counted per
// peer address (its peerCapKey: an IPv6 peer by its /64) and for all clients together. Clients
// that ask for large replies on many connections, from one address or from many, and read none
// would otherwise keep them all in memory until each connection's idle time-out. Two things
// hold room: the bytes a connection has not handed to the kernel yet (its Entry), and a reply
// still being made on another thread (its Claim, which grows as the reply is written, so that a
// reply without room is refused as soon as it would pass it, before it is whole). A reply of at
// most kAlwaysSent always has room (an acknowledgement, an error); a larger one has room when
// it fits under the ceiling of all clients and either its address holds nothing else or it fits
// in what is left of the address's share. The share binds only while another address holds
// room: an address alone may hold all of the ceiling but one share, kept so that a newcomer's
// large reply still fits. Entries live in the server's thread; a claim may grow on any thread,
// so the ledger takes a lock.
#include <QString>
#include <QtGlobal>

#include <memory>
#include <mutex>

#include "bytes_by_address.h"

namespace tarvex::http {

class UnsentReplies {
public:
    // A reply of at most this many bytes always goes out.
    static constexpr qint64 kAlwaysSent = 64 * 1024;

    // A share below 1 counts as 1; the ceiling is at least one address's share.
    UnsentReplies(qint64 addressShare, qint64 ceiling);
    UnsentReplies(const UnsentReplies&) = delete;
    UnsentReplies& operator=(const UnsentReplies&) = delete;

    qint64 addressShare() const { return addressShare_; }
    qint64 ceiling() const { return ceiling_; }
    qint64 heldFor(const QString& addressKey) const;
    // What `addressKey` may hold now: its share, or all of the ceiling but one share while no
    // other address holds any.
    qint64 shareFor(const QString& addressKey) const;
    qint64 held() const;

    enum class Room { Granted, AddressShareFull, CeilingFull };
    // What `bound` (AddressShareFull or CeilingFull) holds now, as the 503 texts tell it:
    // "<held> of the <bound> bytes of replies ... (<its setting>)".
    QString heldUnder(Room bound, const QString& addressKey) const;
    // Whether a reply of `bytes` may be held for `addressKey` now, `own` of them held already.
    Room roomFor(const QString& addressKey, qint64 bytes, qint64 own = 0) const;
    bool mayTake(const QString& addressKey, qint64 bytes, qint64 own = 0) const
    {
        return roomFor(addressKey, bytes, own) == Room::Granted;
    }
    // The most a reply of `addressKey` that holds `own` may take now: never below kAlwaysSent.
    qint64 roomLeft(const QString& addressKey, qint64 own = 0) const;

    // What one connection has not handed to the kernel yet.
    class Entry {
    public:
        Entry(std::shared_ptr<UnsentReplies> ledger, QString addressKey)
            : ledger_(std::move(ledger)), addressKey_(std::move(addressKey))
        {
        }
        ~Entry() { setTo(0); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // The connection holds `bytes` unsent now.
        void setTo(qint64 bytes);
        const UnsentReplies& ledger() const { return *ledger_; }

    private:
        std::shared_ptr<UnsentReplies> ledger_;
        const QString addressKey_;
        qint64 bytes_ = 0;
    };

    // The room taken by one reply while it is made; safe on any thread.
    class Claim {
    public:
        Claim(std::shared_ptr<UnsentReplies> ledger, QString addressKey)
            : ledger_(std::move(ledger)), addressKey_(std::move(addressKey))
        {
        }
        ~Claim() { release(); }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        // Holds `bytes` in all, when there is room for them; otherwise holds what it held and
        // says which had none.
        Room growTo(qint64 bytes);
        qint64 bytes() const;
        // The most the reply may take now (roomLeft, its own bytes counted as its).
        qint64 roomLeft() const;
        // Which of the two bounds that room: the address's share or the ceiling of all clients.
        Room tighterBound() const;
        // Gives everything back: the reply was handed to its connection, or dropped.
        void release();
        const UnsentReplies& ledger() const { return *ledger_; }
        const QString& addressKey() const { return addressKey_; }

    private:
        std::shared_ptr<UnsentReplies> ledger_;
        const QString addressKey_;
        qint64 bytes_ = 0; // under the ledger's lock
    };

private:
    // The most a reply of `addressKey` holding `own` may grow to under each bound.
    struct Bounds {
        qint64 ofAddress;
        qint64 ofAll;
    };
    Bounds boundsLocked(const QString& addressKey, qint64 own) const;
    Room roomForLocked(const QString& addressKey, qint64 bytes, qint64 own) const;
    qint64 shareLocked(const QString& addressKey) const;
    void addLocked(const QString& addressKey, qint64 bytes) { held_.add(addressKey, bytes); }

    const qint64 addressShare_;
    const qint64 ceiling_;
    mutable std::mutex mutex_;
    BytesByAddress held_;
};

} // namespace tarvex::http
