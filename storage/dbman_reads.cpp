// The storage worker's reading slots. Every question gets an answer: "not stored" only
// when storage says so, and after a storage failure the same read runs again later.
#include "dbman.h"

#include <QElapsedTimer>
#include <algorithm>
#include <vector>

#include "clock.h"
#include "exceptions.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "iultr_repository.h"
#include "logger.h"

// Queues a failed read and arms the timer for it. The delay doubles with each failure in a row:
// read_retry_delay_ms after the first, twice that after the second, four times after the third, up
// to the longest delay. The function passed as again runs after the failing slot has returned, so
// it must hold copies of what it needs.
void DBMan::retryLater(const QString& what, const std::exception& failure, std::function<void()> again)
{
    // The member is zero except while retry_failed_reads runs a queued read, so a read asked for
    // the first time counts its first failure as 1.
    const int failures = failures_of_running_read + 1;
    qint64 delay = read_retry_delay_ms;
    // Stops at the longest delay, so a long row of failures cannot overflow the value.
    for (int i = 1; i < failures && delay < read_retry_longest_delay_ms; ++i)
        delay *= 2;
    // The last doubling may overshoot: with a base of 1000 and a limit of 5000, the fourth failure
    // gives 8000, cut here to 5000.
    delay = std::min(delay, read_retry_longest_delay_ms);
    log_operator(_logger(), ERROR) << what << " failed, trying again in " << delay << "ms: "
                                   << QString::fromUtf8(failure.what());
    const qint64 due = tarvex::Clock::nowMs() + delay;
    pending_reads.push_back({due, failures, std::move(again)});
    // A timer already set to fire sooner for another read is left alone; retry_failed_reads then
    // arms it for this one.
    if (!retry_timer.isActive() || retry_timer.remainingTime() > delay)
        retry_timer.start(static_cast<int>(delay));
}

// Runs the reads whose time has come, then arms the timer for the earliest one left. A read that
// fails again returns to pending_reads through retryLater, so it counts in that search but is not
// run twice in one pass.
void DBMan::retry_failed_reads()
{
    const qint64 now = tarvex::Clock::nowMs();
    // Take the due reads out first: a read that fails again queues itself anew.
    std::deque<pending_read> due;
    for (auto it = pending_reads.begin(); it != pending_reads.end();) {
        if (it->due_ms <= now) {
            due.push_back(std::move(*it));
            // erase returns the entry after the removed one, so the iterator is advanced only past
            // entries that stay.
            it = pending_reads.erase(it);
        } else {
            ++it;
        }
    }
    for (pending_read& read : due) {
        // Lets retryLater continue this read's own count. Without the reset after the run, the
        // next new read to fail would start with this one's longer delay.
        failures_of_running_read = read.failures;
        read.run();
        failures_of_running_read = 0;
    }

    if (pending_reads.empty()) {
        retry_timer.stop();
        return;
    }
    qint64 next = pending_reads.front().due_ms;
    for (const pending_read& read : pending_reads)
        next = std::min(next, read.due_ms);
    // Replaces a time retryLater may have set during the loop, since an older entry can be due
    // before the one just queued.
    retry_timer.start(static_cast<int>(std::max<qint64>(0, next - now)));
}

// Answers with the device and a flag that is true when storage has no such device. Only
// no_dev_in_db sets it; other failures send no answer and queue the read. The dl passed in goes
// back unchanged with either answer.
void DBMan::db_update_all_device_params(unsigned int modem_id, dlapp_model dl)
{
    QElapsedTimer elapsed;
    elapsed.start();
    try {
        const vantri_dev_model dev = storage->CreateDevRepository(adminScope())->GetDevice(static_cast<int>(modem_id));
        emit db_all_device_params_updated(dev, false, dl);
    } catch (const no_dev_in_db&) {
        // Only modem_id is filled in, so the receiver can tell which device is not stored.
        vantri_dev_model dev;
        dev.modem_id = modem_id;
        emit db_all_device_params_updated(dev, true, dl);
    } catch (const std::exception& e) {
        // Answering "not stored" here would make the engine create a default device whose
        // next save overwrites the stored key and relations.
        retryLater(QStringLiteral("Reading device modem_id=%1").arg(modem_id), e,
                   [this, modem_id, dl] { db_update_all_device_params(modem_id, dl); });
        return;
    }
    log_operator(_logger(), DEBUG) << "Device data got for " << elapsed.elapsed() << "ms";
}

