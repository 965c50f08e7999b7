// The storage worker's construction, its batch-writing slots and its orderly stop.
#include "dbman.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>
#include <algorithm>
#include <limits>
#include <list>

#include "environment.h"
#include "held_change_names.h"
#include "ibs_repository.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "idb_backuper.h"
#include "idev_repository.h"
#include "idlapp_repository.h"
#include "iserver_state_repository.h"
#include "istation_history_repository.h"
#include "istation_stats_repository.h"
#include "iultr_repository.h"
#include "logger.h"
#include "meta_types.h"
#include "shard.h"
#include "storage_inbox.h"

namespace {

// The history request and its answer queue these between threads; they must be known
// before the first queued call, so they register before main runs.
const int registered_at_start = [] {
    // Qt finds the argument types of a queued call by their name, so each string here must spell
    // the type as the signals and slots do.
    qRegisterMetaType<QList<int>>("QList<int>");
    qRegisterMetaType<QList<EntryType>>("QList<EntryType>");
    qRegisterMetaType<QList<ultr_model>>("QList<ultr_model>");
    qRegisterMetaType<QList<ultr>>("QList<ultr>");
    qRegisterMetaType<QList<bs_model>>("QList<bs_model>");
    return 0;
}();

// Turns a map of devices into a list, because writeBatch addresses its rows by number and a map
// offers no access by position. The argument has to be a QMap for the promised order to hold.
template <class Map>
QList<typename Map::mapped_type> valuesInKeyOrder(const Map& map)
{
    return map.values(); // QMap keeps ascending key order
}

} // namespace

// Members are initialised in the order the header declares them, not the order written here.
// storage is declared before stat_manager, so stat_manager is built from the pointer already moved
// out of db; using db there would pass an empty one.
DBMan::DBMan(std::shared_ptr<IDatabase> db, environment& settings)
    : QObject(nullptr),
      env(settings),
      clean_timer(this),
      storage(std::move(db)),
      stat_manager(storage, Shard{env.instances_num(), env.instance_id()}, this),
      retry_timer(this),
      write_retry_timer(this),
      inbox_(new StorageInbox(*this))
{
    (void)registered_at_start;
    tarvex::register_meta_types();

    const dbman_settings s = env.get_dbman_settings();
    // The period is read once; a later change takes effect at the next start.
    const qint64 period_ms = std::max<qint64>(0, static_cast<qint64>(s.clean_and_backup_period_sec) * 1000);
    // The product is taken in 64 bits and then capped, because QTimer takes an int of
    // milliseconds. A period of 3,000,000 s gives 3,000,000,000 ms and is cut to 2,147,483,647; a
    // negative period was already raised to 0 above.
    clean_timer.setInterval(static_cast<int>(std::min<qint64>(period_ms, std::numeric_limits<int>::max())));
    connect(&clean_timer, &QTimer::timeout, this, &DBMan::cleanAndBackupDb);
    clean_timer.start();

    retry_timer.setSingleShot(true);
    // A coarse timer, Qt's default, may fire up to 5 percent early, so a wait of 5000 ms could end
    // at 4750 ms. The reads are checked against their due time, so an early timeout would find
    // nothing to run.
    retry_timer.setTimerType(Qt::PreciseTimer);
    connect(&retry_timer, &QTimer::timeout, this, &DBMan::retry_failed_reads);
    // Single shot because afterWrites picks a new delay for each start. The default precision is
    // enough here, since retry_refused_writes compares no due time and tries whenever the timer
    // fires.
    write_retry_timer.setSingleShot(true);
    connect(&write_retry_timer, &QTimer::timeout, this, &DBMan::retry_refused_writes);
}

DBMan::~DBMan() = default;

// Passed to the repositories that take a client scope; the client and server-state repositories
// are made without one. The list is built anew on each call, so no caller shares it.
QList<client_model> DBMan::adminScope()
{
    return {client_model{QStringLiteral("admin"), 1, client_model::admin}};
}

