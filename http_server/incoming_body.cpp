/*
 * Keeps the account of one request body: the room it holds, the bytes counted and the pace it must
 * keep. begin() resets it at a new head and startPace() starts the clock; then admit() secures
 * room before bytes are handed on, take() counts those that prove to be the body's, and settle()
 * returns the surplus. complete() ends the pace but keeps the room, which release() gives back. A
 * running rate_ is the sign that the body is still to come, and several methods decide by it.
 */
#include "incoming_body.h"

#include "clock.h"

#include <limits>

namespace tarvex::http {

// Negative time-outs count as 0, and the small grace never exceeds the large one: with 10000 ms
// for bodies and 15000 ms for small ones, both graces are 10000 ms.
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

// Releasing first also stops the old pace, so until startPace() is called admit() answers Go
// without asking for room.
void IncomingBody::begin(qint64 declared)
{
    release();
    bytes_ = 0;
    declared_ = qMax<qint64>(0, declared);
    noRoom_.clear();
    share_.declare(declared);
}

// Compares with the limits alone, not with what is held now, and a body exactly at a limit passes.
// With a cap of 1000 and an address share of 400, a declared 500 passes the first test and fails
// the second.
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

IncomingBody::Admission IncomingBody::admit(qint64 available)
{
    // How many of the bytes read are the body's is known only for a declared length: a chunked
    // body takes its room as its bytes come (take), and is refused when it finds none.
    if (!rate_.running() || declared_ <= 0)
        return Admission::Go; // no body, it is whole, or chunked
    // Checked before asking for room, so a body that gave way does not take room again.
    if (share_.gaveWay()) {
        noRoom_ = gaveWayReason();
        return Admission::Refuse;
    }
    // Only what can belong to this body counts: with 1000 declared, 900 in and 300 available, room
    // is sought for 100 more, and the other 200 are not its own.
    const qint64 next = qMin(available, declared_ - bytes_);
    if (next <= 0)
        return Admission::Go;
    if (share_.waiting())
        return waitOn();
    const BodyBudget::Room room = share_.holdAhead(bytes_ + next);
    if (room == BodyBudget::Room::Granted) {
        rate_.setGraceMs(graceFor(share_.large())); // a body turned large keeps the longer grace
        return Admission::Go;
    }
    noRoom_ = noRoomReason(room, bytes_ + next);
    const bool roomFull = room == BodyBudget::Room::BudgetFull || room == BodyBudget::Room::LargeRoomFull;
    if (bytes_ > 0 || !roomFull)
        return Admission::Refuse; // in already, or past its address's share
    // Not one byte of it could come in: it waits, unread and holding nothing, for all of it.
    waitedMs_ = waitBoundMs();
    // A fixed point in time, so being woken and finding no room again does not lengthen the wait.
    waitUntilMs_ = Clock::monotonicMs() + waitedMs_;
    // The callback only passes the news on; the room is taken when admit() is called again.
    // onRoom_ is looked up at that moment, so it may be set or replaced during the wait.
    share_.wait(declared_, [this] {
        if (onRoom_)
            onRoom_();
    });
    return waitOn();
}

// Waiting, unread: its whole length at once when there is room for it, else on while it may.
IncomingBody::Admission IncomingBody::waitOn()
{
    const BodyBudget::Room room = share_.holdAhead(declared_);
    if (room == BodyBudget::Room::Granted) {
        rate_.setGraceMs(graceFor(share_.large()));
        return Admission::Go;
    }
    if (waitMsLeft() > 0)
        return Admission::Wait;
    share_.stopWaiting();
    noRoom_ = noRoomReason(room, declared_) + " and did not free within " + QByteArray::number(waitedMs_)
        + " ms of waiting";
    return Admission::Refuse;
}

// The shorter of grace and remaining pace: 30000 ms of grace with 12000 ms of pace left gives
// 12000, and a pace already overrun gives 0, which makes waitOn() refuse at once if there is still
// no room. The declared length counts too, so a large body that holds nothing yet gets the large
// grace.
qint64 IncomingBody::waitBoundMs() const
{
    return qBound<qint64>(0, qMin(graceFor(share_.large() || declared_ > BodyBudget::kSmallBody), rate_.msLeft(bytes_)),
                          std::numeric_limits<int>::max());
}

// Zero or negative once the deadline has passed, which waitOn() takes as the end of the wait.
qint64 IncomingBody::waitMsLeft() const
{
    return share_.waiting() ? waitUntilMs_ - Clock::monotonicMs() : 0;
}

bool IncomingBody::take(qint64 length)
{
    // Raised before the room is asked for and left raised on refusal, so the reason names the
    // total that did not fit.
    bytes_ += length;
    const BodyBudget::Room room = share_.growTo(bytes_);
    if (room == BodyBudget::Room::Granted) {
        rate_.setGraceMs(graceFor(share_.large())); // a body turned large keeps the longer grace
        return true;
    }
    noRoom_ = noRoomReason(room, bytes_);
    return false;
}

// bytes_ and noRoom_ stay as they are until the next begin(), so a refusal can still be explained
// afterwards.
void IncomingBody::release()
{
    share_.release();
    rate_.stop();
}

// Must come before release(), which stops the pace: after that, or after complete(), an early
// close is no longer recorded.
void IncomingBody::closedEarly()
{
    if (rate_.running() && !share_.gaveWay())
        share_.closedEarly();
}

QByteArray IncomingBody::lateReason() const
{
    // Names the setting for the body's present size class. The number printed with it is the grace
    // in force, which may be lower than a small-body setting that was capped.
    const char* grace = share_.large() ? " after HTTP_BODY_TIMEOUT_MSEC " : " after HTTP_SMALL_BODY_TIMEOUT_MSEC ";
    return "request body incomplete and behind its minimum rate: " + QByteArray::number(bytes_) + " bytes in "
        + QByteArray::number(rate_.elapsedMs()) + " ms after its head (HTTP_BODY_MIN_BYTES_PER_SEC "
        + QByteArray::number(rate_.minBytesPerSec()) + grace + QByteArray::number(rate_.graceMs()) + ")";
}

// The held amounts are read as the text is built, so admit(), waitOn() and take() store the reason
// at the moment of refusal, before other bodies change the figures.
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
