#pragma once
// The storage worker: the one owner of the server's second storage instance, living in
// the storage thread. The engine reaches it only by queued slot calls and hears back only
// through its signals. Every repository it makes is scoped to the administrator client.
//
// What it keeps:
// - each batch (the engine's save set: messages, statuses and devices together) is written
//   in one transaction, whatever it holds; a failed batch is rolled back and tried once
//   more, then written again in one transaction in which every part storage refuses is undone
//   to a savepoint and halved, so that only the rows refused for what they hold are left out:
//   a batch commits whole (less those rows) or not at all, and the timing line counts what
//   was really written;
// - every read gets an answer: a read that storage fails is tried again after a delay,
//   never answered as "not stored";
// - a batch storage refuses for a reason of its own (any failure but a refusal of what rows
//   hold, as storage tells the failure: storage_refusal.h) is kept, not dropped: it and
//   every later write (and duplicate test) wait in order and are tried again with a growing
//   delay, each kind of Error line at most once a minute; writes_refused/writes_accepted tell
//   the station link to hold and resume. Rows refused for what they hold are dropped alone;
//   storage follows a file put back in place by itself, so the kept writes go there without a
//   restart (a file missing meanwhile is not created afresh);
// - a batch whose commit storage could not settle (it may be in the files) is held the same
//   way, neither confirmed nor written again until storage settles it (held_commit.h);
// - confirm_stored(n) answers stored_up_to(n) once every write sent before it is committed
//   (or dropped for what it held); confirm_downlinks_stored(n) answers downlinks_stored_up_to(n)
//   the same way, for the engine's downlink-status batches, and confirm_commands_stored(n)
//   answers commands_stored_up_to(n), for the commands' writes; while storage holds writes
//   back, the latter is also answered commands_refused(n, storage's fault) at once, so that a
//   command's client hears of the fault rather than wait for storage to be put right;
// - the engine's sets and confirmations that come in through the inbox while a commit runs
//   are written together in the next transaction, in the order they came, before any other
//   call the worker takes (storage_inbox.h);
// - batches already queued when the storage thread is told to quit are written before it
//   ends; writes storage still refuses then are tried again for at most stop_write_wait_ms,
//   and those it never takes are named in Error lines (writesLostAtStop() counts them, so the
//   process ends with a status that says so): a stop never drops a change without a word;
// - StatManager's record is read by other threads only as a copy under its mutex.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "bs_model.h"
#include "client_model.h"
#include "dlapp_model.h"
#include "entry_type.h"
#include "held_commit.h"
#include "held_writes.h"
#include "rate_limited_report.h"
#include "save_set.h"
#include "settings_records.h"
#include "signal_payloads.h"
#include "statmanager.h"
#include "stored_ultr.h"
#include "ultr.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

class environment;
class IDatabase;
class IDBBackuper;
class IBSRepository;
class IStationStatsRepository;
class QThread;
class StorageInbox;

class DBMan : public QObject {
    Q_OBJECT
public:
    // A read that storage failed runs again this long after the failure; each further
    // failure of the same read doubles the wait, up to the longest.
    static constexpr qint64 read_retry_delay_ms = 5000;
    static constexpr qint64 read_retry_longest_delay_ms = 300000;
    // Items of one batch named in their own Error line before only the count is given.
    static constexpr int dropped_items_named = 10;
    // An Error line about writes storage keeps is written at most this often (with a count).
    static constexpr qint64 held_report_interval_ms = 60000;
    // How long the stop tries the writes storage refuses before it gives them up.
    static constexpr qint64 stop_write_wait_ms = 10000;

    DBMan(std::shared_ptr<IDatabase> storage, environment& env);
    ~DBMan() override;

    // For the statistics command on a pool thread; StatManager::GetData() copies safely.
    StatManager* getStatManager() { return &stat_manager; }

    // Reads waiting to be tried again after a storage failure.
    int pendingReads() const { return static_cast<int>(pending_reads.size()); }
    // Writes waiting because storage refused them for a reason of its own.
    int heldWrites() const { return held_writes.waiting(); }
    // While it refuses them: what storage last said as it refused a write. Storage thread.
    QString refusal() const { return held_writes.refusal(); }
    // Writes that storage had not taken when its thread ended, each named in an Error line.
    // Any thread, once the storage thread has ended.
    int writesLostAtStop() const { return writes_lost_at_stop.load(); }
    // True while a backup is in progress.
    bool backupRunning() const { return static_cast<bool>(backuper); }

