#include "unsent_replies.h"

#include "clock.h"
#include "heap_release.h"

#include <QThread>

#include <chrono>
#include <limits>

namespace tarvex::http {

namespace {

// How long a claim waiting for room sleeps before it looks again, told or not (a request gone
// meanwhile is seen at the latest then).
constexpr std::chrono::milliseconds kWaitSlice{100};

} // namespace

UnsentReplies::UnsentReplies(qint64 addressShare, qint64 ceiling, qint64 minBytesPerSec, qint64 graceMs)
    : addressShare_(qMax<qint64>(1, addressShare)), ceiling_(qMax(addressShare_, ceiling)),
      minBytesPerSec_(qMax<qint64>(0, minBytesPerSec)), graceMs_(qMax<qint64>(0, graceMs))
{
}

qint64 UnsentReplies::heldFor(const QString& addressKey) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return heldLocked(addressKey);
}

qint64 UnsentReplies::shareFor(const QString& addressKey) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shareLocked(addressKey);
}

QString UnsentReplies::heldUnder(Room bound, const QString& addressKey) const
{
    if (bound == Room::CeilingFull)
        return QStringLiteral("%1 of the %2 bytes of replies all clients may leave unread (HTTP_MAX_UNSENT_REPLY_BYTES)")
            .arg(held())
            .arg(ceiling());
    return QStringLiteral("%1 of the %2 bytes of replies one address may leave unread now "
                          "(HTTP_MAX_UNSENT_REPLY_BYTES_PER_ADDRESS)")
        .arg(heldFor(addressKey))
        .arg(shareFor(addressKey));
}

qint64 UnsentReplies::held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unsent_.total() + claimed_.total();
}

qint64 UnsentReplies::unsent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unsent_.total();
}

UnsentReplies::Room UnsentReplies::roomFor(const QString& addressKey, qint64 bytes, qint64 own)
{
    if (bytes <= kAlwaysSent || bytes <= own)
        return Room::Granted;
    std::lock_guard<std::mutex> lock(mutex_);
    return roomForLocked(addressKey, bytes, own);
}

// The entries as the rule sees them: an address gives way by its entry stalled the longest, of
// those below the minimum rate for their age first. Under the ledger's lock.
class UnsentReplies::Stalled : public client_shares::holdings {
public:
    explicit Stalled(const UnsentReplies& ledger) : ledger_(ledger) {}

    bool slow(const QString& addressKey) const override
    {
        return ledger_.longestStalledLocked(addressKey, true) != nullptr;
    }
    qint64 yielding(const QString& addressKey, bool slow) const override
    {
        return ledger_.stalledLocked(addressKey, slow);
    }
    bool give_way(const QString& addressKey, bool slow) override
    {
        return const_cast<UnsentReplies&>(ledger_).cutStalledLocked(addressKey, slow);
    }

private:
    const UnsentReplies& ledger_;
};

// The address's share first: an address past it never makes another give way. Then the
// ceiling, by the rule: the heaviest other address's stalled entries give way while it holds
// more than this address would.
UnsentReplies::Room UnsentReplies::roomForLocked(const QString& addressKey, qint64 bytes, qint64 own)
{
    if (bytes <= kAlwaysSent || bytes <= own)
        return Room::Granted;
    if (bytes > boundsLocked(addressKey, own).ofAddress)
        return Room::AddressShareFull;
    // This address's other replies being made count with it, other addresses' beside the
    // entries: the ceiling bounds all the server holds.
    const qint64 asked = claimed_.of(addressKey) - own + bytes;
    const qint64 othersMaking = claimed_.total() - claimed_.of(addressKey);
    const client_shares::limits ceiling{ceiling_ - othersMaking, ceiling_};
    Stalled entries(*this);
    return unsent_.make_room(addressKey, asked, ceiling, entries) == client_shares::verdict::granted
        ? Room::Granted
        : Room::CeilingFull;
}

// The room for `claim` to grow to `bytes`, by the rule's one loop: entries give way as for any
// reply; then, while no claim made earlier holds room, the latest claims give theirs up when
// together they would make enough of it, the earliest never waiting for the latest.
UnsentReplies::Room UnsentReplies::claimRoomLocked(Claim* claim, qint64 bytes)
{
    Room room = Room::CeilingFull;
    const auto ask = [&]() -> client_shares::decision {
        using verdict = client_shares::verdict;
        room = roomForLocked(claim->addressKey_, bytes, claim->bytes_);
        if (room == Room::Granted)
            return {verdict::granted, QString()};
        const bool laterGiveWay = room == Room::CeilingFull && !earlierClaimHoldsLocked(claim)
            && laterClaimsMakeRoomLocked(claim, bytes);
        return {laterGiveWay ? verdict::make_room : verdict::refused, QString()};
    };
    client_shares::settle(ask, [&](const client_shares::decision&) { return latestGivesWayLocked(claim); });
    return room;
}

