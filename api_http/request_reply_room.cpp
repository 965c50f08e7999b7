/*
 * Words the refusal a client reads when its reply finds no room, from the claim's state and the
 * ledger's figures at the time of the call.
 */
#include "request_reply_room.h"

namespace tarvex::http {

QString RequestReplyRoom::why_no_room() const
{
    // Checked first: a claim that gave way reports the ceiling's figure, whichever bound is
    // tighter.
    if (claim_->gaveWay())
        return QStringLiteral("No room now: %1 are held by replies not read yet, and this one gave way to a reply "
                              "asked before it; ask again later")
            .arg(claim_->ledger().heldUnder(UnsentReplies::Room::CeilingFull, claim_->addressKey()));
    const QString held = claim_->ledger().heldUnder(claim_->tighterBound(), claim_->addressKey());
    return QStringLiteral("No room now for a reply above %1 bytes: %2 are held by replies not read yet; ask again "
                          "later")
        .arg(left())
        .arg(held);
}

} // namespace tarvex::http
