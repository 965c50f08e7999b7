#include "body_budget.h"

namespace tarvex::http {

BodyBudget::BodyBudget(qint64 cap, qint64 addressShare)
    : cap_(qMax<qint64>(1, cap)), addressShare_(qBound<qint64>(1, addressShare, cap_))
{
}

qint64 BodyBudget::defaultAddressShare(qint64 cap, qint64 largestBody)
{
    return qMax(cap / 4, qMin(largestBody, cap));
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
    budget_->held_.add(addressKey_, more);
    bytes_ = bytes;
    return Room::Granted;
}

void BodyBudget::Share::release()
{
    if (bytes_ > 0)
        budget_->held_.add(addressKey_, -bytes_);
    bytes_ = 0;
}

} // namespace tarvex::http