    // The engine's sets and confirmations come in here to be gathered into one commit
    // (storage_inbox.h); the slots of the same names below write each on its own.
    StorageInbox* inbox() const { return inbox_; }

signals:
    void db_all_device_params_updated(const vantri_dev_model& dev, bool no_in_db,
                                      dlapp_model dl = dlapp_model());
    void message_uniq(const ultr& mess, bool is_uniq);
    void ultr_from_db(const QUuid& request_id, int msec, const QList<ultr_model>& messages);
    void ultr_page_from_db(const QUuid& request_id, int msec, const QList<stored_ultr>& page);
    void device_client_relations(const dev_clients_t& relations);
    void station_client_relations(const dev_clients_t& relations);
    // Read with the device relations, so a changed role takes effect with them.
    void admin_api_keys_read(const QList<QString>& keys);
    // Every write sent before confirm_stored(sequence) is committed.
    void stored_up_to(quint64 sequence);
    // The same for confirm_downlinks_stored(batch).
    void downlinks_stored_up_to(quint64 batch);
    // The same for confirm_commands_stored(number).
    void commands_stored_up_to(quint64 number);
    // Confirmation `number` waits behind writes storage refuses, `fault` being what it said.
    void commands_refused(quint64 number, const QString& fault);
    // Storage has begun refusing writes for a reason of its own / takes them again.
    void writes_refused();
    void writes_accepted();

public slots:
    void saveBSStatuses(const QList<bs_model>& statuses);
    void db_update_all_device_params(unsigned int modem_id, dlapp_model dl);
    void request_ultr_from_db(const QUuid& request_id, const QList<int>& ids, const QList<int>& stations,
                              const QDateTime& from, const QDateTime& to, const QList<EntryType>& type,
                              int limit);
    // A replay's page (IUltrRepository::GetMessagesAfter), answered by ultr_page_from_db.
    void request_ultr_page(const QUuid& request_id, const QList<int>& ids, const QList<int>& stations,
                           const QDateTime& after_time, qint64 after_row_id, const QDateTime& to,
                           const QList<EntryType>& types, int limit);
    // Every part of the set in one transaction, messages first. Living in a thread of its
    // own, the worker drops a written set on the main thread, where the engine built it.
    void saveSet(SaveSet set);
    void saveMessages(const QList<ultr>& messages);
    void saveDevices(const dev_params_t& devices);
    void saveOrCreateDevices(const dev_params_t& devices);
    void addOrUpdateClientInfo(const dev_clients_t& devices, const dev_clients_t& stations);
    void saveDownlinks(const dl_status_update_t& statuses);
    void is_message_uniq(const ultr& mess);
    void request_all_device_client_relations();
    void request_all_station_client_relations();
    void delete_devices(const dev_list_t& devices);
    void delete_stations(const dev_list_t& stations);
    void saveHistory(const bs_model& station);
    // The time-synchronisation lock, kept for the next start.
    void saveTimeSyncLock(bool locked);

    // Answers stored_up_to(sequence) after the writes sent before it.
    void confirm_stored(quint64 sequence);
    // Answers downlinks_stored_up_to(batch) after the writes sent before it.
    void confirm_downlinks_stored(quint64 batch);
    // Answers commands_stored_up_to(number) after the writes sent before it; while they are
    // held back, commands_refused(number, fault) at once as well.
    void confirm_commands_stored(quint64 number);

    // The server stops: writes what is gathered, then tries the writes storage refuses for at
    // most stop_write_wait_ms (by tarvex::Clock's monotonic clock) and names those left in Error
    // lines (writesLostAtStop()). Queue it behind everything the worker is to write.
    void write_before_stop();

    // Runs the reads whose retry time has come (by tarvex::Clock); driven by a timer.
    void retry_failed_reads();
    // Tries the held writes again; driven by a timer with a growing delay.
    void retry_refused_writes();

protected:
    bool event(QEvent* e) override;

private slots:
    void cleanAndBackupDb();

private:
    struct pending_read {
        qint64 due_ms;
        int failures; // of this read so far
        std::function<void()> run;
    };

    // What the tries of a batch learned about its rows, kept when storage refuses the batch
    // for a reason of its own, so that its next try neither tries nor names a dropped row again.
    struct BatchProgress {
        bool apart = false;                    // refused for what a row holds: rows are set apart
        std::set<int> refused;                 // rows left out, each named once
        std::set<std::pair<int, int>> failing; // parts [from, to) refused whole, halved at once
    };

    static QList<client_model> adminScope();
    static QString describeMessage(const ultr_model& m);
    static QString describeDownlink(const dlapp_model& dl);