QString DBMan::describeMessage(const ultr_model& m)
{
    // Each arg call fills the lowest marker left, so the calls must stay in the order of the
    // markers. A time_detected that is not valid leaves the text after its colon empty.
    return QStringLiteral("message modem_id=%1, bs_id=%2, type=%3, time_detected: %4")
        .arg(m.modem_id)
        .arg(m.station_id)
        .arg(static_cast<int>(m.type))
        .arg(m.time_detected.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
}

QString DBMan::describeDownlink(const dlapp_model& dl)
{
    return QStringLiteral("dl message %1 of modem_id=%2 (status %3)")
        .arg(dl.tag_id)
        .arg(dl.modem_id)
        .arg(static_cast<int>(dl.status));
}

// The way into storage for every public slot here that saves, deletes, confirms or asks about
// uniqueness; saveHistory alone goes round it. The write must own all it uses, since it may run
// long after the slot has returned, and more than once.
void DBMan::inOrder(std::function<void()> write, std::function<QString()> what)
{
    // Taken before the run, because the run itself can start a hold. afterWrites needs the earlier
    // state to tell a change from a hold that simply goes on.
    const bool was_holding = held_writes.holding();
    // One record for each write, shared with the closure so that it lives as long as the write is
    // kept. A later try therefore finds which rows were already refused and does not start from
    // nothing.
    auto progress = std::make_shared<BatchProgress>();
    held_writes.run(
        [this, write = std::move(write), progress] {
            // The destructor clears current_progress also when write() throws. Otherwise the
            // pointer would stay set after the write, and the next one could read the progress of
            // a batch that is not its own.
            struct Running {
                BatchProgress*& current;
                ~Running() { current = nullptr; }
            } running{current_progress};
            current_progress = progress.get();
            write();
        },
        std::move(what));
    afterWrites(was_holding);
}

// Compares the state before and after a run, so each signal marks a change and is not repeated.
// False to true emits writes_refused, true to false emits writes_accepted, true to true only makes
// sure that a retry is due, and false to false says nothing.
void DBMan::afterWrites(bool was_holding)
{
    // Told before the line: a reader of the line finds the server acting on it.
    if (held_writes.holding()) {
        if (!was_holding) {
            emit writes_refused();
            log_operator(_logger(), ERROR) << "Storage refuses writes; " << held_writes.waiting()
                                           << " kept in order, trying again in " << held_writes.delayMs() << "ms";
        }
        // A timer already running is left alone. Starting it again would reset its wait, and a
        // steady stream of new batches could then push the retry back without end.
        if (!write_retry_timer.isActive())
            write_retry_timer.start(static_cast<int>(held_writes.delayMs()));
        return;
    }
    write_retry_timer.stop();
    if (was_holding) {
        emit writes_accepted();
        log_operator(_logger(), WARNING) << "Storage takes writes again";
    }
}

void DBMan::retry_refused_writes()
{
    // With nothing held there is nothing to retry, and afterWrites(true) below would announce the
    // end of a hold that is not there.
    if (!held_writes.holding())
        return;
    held_writes.retry();
    // True is right here because the check above has just established the hold, so a retry that
    // empties the line leads to writes_accepted. If storage still refuses, the single-shot timer
    // has run out and is started again with the current delay.
    afterWrites(true);
}

void DBMan::confirm_stored(quint64 sequence)
{
    // The confirmation takes its place in the same line as the writes, so it cannot overtake one
    // that is held. It gets no description because it changes nothing in storage.
    inOrder([this, sequence] { emitConfirmation(Confirmation::stored, sequence); });
}

void DBMan::confirm_downlinks_stored(quint64 batch)
{
    inOrder([this, batch] { emitConfirmation(Confirmation::downlinks, batch); });
}

void DBMan::confirm_commands_stored(quint64 number)
{
    inOrder([this, number] { emitConfirmation(Confirmation::commands, number); });
    // Comes after inOrder, which by then has either answered the confirmation or kept it. When it
    // is kept, the client gets commands_refused now and can still get commands_stored_up_to for
    // the same number later, so a refusal is not the final word on that number.
    refuseCommandsWhileHeld(number);
}

void DBMan::refuseCommandsWhileHeld(quint64 number)
{
    if (held_writes.holding())
        emit commands_refused(number, held_writes.refusal());
}

void DBMan::saveMessages(const QList<ultr>& messages)
{
    // Both lambdas copy the list, as the caller's reference ends with the slot; Qt's implicit
    // sharing keeps the copies cheap. The second lambda is passed unevaluated, so the names need
    // to be built only when they are asked for. The other save and delete slots follow the same
    // pattern.
    inOrder([this, messages] { writeMessages(messages); },
            [messages] { return held_change_names::ofMessages(messages); });
}

void DBMan::saveBSStatuses(const QList<bs_model>& statuses)
{
    inOrder([this, statuses] { writeBSStatuses(statuses); },
            [statuses] { return held_change_names::ofStations(statuses); });
}

void DBMan::saveDevices(const dev_params_t& devices)
{
    inOrder([this, devices] { writeDevices(devices); }, [devices] { return held_change_names::ofDevices(devices); });
}

void DBMan::saveOrCreateDevices(const dev_params_t& devices)
{
    inOrder([this, devices] { writeOrCreateDevices(devices); },
            [devices] { return held_change_names::ofDevices(devices); });
}

void DBMan::addOrUpdateClientInfo(const dev_clients_t& devices, const dev_clients_t& stations)
{
    inOrder([this, devices, stations] { writeClientInfo(devices, stations); },
            [devices, stations] { return held_change_names::ofClientRelations(devices, stations); });
}

void DBMan::saveDownlinks(const dl_status_update_t& statuses)
{
    inOrder([this, statuses] { writeDownlinks(statuses); },
            [statuses] { return held_change_names::ofDownlinks(statuses); });
}

void DBMan::delete_devices(const dev_list_t& devices)
{
    // Deletions go through the same line as saves, so one sent after a save of the same device
    // cannot run before it and let the save bring the device back.
    inOrder([this, devices] { deleteDevices(devices); },
            [devices] { return held_change_names::ofDeletions(QStringLiteral("devices"), devices); });
}

void DBMan::delete_stations(const dev_list_t& stations)
{
    inOrder([this, stations] { deleteStations(stations); },
            [stations] { return held_change_names::ofDeletions(QStringLiteral("stations"), stations); });
}

void DBMan::saveTimeSyncLock(bool locked)
{
    inOrder([this, locked] {
        // A batch of one row, so writing the whole batch and writing row 0 are the same call and
        // the index is ignored.
        writeBatch(
            QStringLiteral("time-sync lock"), 1,
            [&] { storage->CreateServerStateRepository()->SetTimeSyncLocked(locked); },
            [&](int) { storage->CreateServerStateRepository()->SetTimeSyncLocked(locked); },
            [&](int) { return QStringLiteral("time-sync lock %1").arg(locked ? 1 : 0); });
    });
}

void DBMan::is_message_uniq(const ultr& mess)
{
    // Behind the held writes: the answer must see every message sent before the question.
    inOrder([this, mess] { testMessageUniq(mess); });
}

void DBMan::writeMessages(const QList<ultr>& messages)
{
    // Started inside the write and not in the slot, so the time logged is that of this try,
    // without any wait behind held writes. If writeBatch throws, the line at the end is not
    // reached.
    QElapsedTimer elapsed;
    elapsed.start();
    std::list<ultr_model> models;
    for (const ultr& m : messages)
        models.push_back(m.get_model());
    // The list is what AddMessages takes, but it has no access by number, so this vector supplies
    // it for the row callbacks. The pointers stay valid because nodes of a std::list do not move,
    // and models must not change until writeBatch returns.
    std::vector<const ultr_model*> items;
    items.reserve(models.size());
    for (const ultr_model& m : models)
        items.push_back(&m);

    // The three callbacks are one contract: write the whole batch, write row i alone, and name row
    // i. They must agree on the numbering, or the row named as dropped would not be the one left
    // out. They capture locals by reference, so writeBatch may not keep them after it returns.
    const int saved = writeBatch(
        QStringLiteral("messages"), static_cast<int>(items.size()),
        [&] { storage->CreateUltrRepository(adminScope())->AddMessages(models); },
        [&](int i) { storage->CreateUltrRepository(adminScope())->AddMessages({*items[i]}); },
        [&](int i) { return describeMessage(*items[i]); });
    log_operator(_logger(), DEBUG) << "Saved " << saved << " messages for the " << elapsed.elapsed() << "ms";
}

void DBMan::writeBSStatuses(const QList<bs_model>& statuses)
{
    QElapsedTimer elapsed;
    elapsed.start();
    const int saved = writeBatch(
        QStringLiteral("bs statuses"), statuses.size(),
        [&] {
            // The whole batch shares one pair of repositories, while the row callback below makes
            // a new pair for each row.
            const auto stations = storage->CreateBSRepository(adminScope());
            const auto stats = storage->CreateStationStatsRepository(adminScope());
            for (const bs_model& bs : statuses)
                writeStation(*stations, *stats, bs);
        },
        [&](int i) {
            writeStation(*storage->CreateBSRepository(adminScope()),
                         *storage->CreateStationStatsRepository(adminScope()), statuses.at(i));
        },
        [&](int i) { return QStringLiteral("bs status bs_id=%1").arg(statuses.at(i).bs_id); });
    log_operator(_logger(), DEBUG) << "Saved " << saved << " bs statuses for the " << elapsed.elapsed() << "ms";
}

void DBMan::writeStation(IBSRepository& stations, IStationStatsRepository& stats, const bs_model& bs)
{
    // What the heartbeats report: the fields clients set stay as their writes stored them,
    // whichever instance holds an older copy of them.
    stations.SaveStationStatus(bs);
    // With several instances only instance 0 keeps station statistics and history.
    if (Shard{env.instances_num(), env.instance_id()}.first()) {
        stats.AddStats(bs.stats);
        writeHistory(bs);
    }
}

// Keeps history to at most one row an hour for each station, measured by the heartbeats' own times
// and not by the time of writing. A station without a valid heartbeat time gets no row.
void DBMan::writeHistory(const bs_model& station)
{
    if (station.last_hb_time.isNull() || !station.last_hb_time.isValid())
        return;
    const auto t = static_cast<unsigned int>(station.last_hb_time.toSecsSinceEpoch());
    const auto mark = history_marks.constFind(station.bs_id);
    // With a mark of 1,000,000, a heartbeat at 1,003,599 is skipped because 1,003,600 is greater,
    // and one at 1,003,600 is written. A heartbeat older than the mark is skipped as well.
    if (mark != history_marks.constEnd() && static_cast<unsigned int>(mark.value() + 3600u) > t)
        return;
    // The mark moves before the row is written, so a caller that catches a failure of AddHistory
    // has to put the old marks back, as saveHistory does. Without that, the station would have no
    // history row for the next hour.
    history_marks.insert(station.bs_id, t);
    storage->CreateStationHistoryRepository(adminScope())->AddHistory(station);
}

// Does not go through inOrder: the row neither waits behind held writes nor is kept for a retry,
// and a failure ends here as an Error line.
void DBMan::saveHistory(const bs_model& station)
{
    // On its own, outside any batch: a failed row leaves the mark where it was, so the
    // next heartbeat tries again.
    const QHash<unsigned int, unsigned int> marks = history_marks;
    try {
        writeHistory(station);
    } catch (const std::exception& e) {
        history_marks = marks;
        log_operator(_logger(), ERROR) << "Saving the history of bs_id=" << station.bs_id
                                       << " failed: " << QString::fromUtf8(e.what());
    }
}

void DBMan::writeDevices(const dev_params_t& devices)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // A fixed list, so that row i means the same device in all three callbacks and on every try.
    const QList<vantri_dev_model> items = valuesInKeyOrder(devices);
    const int saved = writeBatch(
        QStringLiteral("devices"), items.size(),
        [&] {
            const auto repo = storage->CreateDevRepository(adminScope());
            for (const vantri_dev_model& d : items)
                repo->UpdateDevice(d);
        },
        [&](int i) { storage->CreateDevRepository(adminScope())->UpdateDevice(items.at(i)); },
        [&](int i) { return QStringLiteral("device modem_id=%1").arg(items.at(i).modem_id); });
    log_operator(_logger(), DEBUG) << "Saved " << saved << " devices for the " << elapsed.elapsed() << "ms";
}

