#pragma once
// The bytes of request bodies that the HTTP server holds at once: all connections together
// under one cap, and the connections of one peer address (its peerCapKey: an IPv6 peer by its
// /64) under a share of it, so that one client cannot take the room of every other. Part of the
// cap is kept for small bodies (at most kSmallBody, as commands send them): large bodies
// together never hold more than the rest (the large room). Each request holds a Share: it takes
// room for the bytes its connection has read and is about to hand on, never from a declared
// length (a body announced and sent slowly holds only what it sent), and gives it back whole
// when the request no longer holds its body.
// When the cap (for a small body) or the large room (for a large one) is full, bodies still
// arriving in the room of that size give way to the asker, whatever their sizes, in this order
// (the rule of client_shares.h, each kind before the next): a body below its minimum rate for
// its age (MinimumRate::belowForAge), its address's oldest; then a body of an address that
// closed a body of its own before it was whole lately (closedEarly: a churning address), to an
// asker whose address did not, its newest; then a body arriving slower than the asker now (its
// bytes over its last few seconds, RecentPace; an asker whose declared bytes have all come is
// faster than any body still arriving), its newest. Of the
// addresses with such a body, the one holding the most in that room gives way first. A body that
// keeps its minimum rate never gives way to one merely younger or slower (a newcomer's first
// read is no pace, its age alone makes it no lighter, and a burst long past makes no body fast
// now), nor, unless its own address churns,
// to an asker whose address churns: an address that closes its bodies unfinished and opens them
// again, to look young and fast, costs only itself.
// Small bodies are bounded by the cap only: when a large body finds the cap full but not the
// large room, small bodies give way to it likewise. So addresses holding bodies at the minimum
// rate never keep another address's command out, and light addresses trickling into the large
// room never keep an honest large body out.
// A declared body whose first bytes find no room, no one giving way, waits, unread and holding
// nothing (wait): first come, first served, each room's first waiter has the room that frees kept for it until it has its
// whole length, then takes it at once; meanwhile bodies that come in after it take only what is
// beyond, or make room by the rule, while those in before it go on. Lives in the server's thread; its connections share it.
#include <QString>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "client_shares.h"
#include "recent_pace.h"

namespace tarvex::http {

class MinimumRate;

class BodyBudget {
public:
    // A body is small while it declares and holds no more than this.
    static constexpr qint64 kSmallBody = 64 * 1024;

    // How long an address that closed a body before it was whole counts as churning, when no
    // time is given: the default grace of a large body.
    static constexpr qint64 kDefaultChurnMemoryMs = 30000;

    // Caps below 1 count as 1; the address share is at most the cap; the room kept for small
    // bodies at most half the cap. An address that closes a body early churns for
    // `churnMemoryMs` after.
    BodyBudget(qint64 cap, qint64 addressShare, qint64 keptForSmall, qint64 churnMemoryMs = kDefaultChurnMemoryMs);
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
    // Whether `addressKey` closed a body before it was whole within the churn memory.
    bool churning(const QString& addressKey) const;
    // The addresses whose early closes it remembers now, some past the memory, not dropped yet.
    size_t rememberedEarlyCloses() const { return closedEarlyAt_.size(); }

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

