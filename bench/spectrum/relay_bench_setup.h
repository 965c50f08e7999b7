#pragma once
// What the spectrum relay benchmarks set up before they measure: the broker URL from the
// environment, quiet settings with their log in a folder of the run's own, and a throwaway
// TLS certificate for the relay; and how they run the relay's event loop meanwhile.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtGlobal>

struct relay_bench_setup {
    QTemporaryDir dir;
    QUrl amqp_url;    // TARVEX_BENCH_AMQP_URL
    QString cert_pem; // a self-signed certificate for localhost, valid one day
    QString key_pem;
};

// Fills `setup` and installs the settings; false (with a line on stderr) when the broker URL
// is not set. Debug messages are dropped from stderr from now on.
bool prepareRelayBench(relay_bench_setup& setup);

// Runs the relay's event loop for `ms`, idle between events (the relay's CPU time is measured).
inline void runRelayLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs it until `pred()` holds, for `ms` at most; whether it holds.
template <class Pred>
bool runRelayLoopUntil(Pred pred, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms)
        runRelayLoop(10);
    return pred();
}
