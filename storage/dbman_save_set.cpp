// The storage worker's writing of the engine's save sets: every part of one or more sets in one
// transaction, messages first, so that a device's state is never committed without the
// messages that made it, and one commit carries a whole flush.
#include "dbman.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <list>
#include <map>
#include <vector>

#include "ibs_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "held_change_names.h"
#include "idlapp_repository.h"
#include "istation_stats_repository.h"
#include "iultr_repository.h"
#include "logger.h"
#include "queued_call.h"

namespace {

// The rows of one or more sets in writing order: messages, downlink statuses, station statuses,
// station writes, devices. Sets gathered into one transaction keep their order within each
// part, and a device in several of them is written once, in its latest state.
class SetRows {
public:
    // The numeric values index the bounds in partOf and the five counters in writeSets, so their
    // order is the writing order and must change in all three together.
    enum class Part { message, dl_status, station, station_write, device };

    // Everything but the messages is kept as a pointer into `sets`, so the sets must stay alive
    // and unchanged for as long as this object is used.
    explicit SetRows(const std::vector<SaveSet>& sets)
    {
        // A later set's entry replaces an earlier one's pointer under the same modem. If modem 7
        // is in the first and third sets, only the third's state is written, and count() takes it
        // as one row.
        std::map<quint32, const vantri_dev_model*> latest; // ascending modem order
        for (const SaveSet& set : sets) {
            for (const ultr& m : set.messages)
                messages_.push_back(m.get_model());
            // Statuses, unlike devices, are not merged: the same downlink in two sets gives two
            // rows, and the later set's row is written last.
            for (const auto& status : set.dl_statuses)
                dl_statuses_.push_back(&status.first);
            for (const bs_model& station : set.station_statuses)
                stations_.push_back(&station);
            for (const station_write& write : set.station_writes)
                station_writes_.push_back(&write);
            for (auto d = set.devices.cbegin(); d != set.devices.cend(); ++d)
                latest[d.key()] = &d.value();
        }
        // List nodes do not move, so these pointers stay valid; they give message(i) the direct
        // access by index that a list lacks.
        for (const ultr_model& m : messages_)
            message_at_.push_back(&m);
        devices_.reserve(latest.size());
        for (const auto& d : latest)
            devices_.push_back(d.second);
    }

    int count() const { return int(messages_.size()) + dlStatuses() + stations() + stationWrites() + devices(); }
    int dlStatuses() const { return int(dl_statuses_.size()); }
    int stations() const { return int(stations_.size()); }
    int stationWrites() const { return int(station_writes_.size()); }
    int devices() const { return int(devices_.size()); }

    // The part row `i` belongs to, and its index within the part.
    Part partOf(int i, int* index) const
    {
        // Each part that does not hold `i` takes its size off it, and what is left over is a
        // device. With 3 messages, 2 downlink statuses, no stations, 1 station write and 2
        // devices, row 5 becomes 2, then 0, passes the empty station part and is station write 0;
        // row 7 ends as device 1. `i` must be below count().
        const int bounds[] = {int(messages_.size()), dlStatuses(), stations(), stationWrites()};
        for (Part p : {Part::message, Part::dl_status, Part::station, Part::station_write}) {
            const int size = bounds[int(p)];
            if (i < size) {
                *index = i;
                return p;
            }
            i -= size;
        }
        *index = i;
        return Part::device;
    }

    const std::list<ultr_model>& messages() const { return messages_; }
    const ultr_model& message(int i) const { return *message_at_[size_t(i)]; }
    const dlapp_model& dlStatus(int i) const { return *dl_statuses_[size_t(i)]; }
    const bs_model& station(int i) const { return *stations_[size_t(i)]; }
    const station_write& stationWrite(int i) const { return *station_writes_[size_t(i)]; }
    const vantri_dev_model& device(int i) const { return *devices_[size_t(i)]; }

private:
    // The only rows held by value. message_at_ points into this list, so nothing may be removed
    // from it once the constructor is done.
    std::list<ultr_model> messages_;
    std::vector<const ultr_model*> message_at_;
    std::vector<const dlapp_model*> dl_statuses_;
    std::vector<const bs_model*> stations_;
    std::vector<const station_write*> station_writes_;
    std::vector<const vantri_dev_model*> devices_;
};

// The engine builds every set on the main thread. Freed here, each of its thousands of
// entries would take the main thread's allocator lock against that thread, which allocates
// all the while: most of this thread's waits under load.
void dropOnMainThread(std::vector<SaveSet>&& sets)
{
    QCoreApplication* app = QCoreApplication::instance();
    // The posted call has an empty body: the sets are freed when its capture is destroyed. Without
    // an application object, or already on its thread, they are freed right here by clear().
    if (app && app->thread() != QThread::currentThread())
        tarvex::post_queued(app, [dropped = std::move(sets)] {});
    sets.clear();
}

} // namespace

void DBMan::saveSet(SaveSet set)
{
    std::vector<SaveSet> sets;
    sets.push_back(std::move(set));
    saveSets(std::move(sets), {});
}