UnsentReplies::Bounds UnsentReplies::boundsLocked(const QString& addressKey, qint64 own) const
{
    // A reply whose address holds nothing else is bound by the ceiling alone.
    const qint64 others = heldLocked(addressKey) - own;
    const qint64 ofAddress = others > 0 ? shareLocked(addressKey) - others : std::numeric_limits<qint64>::max();
    return {ofAddress, ceiling_ - unsent_.total() - (claimed_.of(addressKey) - own)};
}

qint64 UnsentReplies::shareLocked(const QString& addressKey) const
{
    const bool alone = unsent_.total() + claimed_.total() == heldLocked(addressKey);
    return alone ? qMax(addressShare_, ceiling_ - addressShare_) : addressShare_;
}

UnsentReplies::Entry* UnsentReplies::longestStalledLocked(const QString& addressKey, bool slow) const
{
    const qint64 now = Clock::monotonicMs();
    Entry* oldest = nullptr;
    for (Entry* e : entries_)
        if (e->addressKey_ == addressKey && (slow ? e->slowLocked(now) : e->stalledLocked(now))
            && (!oldest || e->waitingSinceMs_ < oldest->waitingSinceMs_))
            oldest = e;
    return oldest;
}

bool UnsentReplies::cutStalledLocked(const QString& addressKey, bool slow)
{
    Entry* oldest = longestStalledLocked(addressKey, slow);
    if (!oldest)
        return false;
    unsent_.add(addressKey, -oldest->held_);
    oldest->bytes_ = 0;
    oldest->held_ = 0;
    oldest->gaveWay_ = true;
    if (oldest->told_)
        oldest->told_();
    roomBack_.notify_all();
    return true;
}

bool UnsentReplies::earlierClaimHoldsLocked(const Claim* claim) const
{
    for (const Claim* c : claims_)
        if (c != claim && c->bytes_ > 0 && c->order_ < claim->order_)
            return true;
    return false;
}

UnsentReplies::Claim* UnsentReplies::latestClaimLocked(const Claim* but) const
{
    Claim* latest = nullptr;
    for (Claim* c : claims_)
        if (c != but && c->bytes_ > 0 && !c->whole_ && (!latest || c->order_ > latest->order_))
            latest = c;
    return latest;
}

bool UnsentReplies::laterClaimsMakeRoomLocked(const Claim* claim, qint64 bytes) const
{
    qint64 later = 0;
    for (const Claim* c : claims_)
        if (c->order_ > claim->order_ && !c->whole_)
            later += c->bytes_;
    const qint64 past = unsent_.total() + claimed_.total() - claim->bytes_ + bytes - ceiling_;
    return later > 0 && past <= later;
}

bool UnsentReplies::latestGivesWayLocked(const Claim* claim)
{
    Claim* latest = latestClaimLocked(claim);
    if (!latest || latest->order_ < claim->order_)
        return false;
    latest->gaveWay_ = true;
    heap_release::process().let_go(latest->bytes_); // its maker lets it go as it is refused
    emptyClaimLocked(latest);
    return true;
}

void UnsentReplies::emptyClaimLocked(Claim* claim)
{
    if (claim->bytes_ > 0) {
        claimed_.add(claim->addressKey_, -claim->bytes_);
        roomBack_.notify_all();
    }
    claim->bytes_ = 0;
}

qint64 UnsentReplies::stalledLocked(const QString& addressKey, bool slow) const
{
    const qint64 now = Clock::monotonicMs();
    qint64 stalled = 0;
    for (const Entry* e : entries_)
        if (e->addressKey_ == addressKey && (slow ? e->slowLocked(now) : e->stalledLocked(now)))
            stalled += e->held_;
    return stalled;
}

// What the rule would grant under the ceiling, less this address's other replies being made.
qint64 UnsentReplies::roomLeft(const QString& addressKey, qint64 own) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Bounds b = boundsLocked(addressKey, own);
    const qint64 besides = claimed_.of(addressKey) - own;
    const qint64 ofAll = unsent_.room_left(addressKey, ceilingLimits(), Stalled(*this)) - besides;
    return qMax(kAlwaysSent, qMin(b.ofAddress, ofAll));
}

