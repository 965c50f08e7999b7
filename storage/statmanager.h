#pragma once
// The server's traffic statistics. Once a minute it has storage take a sample of the last
// minute's message and downlink counts, then recomputes StatData from the stored samples;
// the running time and the version are there from the start, whatever the first cycle does.
// The sample counts the tables every instance on the file shares, so only the first instance
// takes it (as it keeps the stations' statistics); every instance computes its record.
// It lives in the storage thread and uses the storage worker's instance there; other
// threads only ever get a copy of the record, taken under its mutex, so a reader never
// sees a half-rewritten record.
#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <memory>
#include <mutex>

#include "shard.h"
#include "stat_data.h"

class IDatabase;

class StatManager : public QObject {
    Q_OBJECT
public:
    static constexpr int update_interval_ms = 60000;

    // Takes the first sample (the first instance of `shard` only) and computes the record at
    // once, then every minute.
    StatManager(std::shared_ptr<IDatabase> storage, Shard shard, QObject* parent);

    // A consistent copy of the last computed record; safe from any thread.
    StatData GetData() const;

    // One cycle: store the minute's sample (the first instance), then recompute. Run by the minute timer;
    // never throws (a storage failure is logged and the record keeps its figures).
    void update();

    // Stops the minute cycle for good (the storage thread is ending).
    void stop() { timer.stop(); }

private:
    void updateStatDB();
    void calculate();
    void publish(const StatData& next);

    QTimer timer;
    StatData data;
    std::shared_ptr<IDatabase> storage;
    const bool takes_samples;
    const QDateTime start_time; // set once: readers on any thread count the running time from it
    mutable std::mutex data_mutex; // guards `data` against readers in other threads
};