void DBMan::writeOrCreateDevices(const dev_params_t& devices)
{
    QElapsedTimer elapsed;
    elapsed.start();
    const QList<vantri_dev_model> items = valuesInKeyOrder(devices);
    // The model's own id decides, not the map key.
    const auto write = [](IDevRepository& repo, const vantri_dev_model& d) {
        // Asked right before each write and not once for the whole list. Two map entries whose
        // models carry the same modem_id can then end as one creation followed by one update, not
        // as two creations.
        if (repo.IsDeviceExists(static_cast<int>(d.modem_id)))
            repo.UpdateDevice(d);
        else
            repo.CreateDevice(d);
    };
    const int saved = writeBatch(
        QStringLiteral("devices"), items.size(),
        [&] {
            const auto repo = storage->CreateDevRepository(adminScope());
            for (const vantri_dev_model& d : items)
                write(*repo, d);
        },
        [&](int i) { write(*storage->CreateDevRepository(adminScope()), items.at(i)); },
        [&](int i) { return QStringLiteral("device modem_id=%1").arg(items.at(i).modem_id); });
    log_operator(_logger(), DEBUG) << "Saved or created " << saved << " devices for the " << elapsed.elapsed()
                                   << "ms";
}

void DBMan::writeClientInfo(const dev_clients_t& devices, const dev_clients_t& stations)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // Keys that stand only in the station map are not written.
    struct entry {
        QString apikey;
        client_model::Role role;
        std::list<int> devices;
        std::list<int> stations;
    };
    // One entry for each key of the device map, joined with the stations under the same key. With
    // devices for A and B and stations for B and C, the entries are A without stations and B with
    // both. The role comes from the device map; the one in the station map is not read.
    std::vector<entry> entries;
    for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
        entry e{it.key(), it.value().first, {}, {}};
        for (quint32 id : it.value().second)
            e.devices.push_back(static_cast<int>(id));
        const auto st = stations.constFind(it.key());
        if (st != stations.constEnd())
            for (quint32 id : st.value().second)
                e.stations.push_back(static_cast<int>(id));
        entries.push_back(std::move(e));
    }
    const auto write = [](IClientRepository& repo, const entry& e) {
        repo.AddOrUpdateClientInfo(e.apikey, e.role, e.devices, e.stations);
    };
    // Receives one flag for each entry, in the order of entries, so that the sums below can leave
    // out what storage refused.
    std::vector<bool> written;
    writeBatch(
        QStringLiteral("client relations"), static_cast<int>(entries.size()),
        [&] {
            const auto repo = storage->CreateClientRepository();
            for (const entry& e : entries)
                write(*repo, e);
        },
        [&](int i) { write(*storage->CreateClientRepository(), entries.at(static_cast<size_t>(i))); },
        [&](int i) {
            // API keys are secrets: the line names the relation by its size only.
            const entry& e = entries.at(static_cast<size_t>(i));
            return QStringLiteral("client relations of one API key (role %1, %2 devices, %3 stations)")
                .arg(static_cast<int>(e.role))
                .arg(e.devices.size())
                .arg(e.stations.size());
        },
        &written);

    // Only what was written counts.
    size_t d = 0;
    size_t s = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!written[i])
            continue;
        // If two entries hold 3 and 2 devices and the second was refused, d ends at 3.
        d += entries[i].devices.size();
        s += entries[i].stations.size();
    }
    log_operator(_logger(), DEBUG) << "Added or updated client info for " << d << " devices and " << s
                                   << " stations for the " << elapsed.elapsed() << "ms";
}

