// Commands of one client while other addresses hold large request bodies at the minimum rate, in
// the real tarvex: four addresses each announce the largest body (64 MiB), send all of it but
// 512 bytes at once and then one byte every 50 s, as a client that keeps just within the
// minimum rate would (together they hold all but 2 KiB of the default budget); meanwhile a fifth address POSTs a 4 KiB command to /api/stats every 2 s, each on
// a fresh connection. The anchor: the same POSTs, 10 of them, before any body is held. Prints
// what the holders were answered, how many POSTs were answered 200 and how many refused, their
// time (median and longest), and the load average. Run it with
// bench/api_http/held_bodies_run.sh.
//   held_bodies_bench [seconds, default 150]
// The goal of the room kept for small bodies: every POST answered 200.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

#include "load_average.h"
#include "loopback_client.h"
#include "tarvex_process.h"

namespace {

constexpr qint64 kLargestBody = 64 * 1024 * 1024; // HTTP_MAX_BODY_SIZE's default
constexpr int kHolders = 4;
constexpr int kHeldBack = 512; // of each large body, sent a byte every 50 s
constexpr int kPostEveryMs = 2000;

QByteArray command()
{
    const QByteArray body = "{" + QByteArray(4094, ' ') + "}";
    return "POST /api/stats HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct Posts {
    int answered = 0;
    int refused = 0; // 503
    int other = 0;
    std::vector<double> ms;
};

Posts post(quint16 port, int count, int everyMs)
{
    Posts p;
    const QByteArray request = command();
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < count; ++i) {
        const loopback::Exchange e = loopback::exchange(port, request, 2 + kHolders);
        p.answered += e.status == 200 ? 1 : 0;
        p.refused += e.status == 503 ? 1 : 0;
        p.other += e.status != 200 && e.status != 503 ? 1 : 0;
        p.ms.push_back(e.ms);
        const qint64 next = qint64(i + 1) * everyMs;
        if (t.elapsed() < next)
            QThread::msleep(static_cast<unsigned long>(next - t.elapsed()));
    }
    return p;
}

void print(const char* what, const Posts& p)
{
    std::printf("%s: %d answered 200, %d refused 503, %d other; median %.1f ms, longest %.1f ms\n", what, p.answered,
                p.refused, p.other, loopback::percentile(p.ms, 50), loopback::percentile(p.ms, 100));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? atoi(argv[1]) : 150;
    QTemporaryDir dir;
    TarvexProcess server(dir.path(), loopback::iniText(dir.path(), QStringLiteral("bodies")));
    server.makeSchema();
    const quint16 port = loopback::startListening(server);
    std::printf("load average at start: %s\n", qPrintable(loadAverage()));
    const Posts anchor = post(port, 10, 100);

    // The holders, from 127.0.0.2 on: all but kHeldBack bytes of the body at once, then a byte
    // every 50 s.
    std::vector<int> holders;
    for (int i = 0; i < kHolders; ++i) {
        const int fd = loopback::connectTo(port, 0, 2 + i);
        const QByteArray head = "POST /api/stats HTTP/1.1\r\nHost: bench\r\nContent-Length: "
            + QByteArray::number(kLargestBody) + "\r\n\r\n";
        loopback::sendAll(fd, head + QByteArray(int(kLargestBody - kHeldBack), ' '));
        holders.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int waited = 0; !done; waited += 100) {
            QThread::msleep(100);
            if (waited % 50000 == 0)
                for (int fd : holders)
                    loopback::sendAll(fd, " ");
        }
    });
    QThread::msleep(500);
    int holdersRefused = 0;
    for (int fd : holders)
        holdersRefused += loopback::peekStatus(fd) == 503 ? 1 : 0;

    const Posts held = post(port, seconds * 1000 / kPostEveryMs, kPostEveryMs);
    done = true;
    trickle.join();
    for (int fd : holders)
        ::close(fd);

    print("4 KiB POSTs with nothing held (anchor)", anchor);
    std::printf("%d addresses holding a %lld-byte body: %d refused at once (503), the others held %d s\n", kHolders,
                kLargestBody, holdersRefused, seconds);
    print("4 KiB POSTs from another address meanwhile, one every 2 s", held);
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    server.stop();
    return 0;
}
