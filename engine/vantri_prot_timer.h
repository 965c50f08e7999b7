#pragma once
// VantriProtTimer: one single-shot timer of the protocol engine, without an object of its own:
// a QBasicTimer whose events go to the engine, which hands each to the timer it belongs to
// (takeEvent) and runs that timer's handler. Every device has four timers; as QTimers they
// would cost a QObject each, hundreds of thousands of them. It keeps the QTimer calls the
// engine and its tests use: start restarts a running timer, timerId is -1 while stopped.
#include <QBasicTimer>
#include <QObject>
#include <QTimerEvent>

class VantriProtTimer {
public:
    explicit VantriProtTimer(QObject* owner) : owner_(owner) {}
    VantriProtTimer(const VantriProtTimer&) = delete;
    VantriProtTimer& operator=(const VantriProtTimer&) = delete;

    void start(int msec)
    {
        interval_ = msec;
        timer_.start(msec, Qt::CoarseTimer, owner_);
    }
    void stop() { timer_.stop(); }
    bool isActive() const { return timer_.isActive(); }
    int interval() const { return interval_; }
    int timerId() const { return timer_.isActive() ? timer_.timerId() : -1; }
    // True when `e` is this timer firing: the timer is then stopped, as a single shot is.
    bool takeEvent(const QTimerEvent* e)
    {
        if (!timer_.isActive() || e->timerId() != timer_.timerId())
            return false;
        timer_.stop();
        return true;
    }

private:
    QObject* owner_;
    QBasicTimer timer_;
    int interval_ = 0;
};