void DBMan::writeDownlinks(const dl_status_update_t& statuses)
{
    QElapsedTimer elapsed;
    elapsed.start();
    const int saved = writeBatch(
        QStringLiteral("dl messages"), statuses.size(),
        [&] {
            const auto repo = storage->CreateDlappRepository(adminScope());
            // Only the first part of each pair, the downlink itself, goes to storage; the second
            // is not used in this write.
            for (const auto& pair : statuses)
                repo->UpdateMessage(pair.first);
        },
        [&](int i) { storage->CreateDlappRepository(adminScope())->UpdateMessage(statuses.at(i).first); },
        [&](int i) { return describeDownlink(statuses.at(i).first); });
    log_operator(_logger(), DEBUG) << "Saved " << saved << " dl messages for the " << elapsed.elapsed() << "ms";
}

void DBMan::deleteDevices(const dev_list_t& devices)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // A device's downlinks that were still to go fail with it, in the same commit: none waits
    // for a device that is gone, also after a restart.
    const auto remove = [this](IDevRepository& stored, IDlappRepository& downlinks, quint32 id) {
        downlinks.FailUnfinished(static_cast<int>(id));
        stored.DeleteDevice(static_cast<int>(id));
    };
    // Failing the downlinks and deleting the device count as one row. If storage refuses that row,
    // both steps are undone together, so a device that stays also keeps its unfinished downlinks.
    const int deleted = writeBatch(
        QStringLiteral("device deletions"), devices.size(),
        [&] {
            const auto repo = storage->CreateDevRepository(adminScope());
            const auto downlinks = storage->CreateDlappRepository(adminScope());
            for (quint32 id : devices)
                remove(*repo, *downlinks, id);
        },
        [&](int i) {
            remove(*storage->CreateDevRepository(adminScope()), *storage->CreateDlappRepository(adminScope()),
                   devices.at(i));
        },
        [&](int i) { return QStringLiteral("deletion of device modem_id=%1").arg(devices.at(i)); });
    log_operator(_logger(), DEBUG) << "Deleted " << deleted << " devices for the " << elapsed.elapsed() << "ms";
}