        // The body declares `bytes` in all (0: none, or chunked): above kSmallBody it counts as
        // large from its first byte.
        void declare(qint64 bytes);
        // `bytes` in all have arrived: holds them, when the budget, the address's share and, for
        // a large body, the large room have room for what it did not hold yet, or when holders
        // give way for it; otherwise holds what it held and says which had none (GaveWay: this
        // share gave way before). A body that grows past kSmallBody becomes large, all its
        // bytes with it.
        Room growTo(qint64 bytes);
        // Holds `bytes` in all ahead of their arrival, as growTo does. A body that waited keeps
        // what it holds ahead until it has arrived; others give back what did not come in the
        // read (settle).
        Room holdAhead(qint64 bytes);
        // Holds no more than has arrived, but what a body that waited was kept.
        void settle();
        // Found no room for its first bytes: waits for `need` bytes, holding nothing; `onRoom`
        // is called when there may be room for them now, to ask again. Stops waiting once it
        // holds them.
        void wait(qint64 need, std::function<void()> onRoom);
        void stopWaiting();
        bool waiting() const { return waitingSince_ != 0; }
        // The body's bytes are arriving (it may give way) or no longer (its request is whole).
        void setArriving(bool arriving);
        // The pace its bytes arrive at, by which it is judged when its room is full (none: it
        // is never below it). Outlives the share's arriving.
        void judgeBy(const MinimumRate* pace) { pace_ = pace; }
        // Arriving below the minimum rate for its age.
        bool slow() const;
        // Whether, with `arrived` bytes come, it arrives faster than `other` now (RecentPace), or
        // has all its declared bytes, done arriving.
        bool arrivesFaster(qint64 arrived, const Share& other) const;
        // Its connection was closed by the client before the body was whole: its address churns.
        void closedEarly();
        // Gives everything back; the next body starts small.
        void release();
        qint64 bytes() const { return bytes_; }
        qint64 received() const { return received_; }
        bool large() const { return large_; }
        bool gaveWay() const { return gaveWay_; }
        const BodyBudget& budget() const { return *budget_; }
        const QString& addressKey() const { return addressKey_; }

    private:
        friend class BodyBudget;
        Room hold(qint64 bytes);
        // Its bytes move from the small room to the large one.
        void turnLarge();
        void giveWay();

        std::shared_ptr<BodyBudget> budget_;
        const QString addressKey_;
        std::function<void()> told_;
        const MinimumRate* pace_ = nullptr;
        qint64 declared_ = 0;
        qint64 bytes_ = 0;    // held
        qint64 received_ = 0; // of them, arrived
        bool large_ = false;
        bool gaveWay_ = false;
        quint64 arrivingSince_ = 0; // its place among the bodies arriving; 0: not arriving
        RecentPace recent_;         // since it began to arrive
        quint64 waitingSince_ = 0;  // its place among the bodies waiting; 0: not waiting
        bool waitsInLarge_ = false; // the room it waits in
        qint64 need_ = 0;           // while waiting: the bytes it waits for
        std::function<void()> onRoom_;
        bool woken_ = false; // told of room, not asked again yet
        bool kept_ = false;  // it waited, and holds the room kept for it
        quint64 cameIn_ = 0; // when it first held a byte, on the waiting line's count
    };

private:
    class Arriving;

    // Room::Granted when `more` bytes (`moreHere` of them in the room of their size) fit now
    // beside `kept` for a waiter.
    Room fits(bool large, qint64 moreHere, qint64 more, qint64 kept) const;
    // Makes room for `share`'s `more` bytes, the holders giving way while the rule says they
    // must; the room that had none when they no longer must.
    Room makeRoom(const Share& share, bool large, qint64 moreHere, qint64 more, qint64 arrived);
    // The room free for bodies of that size now.
    qint64 freeIn(bool large) const;
    // Of it, what is kept for that room's first waiter from `asker`: from each body that came in
    // after it began to wait.
    qint64 keptFor(bool large, const Share& asker) const;
    // Tells each room's first waiter when the room free has what it waits for.
    void wakeWaiters();
    void noteClosedEarly(const QString& addressKey);
    client_shares& room(bool large) { return large ? large_ : small_; }
    void add(const QString& addressKey, bool large, qint64 bytes);

    const qint64 cap_;
    const qint64 addressShare_;
    const qint64 keptForSmall_;
    // A body's bytes are in one room, that of its size: what the budget and an address hold is
    // the sum of the two.
    client_shares small_; // bytes of small bodies by address
    client_shares large_; // bytes of large bodies by address
    std::unordered_map<QString, std::map<quint64, Share*>> arriving_; // by address, oldest first
    quint64 nextArriving_ = 1;
    std::map<quint64, Share*> waiting_[2]; // by room (large: 1), first come first
    quint64 nextWaiting_ = 1;
    // When each address last closed a body early, on the monotonic clock; those past the churn
    // memory are dropped as the map grows.
    const qint64 churnMemoryMs_;
    std::unordered_map<QString, qint64> closedEarlyAt_;
    size_t pruneClosedAt_ = 64;
};

} // namespace tarvex::http
