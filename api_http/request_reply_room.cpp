#include "request_reply_room.h"

namespace tarvex::http {

QString RequestReplyRoom::why_no_room() const
{
    const QString held = claim_->ledger().heldUnder(claim_->tighterBound(), claim_->addressKey());
    return QStringLiteral("No room now for a reply above %1 bytes: %2 are held by replies not read yet; ask again "
                          "later")
        .arg(left())
        .arg(held);
}

} // namespace tarvex::http