void DBMan::deleteStations(const dev_list_t& stations)
{
    QElapsedTimer elapsed;
    elapsed.start();
    const int deleted = writeBatch(
        QStringLiteral("station deletions"), stations.size(),
        [&] {
            const auto repo = storage->CreateBSRepository(adminScope());
            for (quint32 id : stations)
                repo->DeleteStation(static_cast<int>(id));
        },
        [&](int i) { storage->CreateBSRepository(adminScope())->DeleteStation(static_cast<int>(stations.at(i))); },
        [&](int i) { return QStringLiteral("deletion of station bs_id=%1").arg(stations.at(i)); });
    // The count comes from writeBatch, not from the request: if one of five deletions is refused,
    // the line says 4.
    log_operator(_logger(), DEBUG) << "Deleted " << deleted << " stations for the " << elapsed.elapsed() << "ms";
}

// ---------------------------------------------------------------------------------------
// Orderly stop

bool DBMan::event(QEvent* e)
{
    // Queued calls are what a storage thread brings; children added while the worker is
    // still being built must not get here. What the inbox gathered was sent before this call.
    if (e->type() == QEvent::MetaCall) {
        // Both steps come before the call itself is delivered. The thread is watched from the
        // first queued call on, and gathered sets are written ahead of, for example, a deletion
        // that was sent after them.
        watchOwnThread();
        writeGathered();
    }
    return QObject::event(e);
}