void DBMan::saveSets(std::vector<SaveSet> sets, std::function<void()> then)
{
    // Shared because the write and its description both read the sets, possibly long after this
    // call returns, and std::function needs a target it can copy.
    auto held = std::make_shared<std::vector<SaveSet>>(std::move(sets));
    std::function<QString()> what;
    // Sets that are all empty change nothing, so their write gets no description.
    if (std::any_of(held->cbegin(), held->cend(), [](const SaveSet& s) { return !s.isEmpty(); }))
        what = [held] { return held_change_names::ofSets(*held); };
    inOrder(
        [this, held, then = std::move(then)] {
            // With no sets nothing is written, but `then` still gets its turn in the order. If
            // writeSets throws, the steps below are skipped: the sets stay whole in `held` for
            // another run, and `then` is not called.
            if (!held->empty())
                writeSets(*held);
            dropOnMainThread(std::move(*held));
            if (then)
                then();
        },
        std::move(what));
}

void DBMan::writeSets(const std::vector<SaveSet>& sets)
{
    using Part = SetRows::Part;
    QElapsedTimer elapsed;
    elapsed.start();
    // Gives every row one number from 0 to count() - 1. writeOne, describe and `written` all go by
    // that number, so the rows must not change while the batch is written.
    const SetRows rows(sets);

    // Writes the parts in the order of Part, creating repositories only for parts that have rows.
    const auto writeAll = [&] {
        if (!rows.messages().empty())
            storage->CreateUltrRepository(adminScope())->AddMessages(rows.messages());
        if (rows.dlStatuses() > 0) {
            const auto repo = storage->CreateDlappRepository(adminScope());
            for (int i = 0; i < rows.dlStatuses(); ++i)
                repo->UpdateMessage(rows.dlStatus(i));
        }
        if (rows.stations() > 0) {
            const auto stations = storage->CreateBSRepository(adminScope());
            const auto stats = storage->CreateStationStatsRepository(adminScope());
            for (int i = 0; i < rows.stations(); ++i)
                writeStation(*stations, *stats, rows.station(i));
        }
        if (rows.stationWrites() > 0) {
            const auto stations = storage->CreateBSRepository(adminScope());
            for (int i = 0; i < rows.stationWrites(); ++i)
                stations->WriteStationFields(rows.stationWrite(i).station, rows.stationWrite(i).named);
        }
        if (rows.devices() > 0) {
            const auto repo = storage->CreateDevRepository(adminScope());
            for (int i = 0; i < rows.devices(); ++i)
                repo->UpdateDevice(rows.device(i));
        }
    };
    // Writes a single row with repositories made for it alone. It must do for that row what
    // writeAll does, so a change to how a part is written belongs in both.
    const auto writeOne = [&](int i) {
        int k = 0;
        switch (rows.partOf(i, &k)) {
        case Part::message: storage->CreateUltrRepository(adminScope())->AddMessages({rows.message(k)}); break;
        case Part::dl_status: storage->CreateDlappRepository(adminScope())->UpdateMessage(rows.dlStatus(k)); break;
        case Part::station:
            writeStation(*storage->CreateBSRepository(adminScope()),
                         *storage->CreateStationStatsRepository(adminScope()), rows.station(k));
            break;
        case Part::station_write:
            storage->CreateBSRepository(adminScope())
                ->WriteStationFields(rows.stationWrite(k).station, rows.stationWrite(k).named);
            break;
        case Part::device: storage->CreateDevRepository(adminScope())->UpdateDevice(rows.device(k)); break;
        }
    };
    const auto describe = [&](int i) {
        int k = 0;
        switch (rows.partOf(i, &k)) {
        case Part::message: return describeMessage(rows.message(k));
        case Part::dl_status: return describeDownlink(rows.dlStatus(k));
        case Part::station: return QStringLiteral("bs status bs_id=%1").arg(rows.station(k).bs_id);
        case Part::station_write: return QStringLiteral("bs write bs_id=%1").arg(rows.stationWrite(k).station.bs_id);
        case Part::device: break;
        }
        // Devices leave the switch by break and end here, so that every path through the lambda
        // returns a text.
        return QStringLiteral("device modem_id=%1").arg(rows.device(k).modem_id);
    };

    // Holds one flag per row, under the row's number, after writeBatch.
    std::vector<bool> written;
    writeBatch(QStringLiteral("messages, statuses and devices"), rows.count(), writeAll, writeOne, describe,
               &written);

    // Only what was written counts.
    int saved[5] = {0, 0, 0, 0, 0};
    // A row left unwritten is skipped, and partOf finds the counter of each other row: of three
    // messages with the second not written, saved[0] ends at 2.
    for (int i = 0; i < rows.count(); ++i) {
        int k = 0;
        if (written[size_t(i)])
            ++saved[int(rows.partOf(i, &k))];
    }
    log_operator(_logger(), DEBUG) << "Saved " << saved[0] << " messages, " << saved[1] << " dl messages, "
                                   << saved[2] << " bs statuses, " << saved[3] << " bs writes and " << saved[4]
                                   << " devices in one transaction for the "
                                   << elapsed.elapsed() << "ms";
}
