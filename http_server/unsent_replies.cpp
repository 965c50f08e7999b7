#include "unsent_replies.h"

namespace tarvex::http {

bool UnsentReplies::mayTake(const QString& addressKey, qint64 bytes) const
{
    if (bytes <= kAlwaysSent)
        return true;
    const qint64 held = heldFor(addressKey);
    return held == 0 || bytes <= addressShare_ - held;
}

void UnsentReplies::add(const QString& addressKey, qint64 bytes)
{
    held_ += bytes;
    auto found = heldByAddress_.find(addressKey);
    if (found == heldByAddress_.end())
        found = heldByAddress_.insert(addressKey, 0);
    found.value() += bytes;
    if (found.value() <= 0)
        heldByAddress_.erase(found);
}

void UnsentReplies::Entry::setTo(qint64 bytes)
{
    if (bytes == bytes_)
        return;
    ledger_->add(addressKey_, bytes - bytes_);
    bytes_ = bytes;
}

} // namespace tarvex::http
