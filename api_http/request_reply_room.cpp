#include "request_reply_room.h"

namespace tarvex::http {

QString RequestReplyRoom::why_no_room() const
{
    const UnsentReplies& ledger = claim_->ledger();
    const bool ofAll = claim_->tighterBound() == UnsentReplies::Room::CeilingFull;
    const QString held = ofAll ? QStringLiteral("%1 of the %2 bytes of replies all clients may leave unread "
                                                "(HTTP_MAX_UNSENT_REPLY_BYTES)")
                                     .arg(ledger.held())
                                     .arg(ledger.ceiling())
                               : QStringLiteral("%1 of the %2 bytes of replies one address may leave unread "
                                                "now (HTTP_MAX_UNSENT_REPLY_BYTES_PER_ADDRESS)")
                                     .arg(ledger.heldFor(claim_->addressKey()))
                                     .arg(ledger.shareFor(claim_->addressKey()));
    return QStringLiteral("No room now for a reply above %1 bytes: %2 are held by replies not read yet; ask again "
                          "later")
        .arg(left())
        .arg(held);
}

} // namespace tarvex::http
