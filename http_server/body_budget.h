#pragma once
// The bytes of request bodies that the HTTP server holds at once: all connections together
// under one cap, and the connections of one peer address (its peerCapKey: an IPv6 peer by its
// /64) under a share of it, so that one client cannot take the room of every other. Each
// request holds a Share: it grows as the body's bytes arrive (never from a declared length: a
// body announced and sent slowly holds only what it sent) and is given back whole when the
// request no longer holds its body. A share that cannot grow stays as it was. Lives in the
// server's thread; its connections share it.
#include <QString>
#include <QtGlobal>

#include <memory>

#include "bytes_by_address.h"

namespace tarvex::http {

class BodyBudget {
public:
    // Caps below 1 count as 1; the address share is at most the cap.
    BodyBudget(qint64 cap, qint64 addressShare);
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // The share of one address when none is set: a quarter of the cap, so that filling the
    // budget takes at least four addresses, each sending its bodies at the minimum rate; but at
    // least one largest body (within the cap), which one address may always send.
    static qint64 defaultAddressShare(qint64 cap, qint64 largestBody);

    qint64 cap() const { return cap_; }
    qint64 addressShare() const { return addressShare_; }
    qint64 held() const { return held_.total(); }
    qint64 heldFrom(const QString& addressKey) const { return held_.of(addressKey); }

    enum class Room { Granted, BudgetFull, AddressShareFull };

    class Share {
    public:
        Share(std::shared_ptr<BodyBudget> budget, QString addressKey)
            : budget_(std::move(budget)), addressKey_(std::move(addressKey))
        {
        }
        ~Share() { release(); }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Holds `bytes` in all, when both the budget and the address's share have room for
        // the difference; otherwise holds what it held and says which had none.
        Room growTo(qint64 bytes);
        // Gives everything back.
        void release();
        qint64 bytes() const { return bytes_; }
        const BodyBudget& budget() const { return *budget_; }
        const QString& addressKey() const { return addressKey_; }

    private:
        std::shared_ptr<BodyBudget> budget_;
        const QString addressKey_;
        qint64 bytes_ = 0;
    };

private:
    const qint64 cap_;
    const qint64 addressShare_;
    BytesByAddress held_;
};

} // namespace tarvex::http
