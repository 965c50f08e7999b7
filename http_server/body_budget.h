#pragma once
// The bytes of request bodies that the HTTP server holds at once: all connections together
// under one cap, and the connections of one peer address (its peerCapKey: an IPv6 peer by its
// /64) under a share of it, so that one client cannot take the room of every other. Part of the
// cap is kept for small bodies (at most kSmallBody, as commands send them): large bodies
// together never hold more than the rest (the large room). Each request holds a Share: it grows
// as the body's bytes arrive (never from a declared length: a body announced and sent slowly
// holds only what it sent) and is given back whole when the request no longer holds its body.
// When the cap (for a small body) or the large room (for a large one) is full, the room is
// divided by the rule of client_shares.h among the addresses that hold bodies of that size: a
// body still arriving below the minimum rate for its age (MinimumRate::belowForAge) gives way
// first, whatever its size; then the address holding the most gives way, its oldest body still
// arriving cut (its room back at once, its connection told), as long as it would still hold
// more than the asker; otherwise the asker's share stays as it was. Small bodies are bounded by the cap only: when a large body
// finds the cap full but not the large room, the address holding the most small bodies gives way
// likewise, as long as it would still hold more than all the asker would hold. So addresses
// holding bodies at the minimum rate never keep another address's command out. Lives in the
// server's thread; its connections share it.
#include <QString>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>

#include "client_shares.h"

namespace tarvex::http {

class MinimumRate;

class BodyBudget {
public:
    // A body is small while it declares and holds no more than this.
    static constexpr qint64 kSmallBody = 64 * 1024;

    // Caps below 1 count as 1; the address share is at most the cap; the room kept for small
    // bodies at most half the cap.
    BodyBudget(qint64 cap, qint64 addressShare, qint64 keptForSmall);
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // The share of one address when none is set: a quarter of the cap, so that filling the
    // budget takes at least four addresses, each sending its bodies at the minimum rate; but at
    // least one largest body (within the cap), which one address may always send.
    static qint64 defaultAddressShare(qint64 cap, qint64 largestBody);
    // The room kept for small bodies when none is set: an eighth of the cap (32 MiB of the
    // default 256 MiB: 512 small bodies of the largest size at once, thousands of usual ones),
    // but never so much that one largest body (within the cap) no longer fits beside it.
    static qint64 defaultKeptForSmall(qint64 cap, qint64 largestBody)
    {
        return qBound<qint64>(0, qMin(cap / 8, cap - largestBody), cap);
    }

    qint64 cap() const { return cap_; }
    qint64 addressShare() const { return addressShare_; }
    qint64 keptForSmall() const { return keptForSmall_; }
    // What one address's small bodies may hold of the room kept for them while another address
    // holds small bodies too: a quarter of it, but at least one small body.
    qint64 smallShare() const { return qMax(kSmallBody, keptForSmall_ / 4); }
    // What large bodies may hold together.
    qint64 largeRoom() const { return cap_ - keptForSmall_; }
    qint64 held() const { return small_.total() + large_.total(); }
    qint64 heldFrom(const QString& addressKey) const { return small_.of(addressKey) + large_.of(addressKey); }
    qint64 heldByLarge() const { return large_.total(); }
    qint64 heldBySmall() const { return small_.total(); }

    enum class Room { Granted, BudgetFull, AddressShareFull, LargeRoomFull, GaveWay };

    class Share {
    public:
        Share(std::shared_ptr<BodyBudget> budget, QString addressKey)
            : budget_(std::move(budget)), addressKey_(std::move(addressKey))
        {
        }
        ~Share() { release(); }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Called once the share has given way to another address's body: its room is given
        // back already, and it grows no more until released.
        void onGaveWay(std::function<void()> told) { told_ = std::move(told); }

        // The body declares `bytes` in all: above kSmallBody it counts as large from its first
        // byte.
        void declare(qint64 bytes);
        // Holds `bytes` in all, when the budget, the address's share and, for a large body, the
        // large room have room for the difference, or when the heaviest holders give way for
        // it; otherwise holds what it held and says which had none (GaveWay: this share gave
        // way before). A body that grows past kSmallBody becomes large, all its bytes with it.
        Room growTo(qint64 bytes);
        // The body's bytes are arriving (it may give way) or no longer (its request is whole).
        void setArriving(bool arriving);
        // The pace its bytes arrive at, by which it is judged when its room is full (none: it
        // is never below it). Outlives the share's arriving.
        void judgeBy(const MinimumRate* pace) { pace_ = pace; }
        // Arriving below the minimum rate for its age.
        bool slow() const;
        // Gives everything back; the next body starts small.
        void release();
        qint64 bytes() const { return bytes_; }
        bool large() const { return large_; }
        bool gaveWay() const { return gaveWay_; }
        const BodyBudget& budget() const { return *budget_; }
        const QString& addressKey() const { return addressKey_; }

    private:
        friend class BodyBudget;
        // Its bytes move from the small room to the large one.
        void turnLarge();
        void giveWay();

        std::shared_ptr<BodyBudget> budget_;
        const QString addressKey_;
        std::function<void()> told_;
        const MinimumRate* pace_ = nullptr;
        qint64 bytes_ = 0;
        bool large_ = false;
        bool gaveWay_ = false;
        quint64 arrivingSince_ = 0; // its place among the bodies arriving; 0: not arriving
    };

private:
    class Arriving;

    // Room::Granted when `more` bytes (`moreHere` of them in the room of their size) fit now.
    Room fits(bool large, qint64 moreHere, qint64 more) const;
    // Makes room for `share`'s `more` bytes, the holders giving way while the rule says they
    // must; the room that had none when they no longer must.
    Room makeRoom(const Share& share, bool large, qint64 moreHere, qint64 more);
    // Cuts the oldest body of `addressKey` still arriving in the room of that size (of those
    // arriving below the minimum rate for their age when `slow`); false when it has none.
    bool cutOldestArriving(const QString& addressKey, bool large, bool slow = false);
    const Share* oldestArriving(const QString& addressKey, bool large, bool slow) const;
    client_shares& room(bool large) { return large ? large_ : small_; }
    void add(const QString& addressKey, bool large, qint64 bytes);

    const qint64 cap_;
    const qint64 addressShare_;
    const qint64 keptForSmall_;
    // A body's bytes are in one room, that of its size: what the budget and an address hold is
    // the sum of the two.
    client_shares small_; // bytes of small bodies by address
    client_shares large_; // bytes of large bodies by address
    std::map<quint64, Share*> arriving_; // oldest first
    quint64 nextArriving_ = 1;
};

} // namespace tarvex::http
