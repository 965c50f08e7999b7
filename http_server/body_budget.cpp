#include "body_budget.h"

namespace tarvex::http {

bool BodyBudget::Share::growTo(qint64 bytes)
{
    const qint64 more = bytes - bytes_;
    if (more <= 0)
        return true;
    if (more > budget_->cap_ - budget_->held_)
        return false;
    budget_->held_ += more;
    bytes_ = bytes;
    return true;
}

void BodyBudget::Share::release()
{
    budget_->held_ -= bytes_;
    bytes_ = 0;
}

} // namespace tarvex::http
