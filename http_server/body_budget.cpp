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

BodyBudget::Room BodyBudget::fits(bool large, qint64 moreHere, qint64 more, qint64 kept) const
{
    if (more > cap_ - held() - kept)
        return Room::BudgetFull;
    if (large && moreHere > largeRoom() - heldByLarge() - kept)
        return Room::LargeRoomFull;
    return Room::Granted;
}

// The bodies of one room as the rule sees them: an address gives way by its oldest body still
// arriving in that room, of those below the minimum rate for their age first, and weighs what
// its bodies weigh; the asker's body counts with what it asks. The room kept for a waiter
// (`kept`) is not the asker's. Small bodies are bounded by the whole only, so when they give
// way the room they make is the whole's: `wholeFor` bytes.
class BodyBudget::Arriving : public client_shares::holdings {
public:
    Arriving(BodyBudget& budget, bool large, const Share& asker, qint64 kept, qint64 wholeFor = -1)
        : budget_(budget), large_(large), asker_(asker), kept_(kept), wholeFor_(wholeFor)
    {
    }

    bool fits(const client_shares& shares, qint64 amount, const client_shares::limits& l) const override
    {
        if (wholeFor_ >= 0)
            return wholeFor_ <= budget_.cap_ - budget_.held() - kept_;
        return shares.total() + amount <= l.ceiling - kept_;
    }
    bool slow(const QString& addressKey) const override { return oldest(addressKey, true) != nullptr; }
    bool may_give_way(const QString& addressKey) const override { return oldest(addressKey, false) != nullptr; }
    qint64 weight(const client_shares& shares, const QString& addressKey, qint64 more) const override;
    bool give_way(const QString& addressKey, bool slow) override
    {
        Share* body = oldest(addressKey, slow);
        if (!body)
            return false;
        body->giveWay();
        return true;
    }

private:
    Share* oldest(const QString& addressKey, bool slow) const
    {
        const auto found = budget_.arriving_.find(addressKey);
        if (found != budget_.arriving_.end())
            for (const auto& [since, body] : found->second)
                if (body->large() == large_ && !body->waiting() && (!slow || body->slow()))
                    return body;
        return nullptr;
    }

    BodyBudget& budget_;
    const bool large_;
    const Share& asker_;
    const qint64 kept_;
    const qint64 wholeFor_;
};

// Bodies no longer arriving (whole, being answered) weigh their bytes.
qint64 BodyBudget::Arriving::weight(const client_shares& shares, const QString& addressKey, qint64 more) const
{
    double weight = double(shares.of(addressKey));
    const auto found = budget_.arriving_.find(addressKey);
    if (found != budget_.arriving_.end())
        for (const auto& [since, body] : found->second)
            if (body->large() == large_ && body != &asker_)
                weight -= body->bytes() - body->weight(body->bytes());
    if (addressKey == asker_.addressKey()) {
        const bool here = asker_.large() == large_ || asker_.bytes() == 0;
        const qint64 held = here ? asker_.bytes() : 0;
        weight += asker_.weight(held + more) - held;
    }
    return qint64(weight);
}

BodyBudget::Room BodyBudget::makeRoom(const Share& share, bool large, qint64 moreHere, qint64 more)
{
    const QString& asker = share.addressKey();
    // What the room's first waiter waits for, as free now: room freed by those giving way for
    // this asker is the asker's, what is beyond goes on to the waiter.
    const qint64 kept = keptFor(large, share);
    if (!large) {
        Arriving small(*this, false, share, kept, more);
        small_.make_room(asker, more, {keptForSmall_, smallShare()}, small);
        return fits(false, moreHere, more, kept);
    }
    Arriving largeBodies(*this, true, share, kept);
    if (large_.make_room(asker, moreHere, {largeRoom(), addressShare_}, largeBodies) != client_shares::verdict::granted)
        return fits(true, moreHere, more, kept);
    // Its room has space but the whole has none: small bodies hold the rest, past their room.
    // The asker counts with all it would hold, as the heaviest must still hold more than that.
    Arriving small(*this, false, share, kept, more);
    small_.make_room(asker, heldFrom(asker) + more - small_.of(asker), {keptForSmall_, addressShare_}, small);
    return fits(true, moreHere, more, kept);
}

