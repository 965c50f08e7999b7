#include "unsent_replies.h"

#include "clock.h"

#include <QThread>

#include <chrono>
#include <limits>

namespace tarvex::http {

namespace {

// How long a claim waiting for room sleeps before it looks again, told or not (a request gone
// meanwhile is seen at the latest then).
constexpr std::chrono::milliseconds kWaitSlice{100};

} // namespace

UnsentReplies::UnsentReplies(qint64 addressShare, qint64 ceiling)
    : addressShare_(qMax<qint64>(1, addressShare)), ceiling_(qMax(addressShare_, ceiling))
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
    for (;;) {
        const client_shares::decision d = unsent_.ask(addressKey, asked, ceiling);
        if (d.what == client_shares::verdict::granted)
            return Room::Granted;
        if (d.what != client_shares::verdict::make_room || !cutStalledLocked(d.give_way))
            return Room::CeilingFull;
    }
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

bool UnsentReplies::cutStalledLocked(const QString& addressKey)
{
    const qint64 now = Clock::nowMs();
    Entry* oldest = nullptr;
    for (Entry* e : entries_)
        if (e->addressKey_ == addressKey && e->stalledLocked(now)
            && (!oldest || e->waitingSinceMs_ < oldest->waitingSinceMs_))
            oldest = e;
    if (!oldest)
        return false;
    unsent_.add(addressKey, -oldest->bytes_);
    oldest->bytes_ = 0;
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
        if (c != but && c->bytes_ > 0 && (!latest || c->order_ > latest->order_))
            latest = c;
    return latest;
}

bool UnsentReplies::laterClaimsMakeRoomLocked(const Claim* claim, qint64 bytes) const
{
    qint64 later = 0;
    for (const Claim* c : claims_)
        if (c->order_ > claim->order_)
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

qint64 UnsentReplies::stalledElsewhereLocked(const QString& addressKey) const
{
    const qint64 now = Clock::nowMs();
    qint64 stalled = 0;
    for (const Entry* e : entries_)
        if (e->addressKey_ != addressKey && e->stalledLocked(now))
            stalled += e->bytes_;
    return stalled;
}

qint64 UnsentReplies::roomLeft(const QString& addressKey, qint64 own) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Bounds b = boundsLocked(addressKey, own);
    return qMax(kAlwaysSent, qMin(b.ofAddress, b.ofAll + stalledElsewhereLocked(addressKey)));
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

void UnsentReplies::Entry::setTo(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(ledger_->mutex_);
    if (gaveWay_ || bytes == bytes_)
        return;
    if (bytes < bytes_ || bytes_ == 0)
        waitingSinceMs_ = Clock::nowMs();
    const bool taken = bytes < bytes_;
    ledger_->unsent_.add(addressKey_, bytes - bytes_);
    bytes_ = bytes;
    if (taken)
        ledger_->roomBack_.notify_all();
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
// it. Room that later ones hold goes to this one, when theirs would make enough of it.
UnsentReplies::Room UnsentReplies::Claim::growTo(qint64 bytes)
{
    std::unique_lock<std::mutex> lock(ledger_->mutex_);
    if (order_ == 0) {
        order_ = ++ledger_->claimsAsked_;
        ledger_->claims_.insert(this);
    }
    for (;;) {
        if (gaveWay_ || abandoned_)
            return Room::CeilingFull;
        if (bytes <= bytes_)
            return Room::Granted;
        const Room room = ledger_->roomForLocked(addressKey_, bytes, bytes_);
        if (room == Room::Granted) {
            ledger_->claimed_.add(addressKey_, bytes - bytes_);
            bytes_ = bytes;
            return room;
        }
        if (room != Room::CeilingFull)
            return room;
        if (ledger_->earlierClaimHoldsLocked(this)) {
            if (!mayWait())
                return room;
            ledger_->roomBack_.wait_for(lock, kWaitSlice);
            continue;
        }
        if (!ledger_->laterClaimsMakeRoomLocked(this, bytes) || !ledger_->latestGivesWayLocked(this))
            return room;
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
