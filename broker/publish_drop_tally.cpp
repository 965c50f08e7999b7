#include "publish_drop_tally.h"

#include "clock.h"
#include "logged_routing_key.h"
#include "logger.h"

namespace tarvex::broker {

PublishDropTally::PublishDropTally(QString prefix) : prefix_(std::move(prefix)) {}

void PublishDropTally::dropped(const QByteArray& routingKey, qint64 bytes)
{
    const qint64 now = Clock::nowMs();
    if (!inOutage_) {
        inOutage_ = true;
        lastReportMs_ = now;
        // Bodies may hold device keys and API replies, routing keys the clients' API keys: the
        // line carries the length and the key masked.
        log_operator(_logger(), ERROR) << prefix_ << logged_routing_key(routingKey) << ": " << bytes << " bytes";
        return;
    }
    ++count_;
    bytes_ += bytes;
    if (now - lastReportMs_ >= kReportIntervalMs) {
        logCount();
        lastReportMs_ = now;
    }
}

void PublishDropTally::report()
{
    if (count_ > 0)
        logCount();
    inOutage_ = false;
}

void PublishDropTally::logCount()
{
    log_operator(_logger(), ERROR) << prefix_ << count_ << " more messages, " << bytes_
                                   << " bytes, dropped since the last line";
    count_ = 0;
    bytes_ = 0;
}

} // namespace tarvex::broker
