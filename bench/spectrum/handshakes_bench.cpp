// Connections in their handshakes beside finished ones, on the spectrum relay of the real tarvex.
// Run it with bench/spectrum/handshakes_run.sh.
//   handshakes_bench churn [seconds, default 20]
//     The open-file limit of this process and of the server is 1,024 (the relay's cap 256). A
//     NAT (127.0.0.2) holds 32 TLS WebSockets; 300 addresses (127.0.1.1 on) each hold a bare TCP
//     connection that never sends a byte, opened again whenever it is closed. Prints how many of
//     the NAT's stay open, every 2 s, the time the NAT takes to open one more halfway through
//     (against the same before the churn: the anchor), and the load average. Goal: 32 of 32
//     kept, the new one within 2 s.
//   handshakes_bench heads [seconds, default 20]
//     64 connections of one address (127.0.0.3) each begin a TLS record of 16 KiB and send one
//     byte of it every millisecond, never ending it, opened again when closed; another address
//     (127.0.0.4) opens a TLS WebSocket every 500 ms. Prints that address's handshake times
//     (against the same before the flood: the anchor), the server's CPU meanwhile, and the load
//     average. Goal: an honest handshake within 0.5 s.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

#include "load_average.h"
#include "relay_load.h"

namespace {

int churn(int seconds)
{
    rlimit files{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
        qFatal("cannot lower the open-file limit to 1024");
    RelayServer relay;
    const quint16 relayPort = relay.port;
    TarvexProcess& server = relay.server;
    Crowd nat(relayPort, "127.0.0.2", 32);
    const int anchorMs = nat.openOne();
    std::printf("NAT: %d of 32 opened; one more on the idle relay: %d ms (anchor); %d open\n", nat.opened(), anchorMs,
                nat.openNow());
    const std::vector<QString> from = loopbackAddresses(300, 1);
    const int held = nat.openNow();
    int fewest = held;
    int newMs = -2;
    {
        Reopening churners(relayPort, from, QByteArray(), QByteArray(), 0);
        QElapsedTimer t;
        t.start();
        for (int at = 2; at <= seconds; at += 2) {
            QThread::msleep(static_cast<unsigned long>(qMax<qint64>(0, at * 1000 - t.elapsed())));
            if (newMs == -2 && at >= seconds / 2)
                newMs = nat.openOne();
            const int open = nat.openNow();
            fewest = qMin(fewest, open);
            std::printf("  at %2d s: the NAT holds %d; %d churners connected, their connections opened again %lld "
                        "times; the server holds %d descriptors\n",
                        at, open, churners.connected(), churners.reopened(), descriptorsOf(server.pid()));
        }
    }
    std::printf("NAT: of the %d it held when the churn began, at least %d stayed open; one more opened in %d ms "
                "amid it (anchor, on the idle relay: %d ms)\n",
                held, fewest, newMs, anchorMs);
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    server.stop();
    return 0;
}

int heads(int seconds)
{
    RelayServer relay;
    const quint16 relayPort = relay.port;
    TarvexProcess& server = relay.server;
    Crowd honest(relayPort, "127.0.0.4", 0);
    std::vector<double> anchor;
    for (int i = 0; i < 10; ++i) {
        anchor.push_back(honest.openOne());
        QThread::msleep(100);
    }
    std::vector<QString> from(64, QStringLiteral("127.0.0.3"));
    std::vector<double> during;
    double cpuAtStart = 0;
    double cpuSecs = 0;
    {
        Reopening flood(relayPort, from, QByteArray::fromHex("1603014000"), QByteArray(1, '\x01'), 1);
        QThread::msleep(2000);
        cpuAtStart = cpuSeconds(server.pid());
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < seconds * 1000LL) {
            during.push_back(honest.openOne());
            QThread::msleep(500);
        }
        cpuSecs = cpuSeconds(server.pid()) - cpuAtStart;
        const double share = cpuSecs / (double(t.elapsed()) / 1000);
        std::printf("flood: 64 connections of 127.0.0.3 opened again %lld times; the server used %.2f s of CPU in "
                    "%.1f s (%.0f%% of a core)\n",
                    flood.reopened(), cpuSecs, double(t.elapsed()) / 1000, 100 * share);
    }
    std::sort(anchor.begin(), anchor.end());
    std::sort(during.begin(), during.end());
    const auto at = [](const std::vector<double>& v, double p) { return v.empty() ? -1 : v[size_t(p * (v.size() - 1))]; };
    int failed = 0;
    for (double ms : during)
        failed += ms < 0 ? 1 : 0;
    std::printf("honest TLS WebSocket from 127.0.0.4: idle relay median %.0f ms, longest %.0f ms (anchor) | during the "
                "flood %zu opened, %d failed, median %.0f ms, longest %.0f ms\n",
                at(anchor, 0.5), at(anchor, 1), during.size(), failed, at(during, 0.5), at(during, 1));
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    server.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray which = argc > 1 ? QByteArray(argv[1]) : QByteArray("churn");
    const int seconds = argc > 2 ? atoi(argv[2]) : 20;
    if (which == "churn")
        return churn(seconds);
    if (which == "heads")
        return heads(seconds);
    std::fprintf(stderr, "usage: handshakes_bench churn|heads [seconds]\n");
    return 2;
}
