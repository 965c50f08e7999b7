#include "statmanager.h"

#include <QElapsedTimer>

#include "clock.h"
#include "environment.h"
#include "idatabase.h"
#include "istat_repository.h"
#include "logger.h"

namespace {

// Delivered per posted downlinks in percent, in single precision as the answer shows it;
// without posted downlinks the previous rate stands.
void updateRate(float& rate, int delivered, int posted)
{
    if (posted != 0)
        rate = static_cast<float>(delivered) / static_cast<float>(posted) * 100.0f;
}

QString runningTimeText(qint64 seconds)
{
    if (seconds < 0)
        seconds = 0;
    return QStringLiteral("days: %1 hours: %2 minutes: %3 seconds: %4")
        .arg(seconds / 86400)
        .arg((seconds % 86400) / 3600)
        .arg((seconds % 3600) / 60)
        .arg(seconds % 60);
}

} // namespace

StatManager::StatManager(std::shared_ptr<IDatabase> db, Shard shard, QObject* parent)
    : QObject(parent), timer(this), storage(std::move(db)), takes_samples(shard.first()),
      start_time(tarvex::Clock::now())
{
    data.TelecomVersion = environment::version();
    update();
    timer.setInterval(update_interval_ms);
    connect(&timer, &QTimer::timeout, this, &StatManager::update);
    timer.start();
}

StatData StatManager::GetData() const
{
    std::lock_guard<std::mutex> lock(data_mutex);
    StatData copy = data;
    // The running time counts from the start at every read: it must not wait for the
    // minute's update, which may fail or not have run yet.
    copy.runnedTime = runningTimeText(start_time.secsTo(tarvex::Clock::now()));
    // The text is copied, not shared: a shared text would be released by whichever
    // thread lets go of it last, outside the mutex.
    copy.TelecomVersion = QString(data.TelecomVersion.constData(), data.TelecomVersion.size());
    return copy;
}

void StatManager::publish(const StatData& next)
{
    std::lock_guard<std::mutex> lock(data_mutex);
    data = next;
}

void StatManager::update()
{
    try {
        if (takes_samples)
            updateStatDB();
        calculate();
    } catch (const std::exception& e) {
        log_operator(_logger(), ERROR) << QStringLiteral("Error: %1").arg(QString::fromUtf8(e.what()));
        log_operator(_logger(), DEBUG) << "Statistics not updated this minute: the record keeps its previous "
                                          "figures until the next update";
    }
}

void StatManager::updateStatDB()
{
    QElapsedTimer elapsed;
    elapsed.start();
    storage->CreateStatRepository()->SetLastMinuteSample();
    log_operator(_logger(), DEBUG) << "Calculated stats by the minute, spent of time: " << elapsed.elapsed() << "ms";
}

void StatManager::calculate()
{
    QElapsedTimer elapsed;
    elapsed.start();
    // Figures computed before a failing query are kept, the rest stay as they were; the
    // record is handed over whole either way.
    StatData next = GetData();
    struct Publisher {
        StatManager* self;
        const StatData& next;
        ~Publisher() { self->publish(next); }
    } publisher{this, next};

    const std::shared_ptr<IStatRepository> stats = storage->CreateStatRepository();
    next.ulMessLastHour = stats->GetMessages(msg_ul, last_hour);
    next.ulAppMessLastHour = stats->GetMessages(msg_ulapp, last_hour);
    next.dlMessLastHour = stats->GetMessages(msg_dl, last_hour);
    next.dlAppMessLastHour = stats->GetMessages(msg_dlapp, last_hour);
    updateRate(next.successRateOfDlAppDelivery, stats->GetMessages(msg_dlapp_delivered, last_hour),
               next.dlAppMessLastHour);

    next.ulMessLast24Hour = stats->GetMessages(msg_ul, last_day);
    next.ulAppMessLast24Hour = stats->GetMessages(msg_ulapp, last_day);
    next.dlMessLast24Hour = stats->GetMessages(msg_dl, last_day);
    next.dlAppMessLast24Hour = stats->GetMessages(msg_dlapp, last_day);
    updateRate(next.successRateOfDlAppDelivery_daily, stats->GetMessages(msg_dlapp_delivered, last_day),
               next.dlAppMessLast24Hour);

    next.ulMessPerSec = stats->GetMessagesPerSec(msg_ul);
    next.ulAppMessPerSec = stats->GetMessagesPerSec(msg_ulapp);
    next.dlMessPerSec = stats->GetMessagesPerSec(msg_dl);
    next.bsOnline = stats->GetCountBsOnline();
    next.TelecomVersion = environment::version();

    log_operator(_logger(), DEBUG) << "Calculated stats by user demand, spent of time: " << elapsed.elapsed() << "ms";
}
