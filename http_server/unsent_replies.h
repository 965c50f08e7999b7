#pragma once
// The reply bytes the HTTP server holds for clients that have not read them yet, counted per
// peer address (its peerCapKey: an IPv6 peer by its /64). A client that asks for large replies
// on many connections and reads none would otherwise keep them all in memory until each
// connection's idle time-out. A reply may be handed to a connection when it is small, when its
// address holds nothing unsent, or when it fits in what is left of the address's share; any
// other reply is refused on its own connection, so one address's unread replies never cost
// another address anything. Each connection holds an Entry that follows its unsent bytes.
// Lives in the server's thread; its connections share it.
#include <QString>
#include <QtGlobal>

#include <memory>

#include "bytes_by_address.h"

namespace tarvex::http {

class UnsentReplies {
public:
    // A reply of at most this many bytes always goes out (an acknowledgement, an error).
    static constexpr qint64 kAlwaysSent = 64 * 1024;

    // A share below 1 counts as 1.
    explicit UnsentReplies(qint64 addressShare) : addressShare_(qMax<qint64>(1, addressShare)) {}
    UnsentReplies(const UnsentReplies&) = delete;
    UnsentReplies& operator=(const UnsentReplies&) = delete;

    qint64 addressShare() const { return addressShare_; }
    qint64 heldFor(const QString& addressKey) const { return held_.of(addressKey); }
    qint64 held() const { return held_.total(); }

    // Whether a reply of `bytes` may be handed to a connection of `addressKey` now.
    bool mayTake(const QString& addressKey, qint64 bytes) const;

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
        bool mayTake(qint64 bytes) const { return ledger_->mayTake(addressKey_, bytes); }
        const UnsentReplies& ledger() const { return *ledger_; }

    private:
        std::shared_ptr<UnsentReplies> ledger_;
        const QString addressKey_;
        qint64 bytes_ = 0;
    };

private:
    const qint64 addressShare_;
    BytesByAddress held_;
};

} // namespace tarvex::http
