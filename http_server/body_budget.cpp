#include "body_budget.h"

#include "minimum_rate.h"

#include "clock.h"

#include <algorithm>
#include <optional>

namespace tarvex::http {

BodyBudget::BodyBudget(qint64 cap, qint64 addressShare, qint64 keptForSmall, qint64 churnMemoryMs)
    : cap_(qMax<qint64>(1, cap)), addressShare_(qBound<qint64>(1, addressShare, cap_)),
      keptForSmall_(qBound<qint64>(0, keptForSmall, cap_ / 2)), churnMemoryMs_(qMax<qint64>(0, churnMemoryMs))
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

// The bodies of one room as one asker sees them: which of an address's bodies still arriving
// gives way to it now, whatever its size (client_shares::holdings::slow), by the first kind
// present among all the others' bodies: below the minimum rate for its age (the address's
// oldest), of a churning address when the asker's does not churn (its newest), arriving slower
// than the asker (its newest). None gives way for its size alone.
// The room kept for a waiter (`kept`) is not the asker's. Small bodies are bounded by the whole
// only, so when they give way the room they make is the whole's: `wholeFor` bytes.
class BodyBudget::Arriving : public client_shares::holdings {
public:
    // `arrived`: the asker's bytes come so far, those it asks room for among them.
    Arriving(BodyBudget& budget, bool large, const Share& asker, qint64 arrived, qint64 kept, qint64 wholeFor = -1)
        : budget_(budget), large_(large), asker_(asker), arrived_(arrived), kept_(kept), wholeFor_(wholeFor),
          askerChurns_(budget.churning(asker.addressKey()))
    {
    }

    bool fits(const client_shares& shares, qint64 amount, const client_shares::limits& l) const override
    {
        if (wholeFor_ >= 0)
            return wholeFor_ <= budget_.cap_ - budget_.held() - kept_;
        return shares.total() + amount <= l.ceiling - kept_;
    }
    bool slow(const QString& addressKey) const override { return yielding(addressKey) != nullptr; }
    bool may_give_way(const QString&) const override { return false; }
    bool give_way(const QString& addressKey, bool) override
    {
        Share* body = yielding(addressKey);
        if (!body)
            return false;
        body->giveWay();
        first_.reset();
        return true;
    }

private:
    // The kinds of bodies that give way, the first first.
    enum class Kind { BelowRate, Churning, Slower, None };

    Kind kindOf(const Share& body) const
    {
        if (body.large() != large_ || body.waiting())
            return Kind::None;
        if (body.slow())
            return Kind::BelowRate;
        const bool churns = budget_.churning(body.addressKey());
        if (churns != askerChurns_)
            return churns ? Kind::Churning : Kind::None;
        return asker_.arrivesFaster(arrived_, body) ? Kind::Slower : Kind::None;
    }
    // The first kind among the bodies of every address but the asker's.
    Kind firstKind() const
    {
        if (!first_) {
            Kind first = Kind::None;
            for (const auto& [addressKey, bodies] : budget_.arriving_)
                if (addressKey != asker_.addressKey())
                    for (const auto& [since, body] : bodies)
                        first = std::min(first, kindOf(*body));
            first_ = first;
        }
        return *first_;
    }
    // The body of `addressKey` that gives way to the asker now, if any.
    Share* yielding(const QString& addressKey) const
    {
        const Kind kind = firstKind();
        const auto found = budget_.arriving_.find(addressKey);
        if (kind == Kind::None || addressKey == asker_.addressKey() || found == budget_.arriving_.end())
            return nullptr;
        const std::map<quint64, Share*>& bodies = found->second;
        if (kind == Kind::BelowRate) {
            for (const auto& [since, body] : bodies)
                if (kindOf(*body) == kind)
                    return body;
            return nullptr;
        }
        for (auto it = bodies.rbegin(); it != bodies.rend(); ++it)
            if (kindOf(*it->second) == kind)
                return it->second;
        return nullptr;
    }

    BodyBudget& budget_;
    const bool large_;
    const Share& asker_;
    const qint64 arrived_;
    const qint64 kept_;
    const qint64 wholeFor_;
    const bool askerChurns_;
    mutable std::optional<Kind> first_; // until a body gives way
};

BodyBudget::Room BodyBudget::makeRoom(const Share& share, bool large, qint64 moreHere, qint64 more, qint64 arrived)
{
    const QString& asker = share.addressKey();
    // What the room's first waiter waits for, as free now: room freed by those giving way for
    // this asker is the asker's, what is beyond goes on to the waiter.
    const qint64 kept = keptFor(large, share);
    if (!large) {
        Arriving small(*this, false, share, arrived, kept, more);
        small_.make_room(asker, more, {keptForSmall_, smallShare()}, small);
        return fits(false, moreHere, more, kept);
    }
    Arriving largeBodies(*this, true, share, arrived, kept);
    if (large_.make_room(asker, moreHere, {largeRoom(), addressShare_}, largeBodies) != client_shares::verdict::granted)
        return fits(true, moreHere, more, kept);
    // Its room has space but the whole has none: small bodies hold the rest, past their room.
    // The asker counts with all it would hold, as the heaviest must still hold more than that.
    Arriving small(*this, false, share, arrived, kept, more);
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

bool BodyBudget::churning(const QString& addressKey) const
{
    const auto found = closedEarlyAt_.find(addressKey);
    return found != closedEarlyAt_.end() && Clock::monotonicMs() - found->second < churnMemoryMs_;
}

void BodyBudget::noteClosedEarly(const QString& addressKey)
{
    const qint64 now = Clock::monotonicMs();
    closedEarlyAt_[addressKey] = now;
    if (closedEarlyAt_.size() < pruneClosedAt_)
        return;
    for (auto it = closedEarlyAt_.begin(); it != closedEarlyAt_.end();)
        it = now - it->second >= churnMemoryMs_ ? closedEarlyAt_.erase(it) : std::next(it);
    pruneClosedAt_ = qMax<size_t>(64, 2 * closedEarlyAt_.size());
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
    if (room == Room::Granted && bytes > received_) {
        recent_.add(bytes - received_);
        received_ = bytes;
    }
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
    // A body waiting unread asks for bytes that have not come yet.
    const qint64 arrived = waiting() ? received_ : bytes;
    const Room room = budget_->makeRoom(*this, large, moreHere, more, arrived);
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
        recent_.start();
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

// A body whose bytes have all come (a command sent with its head) is done arriving: faster than
// any still arriving.
bool BodyBudget::Share::arrivesFaster(qint64 arrived, const Share& other) const
{
    if (declared_ > 0 && arrived >= declared_)
        return true;
    return recent_.bytesPerSec(qMax<qint64>(0, arrived - received_)) > other.recent_.bytesPerSec();
}

void BodyBudget::Share::closedEarly()
{
    budget_->noteClosedEarly(addressKey_);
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
