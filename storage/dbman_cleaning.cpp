// The storage worker's periodic run: retention cleaning of the six groups, the shrinking
// of the accelerated retention ages, and the daily backup.
#include "dbman.h"

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

#include "backup_window.h"
#include "clock.h"
#include "environment.h"
#include "idatabase.h"
#include "idb_backuper.h"
#include "idlapp_repository.h"
#include "istat_repository.h"
#include "istation_history_repository.h"
#include "istation_stats_repository.h"
#include "iultr_repository.h"
#include "logger.h"

namespace {

// A retention age below zero keeps nothing, like zero itself.
double age(double days)
{
    return std::max(0.0, days);
}

} // namespace

void DBMan::cleanAndBackupDb()
{
    dbman_settings s = env.get_dbman_settings();
    try {
        cleanOldData(s);
    } catch (const std::exception& e) {
        // Deletes already made stay made; the next run starts over.
        log_operator(_logger(), ERROR) << "Cleaning old data failed: " << QString::fromUtf8(e.what());
        return;
    }
    shortenRetention(s);
    startScheduledBackup(s);
}

void DBMan::cleanOldData(const dbman_settings& s)
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer step;
    step.start();
    log_operator(_logger(), DEBUG) << "Cleaning old data started ";

    storage->CreateDlappRepository(adminScope())->DeleteMessages(age(s.time_store_dlapp));
    log_operator(_logger(), DEBUG) << "Cleaning DLAPP made for " << step.restart() << "ms";

    storage->CreateStatRepository()->DeleteMessages(age(s.time_store_stat));
    log_operator(_logger(), DEBUG) << "Cleaning STATS made for " << step.restart() << "ms";

    storage->CreateStationStatsRepository(adminScope())->DeleteStats(age(s.time_store_station_stats));
    log_operator(_logger(), DEBUG) << "Cleaning STATION_STATS made for " << step.restart() << "ms";

    storage->CreateStationHistoryRepository(adminScope())->DeleteHistory(age(s.time_store_station_history));
    log_operator(_logger(), DEBUG) << "Cleaning STATION_HISTORY made for " << step.restart() << "ms";

    storage->CreateUltrRepository(adminScope())->DeleteMessages(age(s.time_store_ulapp), {EntryType::ULAPP});
    log_operator(_logger(), DEBUG) << "Cleaning ULAPP made for " << step.restart() << "ms";

    storage->CreateUltrRepository(adminScope())
        ->DeleteMessages(age(s.time_store_ul), {EntryType::UL_Uniq, EntryType::UL_Copy, EntryType::DL, EntryType::INFO});
    log_operator(_logger(), DEBUG) << "Cleaning UL_Uniq,UL_Copy,DL,INFO made for " << step.elapsed() << "ms";

    log_operator(_logger(), DEBUG) << "Cleaning all data made for the " << total.elapsed() << "ms";
}

void DBMan::shortenRetention(dbman_settings& s)
{
    // The ages shrink toward zero and stop there: a negative age would keep nothing
    // anyway, and the file should show what is really kept.
    const auto shrink = [](double& days, double acceleration, const char* key, bool& warned) {
        days -= acceleration;
        if (days >= 0)
            return;
        days = 0;
        if (!warned) {
            warned = true;
            log_operator(_logger(), WARNING) << key << " has reached 0 days through " << key
                                             << "_ACCELERATION; it stays at 0 and every run now deletes all such data";
        }
    };
    if (s.time_store_ul_acceleration == 0 && s.time_store_ulapp_acceleration == 0
        && s.time_store_dlapp_acceleration == 0)
        return;
    shrink(s.time_store_ul, s.time_store_ul_acceleration, "TIME_STORE_UL", zero_ul_warned);
    shrink(s.time_store_ulapp, s.time_store_ulapp_acceleration, "TIME_STORE_ULAPP", zero_ulapp_warned);
    shrink(s.time_store_dlapp, s.time_store_dlapp_acceleration, "TIME_STORE_DLAPP", zero_dlapp_warned);
    env.set_dbman_settings(s);
}

void DBMan::startScheduledBackup(const dbman_settings& s)
{
    if (!s.backup_scheduled)
        return;
    std::lock_guard<std::mutex> lock(backup_mutex);
    if (backuper || !tarvex::backupWindowOpen(s.backup_schedule_time, tarvex::Clock::now().time()))
        return;
    log_operator(_logger(), INFORM) << "start backuping to ";
    const quint64 generation = ++backup_generation;
    try {
        backuper = storage->GetBackuper();
        backuper->start(
            this, [this, generation] { backupEnded(generation); },
            [this, generation](const QString& text) {
                if (generation != backup_generation || !backuper)
                    return;
                log_operator(_logger(), ERROR) << "Backup error \"" << text << "\"";
                backupEnded(generation);
            },
            [](int, int) {});
    } catch (const std::exception& e) {
        // A later run still inside the window tries again.
        backuper.reset();
        log_operator(_logger(), ERROR) << "Backup error \"" << QString::fromUtf8(e.what()) << "\"";
    }
}

void DBMan::backupEnded(quint64 generation)
{
    if (generation != backup_generation || !backuper)
        return; // a late callback of a backup already released
    // The callback runs inside the backuper: it is released once the callback has
    // returned, and callbacks that come before that are ignored above.
    std::shared_ptr<IDBBackuper> ended = std::move(backuper);
    backuper.reset();
    QTimer::singleShot(0, this, [ended] {});
}
