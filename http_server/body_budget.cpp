#include "body_budget.h"

#include "minimum_rate.h"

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

// The bodies of one room as the rule sees them: an address gives way by its oldest body still
// arriving in that room, of those below the minimum rate for their age first. Small bodies are bounded by the whole only, so when they give way the
// room they make is the whole's: `wholeFor` bytes.
class BodyBudget::Arriving : public client_shares::holdings {
public:
    Arriving(BodyBudget& budget, bool large, qint64 wholeFor = -1)
        : budget_(budget), large_(large), wholeFor_(wholeFor)
    {
    }

    bool fits(const client_shares& shares, qint64 amount, const client_shares::limits& l) const override
    {
        if (wholeFor_ >= 0)
            return wholeFor_ <= budget_.cap_ - budget_.held();
        return client_shares::holdings::fits(shares, amount, l);
    }
    bool slow(const QString& addressKey) const override
    {
        return budget_.oldestArriving(addressKey, large_, true) != nullptr;
    }
    bool give_way(const QString& addressKey, bool slow) override
    {
        return budget_.cutOldestArriving(addressKey, large_, slow);
    }

private:
    BodyBudget& budget_;
    const bool large_;
    const qint64 wholeFor_;
};

BodyBudget::Room BodyBudget::makeRoom(const Share& share, bool large, qint64 moreHere, qint64 more)
{
    const QString& asker = share.addressKey();
    if (!large) {
        Arriving small(*this, false, more);
        small_.make_room(asker, more, {keptForSmall_, smallShare()}, small);
        return fits(false, moreHere, more);
    }
    Arriving largeBodies(*this, true);
    if (large_.make_room(asker, moreHere, {largeRoom(), addressShare_}, largeBodies) != client_shares::verdict::granted)
        return fits(true, moreHere, more);
    // Its room has space but the whole has none: small bodies hold the rest, past their room.
    // The asker counts with all it would hold, as the heaviest must still hold more than that.
    Arriving small(*this, false, more);
    small_.make_room(asker, heldFrom(asker) + more - small_.of(asker), {keptForSmall_, addressShare_}, small);
    return fits(true, moreHere, more);
}

const BodyBudget::Share* BodyBudget::oldestArriving(const QString& addressKey, bool large, bool slow) const
{
    for (const auto& [since, share] : arriving_)
        if (share->addressKey() == addressKey && share->large() == large && (!slow || share->slow()))
            return share;
    return nullptr;
}

bool BodyBudget::cutOldestArriving(const QString& addressKey, bool large, bool slow)
{
    Share* oldest = const_cast<Share*>(oldestArriving(addressKey, large, slow));
    if (!oldest)
        return false;
    oldest->giveWay();
    return true;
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

bool BodyBudget::Share::slow() const
{
    return pace_ && pace_->belowForAge(bytes_);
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