    // Runs a write in the engine's order, behind any that storage holds back; `what` names
    // what it changes, if anything (held_change_names.h).
    void inOrder(std::function<void()> write, std::function<QString()> what = {});
    void afterWrites(bool was_holding);
    // The sets in one transaction, in the order given; `then` runs once they are committed.
    void saveSets(std::vector<SaveSet> sets, std::function<void()> then);
    void writeSets(const std::vector<SaveSet>& sets);
    enum class Confirmation { stored, downlinks, commands };
    void emitConfirmation(Confirmation kind, quint64 number);
    // While storage holds writes back, a command's client hears of the fault now rather than
    // wait for storage to be put right.
    void refuseCommandsWhileHeld(quint64 number);

    // Gathering (storage_inbox.h).
    friend class StorageInbox;
    void gatherSet(SaveSet set);
    void gatherConfirmation(Confirmation kind, quint64 number);
    void writeGatheredLater();
    // Writes what is gathered in one transaction and answers its confirmations after it.
    void writeGathered();
    void writeMessages(const QList<ultr>& messages);
    void writeBSStatuses(const QList<bs_model>& statuses);
    void writeDevices(const dev_params_t& devices);
    void writeOrCreateDevices(const dev_params_t& devices);
    void writeClientInfo(const dev_clients_t& devices, const dev_clients_t& stations);
    void writeDownlinks(const dl_status_update_t& statuses);
    void deleteDevices(const dev_list_t& devices);
    void deleteStations(const dev_list_t& stations);
    void testMessageUniq(const ultr& mess);

    // Batches.
    void inTransaction(const std::function<void()>& work);
    // Writes `line` at Error, through `report` when one is given.
    static void reportFailure(tarvex::RateLimitedReport* report, const QString& line);
    void writeWithoutRefusedRows(const QString& what, int count, BatchProgress& progress,
                                 const std::function<void(int)>& writeItem,
                                 const std::function<QString(int)>& describe);
    void writePart(int from, int to, BatchProgress& progress, const std::function<void(int)>& writeItem,
                   const std::function<QString(int)>& describe);
    // Writes a part under a savepoint; false when storage refused it for what it holds (undone,
    // and a part of one row left out). Throws what storage refuses for its own reasons.
    bool tryPart(int from, int to, BatchProgress& progress, const std::function<void(int)>& writeItem,
                 const std::function<QString(int)>& describe);
    int writeBatch(const QString& what, int count, const std::function<void()>& writeAll,
                   const std::function<void(int)>& writeItem, const std::function<QString(int)>& describe,
                   std::vector<bool>* written = nullptr);
    void writeStation(IBSRepository& stations, IStationStatsRepository& stats, const bs_model& station);
    void writeHistory(const bs_model& station);

    // Reads.
    void retryLater(const QString& what, const std::exception& failure, std::function<void()> again);

    // Cleaning and backup.
    void cleanOldData(const dbman_settings& s);
    void shortenRetention(dbman_settings& s);
    void startScheduledBackup(const dbman_settings& s);
    void backupEnded(quint64 generation);

    // Orderly stop.
    void watchOwnThread();
    void writeQueuedWork();
    // Tries the writes storage refuses until they are written or stop_write_wait_ms have
    // passed, then names those left in Error lines.
    void writeHeldBeforeStop();

    environment& env;
    QTimer clean_timer;
    std::mutex backup_mutex;
    std::shared_ptr<IDatabase> storage;
    std::shared_ptr<IDBBackuper> backuper;
    StatManager stat_manager;
    QHash<unsigned int, unsigned int> history_marks;

    QTimer retry_timer;
    std::deque<pending_read> pending_reads;
    HeldWrites held_writes;
    QTimer write_retry_timer;
    BatchProgress* current_progress = nullptr; // of the write that runs
    HeldCommit held_commit{held_report_interval_ms};
    // One per kind of line, so that one kind never hides another.
    tarvex::RateLimitedReport first_try_report{held_report_interval_ms};
    tarvex::RateLimitedReport held_report{held_report_interval_ms};       // a batch kept after its second try
    tarvex::RateLimitedReport held_apart_report{held_report_interval_ms}; // kept while its refused rows were set apart
    int failures_of_running_read = 0; // set while a retried read runs
    quint64 backup_generation = 0;
    bool zero_ul_warned = false;
    bool zero_ulapp_warned = false;
    bool zero_dlapp_warned = false;
    QPointer<QThread> watched_thread;
    std::atomic<int> writes_lost_at_stop{0};

    StorageInbox* inbox_; // child
    std::vector<SaveSet> gathered_sets;
    std::vector<std::pair<Confirmation, quint64>> gathered_confirmations;
    bool gathered_write_posted = false;
};
