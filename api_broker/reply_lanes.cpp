#include "reply_lanes.h"

#include <algorithm>

#include "rabbit_man_dl.h"

reply_lanes::reply_lanes(rabbit_man_dl& small, const QString& url, const QString& vhost, unwritten_replies& ledger,
                         QObject* parent)
    : QObject(parent),
      small_(small),
      large_(std::make_unique<rabbit_man_dl>(url, small.exchange(), vhost, nullptr, false,
                                             QStringLiteral("large replies"))),
      ledger_(ledger)
{
    connect(&large_->client(), &tarvex::broker::AmqpClient::publishBacklogLow, this, &reply_lanes::pump);
    connect(&large_->client(), &tarvex::broker::AmqpClient::disconnected, this, &reply_lanes::pump);
    connect(&large_->client(), &tarvex::broker::AmqpClient::connected, this, &reply_lanes::pump);
    connect(&ledger_, &unwritten_replies::give_way, this, &reply_lanes::answerThoseThatGaveWay);
}

reply_lanes::~reply_lanes() = default;

void reply_lanes::publish(const QByteArray& bytes, const QString& key, held h)
{
    forgetWritten();
    reply r{bytes, std::move(h)};
    if (!goesLarge(bytes, key)) {
        sendSmall(r, key);
        return;
    }
    if (r.h.room) {
        r.h.room->hold(bytes.size()); // a reply made with room holds it already
        if (!r.h.refusal.isEmpty())
            r.h.room->wait_in_line(); // one that has a refusal to go in its place may give way
    }
    waiting_.push(key, std::move(r));
    pump();
}

int reply_lanes::waitingLarge() const
{
    int n = 0;
    waiting_.forEach([&n](const reply&) { ++n; });
    return n;
}

bool reply_lanes::goesLarge(const QByteArray& reply, const QString& key) const
{
    if (waiting_.waiting(key) > 0 || holdsUnwritten(key))
        return true; // behind the key's earlier replies, whatever the connection's state
    return large_->isConnected() && reply.size() > kSmallReplyBytes;
}

bool reply_lanes::holdsUnwritten(const QString& key) const
{
    return std::any_of(handed_.begin(), handed_.end(), [&key](const handed& h) { return h.key == key; });
}

void reply_lanes::pump()
{
    forgetWritten();
    if (!large_->isConnected()) {
        sendSmallWhatNeedNotWait();
        return;
    }
    while (!waiting_.empty() && (handed_.empty() || unwritten_bytes_ < kLargeWindowBytes)) {
        auto next = waiting_.next();
        const QByteArray& bytes = handOver(next->item);
        const qint64 size = bytes.size();
        handed_.push_back({next->key, size, std::move(next->item.h.room)});
        unwritten_bytes_ += size;
        large_->publish_string(bytes, next->key.toLocal8Bit());
        forgetWritten(); // a reply dropped for a lost connection never becomes unwritten
    }
    // Also for the last ones handed: the room they hold is given back as they are written.
    if (!handed_.empty())
        large_->client().watchPublishBacklog(int(handed_.size()) - 1);
}

// Without the large publisher the replies go as they did before it, one lane for all, but for
// those of a key whose earlier replies the large publisher keeps for its next connection: they
// wait for it, so that they leave behind those.
void reply_lanes::sendSmallWhatNeedNotWait()
{
    while (auto next = waiting_.next([this](const QString& key) { return holdsUnwritten(key); }))
        sendSmall(next->item, next->key);
}

void reply_lanes::sendSmall(const reply& r, const QString& key)
{
    small_.publish_string(handOver(r), key.toLocal8Bit());
    if (r.h.room)
        r.h.room->release();
}

const QByteArray& reply_lanes::handOver(const reply& r)
{
    return !r.h.room || r.h.room->hand_over() ? r.bytes : r.h.refusal;
}

// The large publisher writes what it is handed in order, so what it has not written yet is the
// newest of what was handed.
void reply_lanes::forgetWritten()
{
    const size_t unwritten = size_t(std::max(0, large_->client().publishBacklog()));
    while (handed_.size() > unwritten) {
        unwritten_bytes_ -= handed_.front().bytes;
        if (handed_.front().room)
            handed_.front().room->release();
        handed_.pop_front();
    }
}

// The refusal takes the reply's place in its key's line, so the key's order stays as given; the
// reply's memory goes with it.
void reply_lanes::answerThoseThatGaveWay()
{
    const auto gaveWay = [](const reply& r) { return r.h.room && r.h.room->gave_way(); };
    const auto refusal = [](const reply& r) { return reply{r.h.refusal, {}}; };
    for (const QString& key : waiting_.order())
        while (waiting_.replace_newest(key, gaveWay, refusal)) {
        }
}
