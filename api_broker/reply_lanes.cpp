#include "reply_lanes.h"

#include <algorithm>

#include "rabbit_man_dl.h"

reply_lanes::reply_lanes(rabbit_man_dl& small, const QString& url, const QString& vhost, QObject* parent)
    : QObject(parent),
      small_(small),
      large_(std::make_unique<rabbit_man_dl>(url, small.exchange(), vhost, nullptr, false,
                                             QStringLiteral("large replies")))
{
    connect(&large_->client(), &tarvex::broker::AmqpClient::publishBacklogLow, this, &reply_lanes::pump);
    connect(&large_->client(), &tarvex::broker::AmqpClient::disconnected, this, &reply_lanes::pump);
    connect(&large_->client(), &tarvex::broker::AmqpClient::connected, this, &reply_lanes::pump);
}

reply_lanes::~reply_lanes() = default;

void reply_lanes::publish(const QByteArray& reply, const QString& key)
{
    forgetWritten();
    if (!goesLarge(reply, key)) {
        small_.publish_string(reply, key.toLocal8Bit());
        return;
    }
    waiting_.push(key, reply);
    pump();
}

int reply_lanes::waitingLarge() const
{
    int n = 0;
    waiting_.forEach([&n](const QByteArray&) { ++n; });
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
        handed_.push_back({next->key, next->item.size()});
        unwritten_bytes_ += next->item.size();
        large_->publish_string(next->item, next->key.toLocal8Bit());
        forgetWritten(); // a reply dropped for a lost connection never becomes unwritten
    }
    if (!waiting_.empty())
        large_->client().watchPublishBacklog(int(handed_.size()) - 1);
}

// Without the large publisher the replies go as they did before it, one lane for all, but for
// those of a key whose earlier replies the large publisher keeps for its next connection: they
// wait for it, so that they leave behind those.
void reply_lanes::sendSmallWhatNeedNotWait()
{
    while (auto next = waiting_.next([this](const QString& key) { return holdsUnwritten(key); }))
        small_.publish_string(next->item, next->key.toLocal8Bit());
}

// The large publisher writes what it is handed in order, so what it has not written yet is the
// newest of what was handed.
void reply_lanes::forgetWritten()
{
    const size_t unwritten = size_t(std::max(0, large_->client().publishBacklog()));
    while (handed_.size() > unwritten) {
        unwritten_bytes_ -= handed_.front().bytes;
        handed_.pop_front();
    }
}
