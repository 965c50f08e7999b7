#pragma once
// RatingPasses: the devices' pending passes over all their station ratings, each due 500 ms
// after the device asked. One queue and one timer for the whole engine: a timer per device
// would make every start and stop a long search among hundreds of thousands.
//
// Invariants: passes run in the order they were asked, each at most once and never before
// it is due by tarvex::Clock; a pass of a device deleted meanwhile does nothing.
#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
#include <utility>

class RatingPasses : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kDelayMs = 500;

    // `run` carries out one device's pass (the device may be gone by then).
    explicit RatingPasses(std::function<void(quint32 modem_id)> run, QObject* parent = nullptr);

    void schedule(quint32 modem_id);
    // Runs the passes that are due and re-arms the timer for the next one.
    void runDue();
    int pending() const { return int(passes.size()); }

private:
    std::function<void(quint32)> run;
    std::deque<std::pair<qint64, quint32>> passes;  // (due ms, modem), due order
    QTimer* timer;  // child
};