void DBMan::watchOwnThread()
{
    // Once running in a storage thread of its own, the worker learns when that thread's
    // loop ends, so the batches still queued for it are written before the thread is gone.
    QThread* own = thread();
    // Leaves at once if this thread is already watched, if the caller runs in another thread, or
    // if the worker lives in the main thread, whose end is not handled here.
    if (own == watched_thread || own != QThread::currentThread() || own == QCoreApplication::instance()->thread())
        return;
    // A QPointer turns null when the thread object is destroyed, so a new thread at the same
    // address is not mistaken for the one already watched.
    watched_thread = own;
    // The connection must be direct. finished is emitted in the ending thread after its loop has
    // stopped, so a queued call would wait for a loop that no longer runs.
    connect(own, &QThread::finished, this, &DBMan::writeQueuedWork, Qt::DirectConnection);
}

void DBMan::writeQueuedWork()
{
    // A direct call runs in the thread that emits the signal. If the worker has moved elsewhere
    // since, its timers and storage must not be touched from here.
    if (QThread::currentThread() != thread())
        return;
    // The worker's and its inbox's calls, in the order they were queued.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    // The calls just delivered may have gathered sets with no further call behind them to trigger
    // the write. This comes before the held writes get their last tries, because what is refused
    // here joins them.
    writeGathered();
    writeHeldBeforeStop();
    // Nothing runs here any more: stop the timers and the backup, and hand the worker back
    // to the main thread, where its owner destroys it.
    clean_timer.stop();
    // The timers are children of the worker and move with it. They have to be stopped here, in
    // their own thread, since Qt would start running timers again in the main thread after the
    // move.
    retry_timer.stop();
    write_retry_timer.stop();
    stat_manager.stop();
    backuper.reset();
    // Must stay the last step: Qt lets an object be moved away only from the thread it lives in,
    // and once it has moved, the main thread may destroy it.
    moveToThread(QCoreApplication::instance()->thread());
}
