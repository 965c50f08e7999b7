#pragma once
// The room of one HTTP request's reply among the replies the server holds unread
// (HttpRequest::replyClaim: the request's address's share and the ceiling of all clients), in
// the form the command handlers take it as they write the reply (reply_room.h). The claim goes
// on counting until the reply is written or nothing holds this room any more. Safe on any thread.
#include <memory>

#include "reply_room.h"
#include "unsent_replies.h"

namespace tarvex::http {

class RequestReplyRoom : public reply_room {
public:
    explicit RequestReplyRoom(std::shared_ptr<UnsentReplies::Claim> claim) : claim_(std::move(claim)) {}

    qint64 left() const override { return claim_->roomLeft(); }
    bool hold(qint64 bytes) override { return claim_->growTo(bytes) == UnsentReplies::Room::Granted; }
    bool hold_whole(qint64 bytes) override { return claim_->holdWhole(bytes) == UnsentReplies::Room::Granted; }
    QString why_no_room() const override;

private:
    std::shared_ptr<UnsentReplies::Claim> claim_;
};

} // namespace tarvex::http