qint64 BodyBudget::freeIn(bool large) const
{
    const qint64 whole = cap_ - held();
    return qMax<qint64>(0, large ? qMin(whole, largeRoom() - heldByLarge()) : whole);
}

qint64 BodyBudget::keptFor(bool large, const Share& asker) const
{
    const std::map<quint64, Share*>& line = waiting_[large];
    if (line.empty() || line.begin()->second == &asker)
        return 0;
    const Share& first = *line.begin()->second;
    if (asker.cameIn_ != 0 && asker.cameIn_ < first.waitingSince_)
        return 0;
    return qMin(first.need_, freeIn(large));
}

void BodyBudget::wakeWaiters()
{
    for (bool large : {false, true}) {
        const std::map<quint64, Share*>& line = waiting_[large];
        if (line.empty())
            continue;
        Share* first = line.begin()->second;
        if (first->woken_ || first->need_ > freeIn(large))
            continue;
        first->woken_ = true;
        if (first->onRoom_)
            first->onRoom_();
    }
}

void BodyBudget::add(const QString& addressKey, bool large, qint64 bytes)
{
    room(large).add(addressKey, bytes);
}

void BodyBudget::Share::declare(qint64 bytes)
{
    declared_ = qMax<qint64>(0, bytes);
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
    const Room room = hold(bytes);
    if (room == Room::Granted)
        received_ = qMax(received_, bytes);
    return room;
}

BodyBudget::Room BodyBudget::Share::holdAhead(qint64 bytes)
{
    const bool waited = waiting();
    const Room room = hold(bytes);
    kept_ = kept_ || (waited && room == Room::Granted);
    return room;
}

void BodyBudget::Share::settle()
{
    if (kept_ || bytes_ <= received_)
        return;
    budget_->add(addressKey_, large_, received_ - bytes_);
    bytes_ = received_;
    budget_->wakeWaiters();
}

BodyBudget::Room BodyBudget::Share::hold(qint64 bytes)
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
    if (bytes_ == 0)
        cameIn_ = budget_->nextWaiting_++;
    bytes_ = bytes;
    stopWaiting();
    return Room::Granted;
}

void BodyBudget::Share::wait(qint64 need, std::function<void()> onRoom)
{
    need_ = qMax<qint64>(1, need);
    onRoom_ = std::move(onRoom);
    woken_ = false;
    if (!waiting()) {
        waitingSince_ = budget_->nextWaiting_++;
        waitsInLarge_ = large_ || bytes_ + need_ > kSmallBody;
        budget_->waiting_[waitsInLarge_].emplace(waitingSince_, this);
    }
    budget_->wakeWaiters(); // room may be free for it already
}

void BodyBudget::Share::stopWaiting()
{
    if (!waiting())
        return;
    budget_->waiting_[waitsInLarge_].erase(waitingSince_);
    waitingSince_ = 0;
    onRoom_ = nullptr;
    budget_->wakeWaiters(); // the next in line may find room
}

void BodyBudget::Share::setArriving(bool arriving)
{
    if (arriving == (arrivingSince_ != 0))
        return;
    auto& ofAddress = budget_->arriving_[addressKey_];
    if (arriving) {
        arrivingSince_ = budget_->nextArriving_++;
        ofAddress.emplace(arrivingSince_, this);
    } else {
        ofAddress.erase(arrivingSince_);
        arrivingSince_ = 0;
    }
    if (ofAddress.empty())
        budget_->arriving_.erase(addressKey_);
}

bool BodyBudget::Share::slow() const
{
    return !waiting() && pace_ && pace_->belowForAge(received_);
}

// Bytes beyond what the minimum rate brings in its age came fast, and will go soon: they do not
// count against it. Its age counts from its head, the wait for room in it.
double BodyBudget::Share::weight(qint64 bytes) const
{
    if (!pace_ || !pace_->running())
        return double(bytes);
    return qMin(double(bytes), double(pace_->minBytesPerSec()) * double(pace_->elapsedMs()) / 1000.0);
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
    stopWaiting();
    setArriving(false);
    if (bytes_ > 0)
        budget_->add(addressKey_, large_, -bytes_);
    bytes_ = 0;
    received_ = 0;
    declared_ = 0;
    large_ = false;
    gaveWay_ = false;
    kept_ = false;
    cameIn_ = 0;
    budget_->wakeWaiters();
}

} // namespace tarvex::http
