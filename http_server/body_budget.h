#pragma once
// The bytes of request bodies that the HTTP server holds at once: all connections together
// under one cap, and the connections of one peer address (its peerCapKey: an IPv6 peer by its
// /64) under a share of it, so that one client cannot take the room of every other. Part of the
// cap is kept for small bodies (at most kSmallBody, as commands send them): large bodies
// together never hold more than the rest, so a few addresses holding large bodies at the
// minimum rate leave every other client room for its commands. Each request holds a Share: it
// grows as the body's bytes arrive (never from a declared length: a body announced and sent
// slowly holds only what it sent) and is given back whole when the request no longer holds its
// body. A share that cannot grow stays as it was. Lives in the server's thread; its connections
// share it.
#include <QString>
#include <QtGlobal>

#include <memory>

#include "bytes_by_address.h"

namespace tarvex::http {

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
    // What large bodies may hold together.
    qint64 largeRoom() const { return cap_ - keptForSmall_; }
    qint64 held() const { return held_.total(); }
    qint64 heldFrom(const QString& addressKey) const { return held_.of(addressKey); }
    qint64 heldByLarge() const { return heldByLarge_; }

    enum class Room { Granted, BudgetFull, AddressShareFull, LargeRoomFull };

    class Share {
    public:
        Share(std::shared_ptr<BodyBudget> budget, QString addressKey)
            : budget_(std::move(budget)), addressKey_(std::move(addressKey))
        {
        }
        ~Share() { release(); }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // The body declares `bytes` in all: above kSmallBody it counts as large from its first
        // byte.
        void declare(qint64 bytes);
        // Holds `bytes` in all, when the budget, the address's share and, for a large body, the
        // large bodies' room have room for the difference; otherwise holds what it held and
        // says which had none. A body that grows past kSmallBody becomes large, all its bytes
        // with it.
        Room growTo(qint64 bytes);
        // Gives everything back; the next body starts small.
        void release();
        qint64 bytes() const { return bytes_; }
        bool large() const { return large_; }
        const BodyBudget& budget() const { return *budget_; }
        const QString& addressKey() const { return addressKey_; }

    private:
        std::shared_ptr<BodyBudget> budget_;
        const QString addressKey_;
        qint64 bytes_ = 0;
        bool large_ = false;
    };

private:
    const qint64 cap_;
    const qint64 addressShare_;
    const qint64 keptForSmall_;
    BytesByAddress held_;
    qint64 heldByLarge_ = 0;
};

} // namespace tarvex::http
