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

void BodyBudget::Share::declare(qint64 bytes)
{
    if (bytes > kSmallBody && !large_) {
        budget_->heldByLarge_ += bytes_;
        large_ = true;
    }
}

BodyBudget::Room BodyBudget::Share::growTo(qint64 bytes)
{
    const qint64 more = bytes - bytes_;
    if (more <= 0)
        return Room::Granted;
    if (more > budget_->cap_ - budget_->held())
        return Room::BudgetFull;
    if (more > budget_->addressShare_ - budget_->heldFrom(addressKey_))
        return Room::AddressShareFull;
    const bool large = large_ || bytes > kSmallBody;
    // A body turning large brings the bytes it held as a small one.
    const qint64 moreLarge = large_ ? more : bytes;
    if (large && moreLarge > budget_->largeRoom() - budget_->heldByLarge_)
        return Room::LargeRoomFull;
    budget_->held_.add(addressKey_, more);
    if (large)
        budget_->heldByLarge_ += moreLarge;
    bytes_ = bytes;
    large_ = large;
    return Room::Granted;
}

void BodyBudget::Share::release()
{
    if (bytes_ > 0)
        budget_->held_.add(addressKey_, -bytes_);
    if (large_)
        budget_->heldByLarge_ -= bytes_;
    bytes_ = 0;
    large_ = false;
}

} // namespace tarvex::http