UnsentReplies::Entry::Entry(std::shared_ptr<UnsentReplies> ledger, QString addressKey)
    : ledger_(std::move(ledger)), addressKey_(std::move(addressKey))
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    ledger_->entries_.insert(this);
}

UnsentReplies::Entry::~Entry()
{
    setTo(0);
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    ledger_->entries_.erase(this);
}

void UnsentReplies::Entry::onGaveWay(std::function<void()> told)
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    told_ = std::move(told);
}

void UnsentReplies::Entry::setTo(qint64 bytes, qint64 inMemory)
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    const qint64 held = bytes > 0 ? qMax(bytes, inMemory) : 0;
    if (gaveWay_ || (bytes == bytes_ && held == held_))
        return;
    ledger_->unsent_.add(addressKey_, held - held_);
    held_ = held;
    if (bytes == bytes_)
        return;
    const qint64 now = Clock::monotonicMs();
    if (bytes < bytes_ || bytes_ == 0)
        waitingSinceMs_ = now;
    if (bytes_ == 0) { // replies begin to wait: their pace counts from here
        paceSinceMs_ = now;
        taken_ = 0;
    }
    const bool taken = bytes < bytes_;
    taken_ += qMax<qint64>(0, bytes_ - bytes);
    bytes_ = bytes;
    if (taken)
        ledger_->roomBack_.notify_all();
}

bool UnsentReplies::Entry::slowLocked(qint64 nowMs) const
{
    const qint64 rate = ledger_->minBytesPerSec_;
    return rate > 0 && bytes_ > 0 && taken_ * 1000 < rate * (nowMs - paceSinceMs_ - ledger_->graceMs_);
}

bool UnsentReplies::Entry::gaveWay() const
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    return gaveWay_;
}

UnsentReplies::Claim::Claim(std::shared_ptr<UnsentReplies> ledger, QString addressKey)
    : ledger_(std::move(ledger)), addressKey_(std::move(addressKey)), home_(QThread::currentThread())
{
}

UnsentReplies::Claim::~Claim()
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    ledger_->emptyClaimLocked(this);
    ledger_->claims_.erase(this);
}

// Room that only replies made earlier hold comes back as they are written or dropped: wait for
// it. Room that later ones hold goes to this one (claimRoomLocked).
UnsentReplies::Room UnsentReplies::Claim::growTo(qint64 bytes)
{
    return grow(bytes, false);
}

// Whole as it is granted, under the same lock: no earlier claim takes its room in between.
UnsentReplies::Room UnsentReplies::Claim::holdWhole(qint64 bytes)
{
    return grow(bytes, true);
}

UnsentReplies::Room UnsentReplies::Claim::grow(qint64 bytes, bool whole)
{
    std::unique_lock<std::mutex> lock(ledger_->mutex_);
    if (order_ == 0) {
        order_ = ++ledger_->claimsAsked_;
        ledger_->claims_.insert(this);
    }
    for (;;) {
        if (gaveWay_ || abandoned_)
            return Room::CeilingFull;
        if (bytes <= bytes_) {
            whole_ = whole_ || whole;
            return Room::Granted;
        }
        const Room room = ledger_->claimRoomLocked(this, bytes);
        if (room == Room::Granted) {
            ledger_->claimed_.add(addressKey_, bytes - bytes_);
            bytes_ = bytes;
            whole_ = whole_ || whole;
            return room;
        }
        if (room != Room::CeilingFull || !ledger_->earlierClaimHoldsLocked(this) || !mayWait())
            return room;
        ledger_->roomBack_.wait_for(lock, kWaitSlice);
    }
}

bool UnsentReplies::Claim::mayWait() const
{
    return QThread::currentThread() != home_;
}

qint64 UnsentReplies::Claim::bytes() const
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    return bytes_;
}

bool UnsentReplies::Claim::gaveWay() const
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    return gaveWay_;
}

void UnsentReplies::Claim::abandon()
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    abandoned_ = true;
    heap_release::process().let_go(bytes_);
    ledger_->emptyClaimLocked(this);
}

qint64 UnsentReplies::Claim::roomLeft() const
{
    return ledger_->roomLeft(addressKey_, bytes());
}

UnsentReplies::Room UnsentReplies::Claim::tighterBound() const
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    const Bounds b = ledger_->boundsLocked(addressKey_, bytes_);
    return b.ofAddress < b.ofAll ? Room::AddressShareFull : Room::CeilingFull;
}

void UnsentReplies::Claim::release()
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    ledger_->emptyClaimLocked(this);
}

} // namespace tarvex::http
