#include "incoming_body.h"

namespace tarvex::http {

IncomingBody::IncomingBody(std::shared_ptr<BodyBudget> budget, QString addressKey, const http_server_settings& limits)
    : share_(std::move(budget), std::move(addressKey)), rate_(limits.body_timeout_msec, limits.body_min_bytes_per_sec),
      largeGraceMs_(qMax(0, limits.body_timeout_msec)),
      smallGraceMs_(qBound(0, limits.small_body_timeout_msec, qMax(0, limits.body_timeout_msec)))
{
}

void IncomingBody::startPace()
{
    rate_.start(graceFor(share_.large()));
    share_.judgeBy(&rate_);
    share_.setArriving(true);
}

void IncomingBody::complete()
{
    rate_.stop();
    share_.setArriving(false);
}

void IncomingBody::begin(qint64 declared)
{
    release();
    bytes_ = 0;
    noRoom_.clear();
    share_.declare(declared);
}

std::optional<QByteArray> IncomingBody::neverFits(qint64 declared) const
{
    const BodyBudget& budget = share_.budget();
    if (declared > budget.cap())
        return noRoomReason(BodyBudget::Room::BudgetFull, declared);
    if (declared > budget.addressShare())
        return noRoomReason(BodyBudget::Room::AddressShareFull, declared);
    if (declared > BodyBudget::kSmallBody && declared > budget.largeRoom())
        return noRoomReason(BodyBudget::Room::LargeRoomFull, declared);
    return std::nullopt;
}

bool IncomingBody::take(qint64 length)
{
    bytes_ += length;
    const BodyBudget::Room room = share_.growTo(bytes_);
    if (room == BodyBudget::Room::Granted) {
        rate_.setGraceMs(graceFor(share_.large())); // a body turned large keeps the longer grace
        return true;
    }
    noRoom_ = noRoomReason(room, bytes_);
    return false;
}

void IncomingBody::release()
{
    share_.release();
    rate_.stop();
}

QByteArray IncomingBody::lateReason() const
{
    const char* grace = share_.large() ? " after HTTP_BODY_TIMEOUT_MSEC " : " after HTTP_SMALL_BODY_TIMEOUT_MSEC ";
    return "request body incomplete and behind its minimum rate: " + QByteArray::number(bytes_) + " bytes in "
        + QByteArray::number(rate_.elapsedMs()) + " ms after its head (HTTP_BODY_MIN_BYTES_PER_SEC "
        + QByteArray::number(rate_.minBytesPerSec()) + grace + QByteArray::number(rate_.graceMs()) + ")";
}

QByteArray IncomingBody::noRoomReason(BodyBudget::Room room, qint64 bytes) const
{
    const BodyBudget& budget = share_.budget();
    const QByteArray body = "no room to hold a body of " + QByteArray::number(bytes) + " bytes: ";
    switch (room) {
    case BodyBudget::Room::BudgetFull:
        return body + QByteArray::number(budget.held()) + " of the " + QByteArray::number(budget.cap())
            + " bytes of HTTP_MAX_BUFFERED_BODIES_SIZE are held";
    case BodyBudget::Room::LargeRoomFull:
        return body + QByteArray::number(budget.heldByLarge()) + " of the " + QByteArray::number(budget.largeRoom())
            + " bytes that bodies above " + QByteArray::number(BodyBudget::kSmallBody)
            + " bytes may hold (HTTP_MAX_BUFFERED_BODIES_SIZE less HTTP_SMALL_BODIES_ROOM) are held";
    case BodyBudget::Room::GaveWay:
        return "request body of " + QByteArray::number(bytes) + " bytes cut after it gave way: its address held the most "
            "of the room of bodies of its size when another address found that room full";
    case BodyBudget::Room::AddressShareFull:
    case BodyBudget::Room::Granted:
        break;
    }
    return body + QByteArray::number(budget.heldFrom(addressKey())) + " of the "
        + QByteArray::number(budget.addressShare())
        + " bytes one address may hold (HTTP_MAX_BUFFERED_BODIES_PER_ADDRESS) are held";
}

} // namespace tarvex::http
