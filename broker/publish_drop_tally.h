#pragma once
// Messages a publisher gives up while its connection is down, reported as counts instead of one
// line each: during a broker outage every uplink would otherwise write its own Error line. The
// first message of an outage is logged at once with its routing key and size, so the outage
// shows when it starts; later ones are counted and logged together at most once per interval
// (checked on each drop, by the clock of core/clock.h), and what is left is logged by
// `report()` when the connection is back. One tally belongs to one thread.
#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace tarvex::broker {

class PublishDropTally {
public:
    static constexpr qint64 kReportIntervalMs = 60000;

    // `prefix` opens every line, e.g. " Rabbit_man_dl: Publish on disconnected: ".
    explicit PublishDropTally(QString prefix);

    void dropped(const QByteArray& routingKey, qint64 bytes);
    // Logs the drops not reported yet; the next drop opens a new outage.
    void report();

    qint64 unreported() const { return count_; }

private:
    void logCount();

    QString prefix_;
    bool inOutage_ = false;
    qint64 count_ = 0; // dropped and not reported yet
    qint64 bytes_ = 0;
    qint64 lastReportMs_ = 0;
};

} // namespace tarvex::broker