void DBMan::testMessageUniq(const ultr& mess)
{
    QElapsedTimer elapsed;
    elapsed.start();
    const ultr_model& m = mess.get_model();
    try {
        const bool is_uniq = storage->CreateUltrRepository(adminScope())->IsMessageUniq(m);
        emit message_uniq(mess, is_uniq);
    } catch (const std::exception& e) {
        // The closure copies the whole message, because mess is only a reference that may be gone
        // when the read runs again.
        retryLater(QStringLiteral("Duplicate test of modem_id=%1, bs_id=%2").arg(m.modem_id).arg(m.station_id), e,
                   [this, mess] { testMessageUniq(mess); });
        return;
    }
    log_operator(_logger(), DEBUG) << QStringLiteral("Tested if message is uniq, modem_id=%1, bs_id=%2, time_detected: %3 ")
                                          .arg(m.modem_id)
                                          .arg(m.station_id)
                                          .arg(m.time_detected.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")))
                                   << elapsed.elapsed() << "ms";
}

void DBMan::request_all_device_client_relations()
{
    // Behind the writes storage holds back: the answer holds every client write sent before.
    inOrder([this] {
        QElapsedTimer elapsed;
        elapsed.start();
        try {
            const dev_clients_t relations = storage->CreateClientRepository()->GetAllApiKeysAndDevices();
            const QList<QString> admins = storage->CreateClientRepository()->ListOfAdminApiKeys();
            // Both reads are done before either signal goes out, so a failure of the second sends
            // nothing and the later try does not repeat half an answer.
            emit device_client_relations(relations);
            emit admin_api_keys_read(admins);
        } catch (const std::exception& e) {
            // The retry calls the slot itself, not just the read, so it passes through inOrder
            // again and keeps its place behind held writes.
            retryLater(QStringLiteral("Reading the device client relations"), e,
                       [this] { request_all_device_client_relations(); });
            return;
        }
        log_operator(_logger(), DEBUG) << "request_all_device_client_relations " << elapsed.elapsed() << "ms";
    });
}

void DBMan::request_all_station_client_relations()
{
    // Ordered behind the held writes for the same reason as the device relations.
    inOrder([this] {
        QElapsedTimer elapsed;
        elapsed.start();
        try {
            // The read is the signal's argument, so if it throws, nothing is emitted.
            emit station_client_relations(storage->CreateClientRepository()->GetAllApiKeysAndStations());
        } catch (const std::exception& e) {
            retryLater(QStringLiteral("Reading the station client relations"), e,
                       [this] { request_all_station_client_relations(); });
            return;
        }
        log_operator(_logger(), DEBUG) << "request_all_station_client_relations " << elapsed.elapsed() << "ms";
    });
}

void DBMan::request_ultr_from_db(const QUuid& request_id, const QList<int>& ids, const QList<int>& stations,
                                 const QDateTime& from, const QDateTime& to, const QList<EntryType>& type,
                                 int limit)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // With no kind asked for, the line says so instead of naming one.
    const QString first_kind = type.isEmpty() ? QStringLiteral("none") : QString::number(static_cast<int>(type.first()));
    // QString::arg fills the lowest numbered marker left, whatever its place in the text: the
    // first call fills %1 with the number of ids, and the last fills %7 with the request id,
    // though it is printed first.
    log_operator(_logger(), DEBUG) << QStringLiteral("Request id#%7 for %1 ids and %2 stations from:%3 to:%4, type: %5, limit: %6")
                                          .arg(ids.size())
                                          .arg(stations.size())
                                          .arg(from.toSecsSinceEpoch())
                                          .arg(to.toSecsSinceEpoch())
                                          .arg(first_kind)
                                          .arg(limit)
                                          .arg(request_id.toString());
    QList<ultr_model> messages;
    try {
        const std::vector<EntryType> kinds(type.cbegin(), type.cend());
        const std::vector<int> station_ids(stations.cbegin(), stations.cend());
        const std::vector<int> modem_ids(ids.cbegin(), ids.cend());
        const std::vector<ultr_model> found = storage->CreateUltrRepository(adminScope())
                                                  ->GetMessages(from, to, modem_ids, station_ids, kinds, limit, true, false);
        messages.reserve(static_cast<int>(found.size()));
        for (const ultr_model& m : found)
            messages.append(m);
    } catch (const std::exception& e) {
        retryLater(QStringLiteral("Reading history page id#%1").arg(request_id.toString()), e,
                   [=] { request_ultr_from_db(request_id, ids, stations, from, to, type, limit); });
        return;
    }
    const int msec = static_cast<int>(elapsed.elapsed());
    // Outside the try, so an exception from a directly connected slot is not taken for a failed
    // read and does not queue it again. An empty list is emitted as well.
    emit ultr_from_db(request_id, msec, messages);
    log_operator(_logger(), DEBUG) << QStringLiteral("Read %1 requested ultr from db for ").arg(messages.size()) << msec
                                   << "ms";
}
