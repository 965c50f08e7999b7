#include "unsent_replies.h"

#include <limits>

namespace tarvex::http {

UnsentReplies::UnsentReplies(qint64 addressShare, qint64 ceiling)
    : addressShare_(qMax<qint64>(1, addressShare)), ceiling_(qMax(addressShare_, ceiling))
{
}

qint64 UnsentReplies::heldFor(const QString& addressKey) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.of(addressKey);
}

qint64 UnsentReplies::shareFor(const QString& addressKey) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shareLocked(addressKey);
}

QString UnsentReplies::heldUnder(Room bound, const QString& addressKey) const
{
    if (bound == Room::CeilingFull)
        return QStringLiteral("%1 of the %2 bytes of replies all clients may leave unread (HTTP_MAX_UNSENT_REPLY_BYTES)")
            .arg(held())
            .arg(ceiling());
    return QStringLiteral("%1 of the %2 bytes of replies one address may leave unread now "
                          "(HTTP_MAX_UNSENT_REPLY_BYTES_PER_ADDRESS)")
        .arg(heldFor(addressKey))
        .arg(shareFor(addressKey));
}

qint64 UnsentReplies::held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.total();
}

UnsentReplies::Room UnsentReplies::roomFor(const QString& addressKey, qint64 bytes, qint64 own) const
{
    if (bytes <= kAlwaysSent || bytes <= own)
        return Room::Granted;
    std::lock_guard<std::mutex> lock(mutex_);
    return roomForLocked(addressKey, bytes, own);
}

UnsentReplies::Room UnsentReplies::roomForLocked(const QString& addressKey, qint64 bytes, qint64 own) const
{
    if (bytes <= kAlwaysSent || bytes <= own)
        return Room::Granted;
    const Bounds b = boundsLocked(addressKey, own);
    if (bytes > b.ofAll)
        return Room::CeilingFull;
    if (bytes > b.ofAddress)
        return Room::AddressShareFull;
    return Room::Granted;
}

UnsentReplies::Bounds UnsentReplies::boundsLocked(const QString& addressKey, qint64 own) const
{
    // A reply whose address holds nothing else is bound by the ceiling alone.
    const qint64 others = held_.of(addressKey) - own;
    const qint64 ofAddress = others > 0 ? shareLocked(addressKey) - others : std::numeric_limits<qint64>::max();
    return {ofAddress, ceiling_ - (held_.total() - own)};
}

qint64 UnsentReplies::shareLocked(const QString& addressKey) const
{
    const bool alone = held_.total() == held_.of(addressKey);
    return alone ? qMax(addressShare_, ceiling_ - addressShare_) : addressShare_;
}

qint64 UnsentReplies::roomLeft(const QString& addressKey, qint64 own) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Bounds b = boundsLocked(addressKey, own);
    return qMax(kAlwaysSent, qMin(b.ofAddress, b.ofAll));
}

void UnsentReplies::Entry::setTo(qint64 bytes)
{
    if (bytes == bytes_)
        return;
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    ledger_->addLocked(addressKey_, bytes - bytes_);
    bytes_ = bytes;
}

UnsentReplies::Room UnsentReplies::Claim::growTo(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    if (bytes <= bytes_)
        return Room::Granted;
    const Room room = ledger_->roomForLocked(addressKey_, bytes, bytes_);
    if (room == Room::Granted) {
        ledger_->addLocked(addressKey_, bytes - bytes_);
        bytes_ = bytes;
    }
    return room;
}

qint64 UnsentReplies::Claim::bytes() const
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    return bytes_;
}

qint64 UnsentReplies::Claim::roomLeft() const
{
    return ledger_->roomLeft(addressKey_, bytes());
}

UnsentReplies::Room UnsentReplies::Claim::tighterBound() const
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    const Bounds b = ledger_->boundsLocked(addressKey_, bytes_);
    return b.ofAddress < b.ofAll ? Room::AddressShareFull : Room::CeilingFull;
}

void UnsentReplies::Claim::release()
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    if (bytes_ > 0)
        ledger_->addLocked(addressKey_, -bytes_);
    bytes_ = 0;
}

} // namespace tarvex::http
