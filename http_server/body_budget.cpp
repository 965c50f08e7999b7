#include "body_budget.h"

namespace tarvex::http {

BodyBudget::BodyBudget(qint64 cap, qint64 addressShare, qint64 keptForSmall)
    : cap_(qMax<qint64>(1, cap)), addressShare_(qBound<qint64>(1, addressShare, cap_)),
      keptForSmall_(qBound<qint64>(0, keptForSmall, cap_ / 2))
{
}

qint64 BodyBudget::defaultAddressShare(qint64 cap, qint64 largestBody)
{
    return qMax(cap / 4, qMin(largestBody, cap));
}

BodyBudget::Room BodyBudget::fits(bool large, qint64 moreHere, qint64 more) const
{
    if (more > cap_ - held())
        return Room::BudgetFull;
    if (large && moreHere > largeRoom() - heldByLarge())
        return Room::LargeRoomFull;
    return Room::Granted;
}

BodyBudget::Room BodyBudget::makeRoom(const Share& share, bool large, qint64 moreHere, qint64 more)
{
    const client_shares::limits limits = large ? client_shares::limits{largeRoom(), addressShare_}
                                               : client_shares::limits{keptForSmall_, smallShare()};
    for (;;) {
        const Room full = fits(large, moreHere, more);
        if (full == Room::Granted)
            return full;
        const client_shares::decision d = room(large).ask(share.addressKey(), moreHere, limits);
        const bool madeRoom = d.what == client_shares::verdict::make_room
                                  ? cutOldestArriving(d.give_way, large)
                                  // its room has space but the whole has none: small bodies hold the rest
                                  : large && d.what == client_shares::verdict::granted && smallGiveWay(share, more);
        if (!madeRoom)
            return full;
    }
}

bool BodyBudget::smallGiveWay(const Share& share, qint64 more)
{
    // Small bodies are bounded only by the whole, so they may hold bytes of the large room; the
    // asker counts with all it would hold, as the heaviest must still hold more than that.
    const QString& asker = share.addressKey();
    const qint64 whole = heldFrom(asker) + more;
    const client_shares::decision d =
        small_.ask(asker, whole - small_.of(asker), client_shares::limits{keptForSmall_, addressShare_});
    return d.what == client_shares::verdict::make_room && cutOldestArriving(d.give_way, false);
}

bool BodyBudget::cutOldestArriving(const QString& addressKey, bool large)
{
    for (const auto& [since, share] : arriving_)
        if (share->addressKey() == addressKey && share->large() == large) {
            share->giveWay();
            return true;
        }
    return false;
}

void BodyBudget::add(const QString& addressKey, bool large, qint64 bytes)
{
    room(large).add(addressKey, bytes);
}

void BodyBudget::Share::declare(qint64 bytes)
{
    if (bytes > kSmallBody && !large_)
        turnLarge();
}

void BodyBudget::Share::turnLarge()
{
    budget_->add(addressKey_, false, -bytes_);
    budget_->add(addressKey_, true, bytes_);
    large_ = true;
}

BodyBudget::Room BodyBudget::Share::growTo(qint64 bytes)
{
    if (gaveWay_)
        return Room::GaveWay;
    const qint64 more = bytes - bytes_;
    if (more <= 0)
        return Room::Granted;
    if (more > budget_->addressShare_ - budget_->heldFrom(addressKey_))
        return Room::AddressShareFull;
    const bool large = large_ || bytes > kSmallBody;
    // A body turning large brings the bytes it held as a small one.
    const qint64 moreHere = large && !large_ ? bytes : more;
    const Room room = budget_->makeRoom(*this, large, moreHere, more);
    if (room != Room::Granted)
        return room;
    if (large && !large_)
        turnLarge();
    budget_->add(addressKey_, large_, more);
    bytes_ = bytes;
    return Room::Granted;
}

void BodyBudget::Share::setArriving(bool arriving)
{
    if (arriving == (arrivingSince_ != 0))
        return;
    if (arriving) {
        arrivingSince_ = budget_->nextArriving_++;
        budget_->arriving_.emplace(arrivingSince_, this);
    } else {
        budget_->arriving_.erase(arrivingSince_);
        arrivingSince_ = 0;
    }
}

void BodyBudget::Share::giveWay()
{
    const std::function<void()> told = told_;
    release();
    gaveWay_ = true;
    if (told)
        told();
}

void BodyBudget::Share::release()
{
    setArriving(false);
    if (bytes_ > 0)
        budget_->add(addressKey_, large_, -bytes_);
    bytes_ = 0;
    large_ = false;
    gaveWay_ = false;
}

} // namespace tarvex::http
