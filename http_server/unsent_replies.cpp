#include "unsent_replies.h"

namespace tarvex::http {

bool UnsentReplies::mayTake(const QString& addressKey, qint64 bytes) const
{
    if (bytes <= kAlwaysSent)
        return true;
    const qint64 held = heldFor(addressKey);
    return held == 0 || bytes <= addressShare_ - held;
}

void UnsentReplies::Entry::setTo(qint64 bytes)
{
    if (bytes == bytes_)
        return;
    ledger_->held_.add(addressKey_, bytes - bytes_);
    bytes_ = bytes;
}

} // namespace tarvex::http
