// Commands of one client while other addresses hold request bodies at the minimum rate, in the
// real tarvex, at the shipped settings: four addresses each announce the largest body (64 MiB)
// and send 56 MiB of it (the large room); eight addresses each hold 64 connections with all
// but a byte of a 65,535-byte body (the small room: 4 MiB an address, far under its share),
// each connection opened again as soon as the server closes it, so the room stays full; three
// more addresses take the last bytes. Meanwhile another address POSTs a 4 KiB command to
// /api/stats every 2 s, each on a fresh connection. The anchor: the same POSTs, 10 of them,
// before any body is held. Prints how many POSTs were answered 200 within 5 s, how many refused,
// their time (median and longest), how many held bodies the server closed, and the load
// average. Run it with bench/api_http/held_bodies_run.sh.
//   held_bodies_bench [seconds, default 30]
// The goal: every POST of the other address answered 200 within 5 s.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "load_average.h"
#include "loopback_client.h"
#include "tarvex_process.h"

namespace {

constexpr qint64 kLargestBody = 64 * 1024 * 1024; // HTTP_MAX_BODY_SIZE's default
constexpr qint64 kLargeHeld = 56 * 1024 * 1024;
constexpr int kLargeHolders = 4;                  // 127.0.0.2 on
constexpr int kSmallAddresses = 8;                // then these
constexpr int kSmallPerAddress = 64;
constexpr int kSmallBody = 65535;
constexpr int kLastAddresses = 3;                 // then these, with a few hundred bytes each
constexpr int kOther = 2 + kLargeHolders + kSmallAddresses + kLastAddresses;
constexpr int kPostEveryMs = 2000;
constexpr double kGoalMs = 5000;

QByteArray command()
{
    const QByteArray body = "{" + QByteArray(4094, ' ') + "}";
    return "POST /api/stats HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

QByteArray heldBody(qint64 declared, qint64 sent)
{
    return "POST /api/stats HTTP/1.1\r\nHost: bench\r\nContent-Length: " + QByteArray::number(declared) + "\r\n\r\n"
        + QByteArray(int(sent), ' ');
}

struct Posts {
    int inTime = 0; // 200 within the goal
    int late = 0;   // 200 after it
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
        const loopback::Exchange e = loopback::exchange(port, request, kOther);
        p.inTime += e.status == 200 && e.ms <= kGoalMs ? 1 : 0;
        p.late += e.status == 200 && e.ms > kGoalMs ? 1 : 0;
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
    std::printf("%s: %d answered 200 within 5 s, %d later, %d refused 503, %d other; median %.1f ms, longest %.1f ms\n",
                what, p.inTime, p.late, p.refused, p.other, loopback::percentile(p.ms, 50),
                loopback::percentile(p.ms, 100));
}

// Whether the server has answered or closed `fd`.
bool closedOrAnswered(int fd)
{
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// The small holders: each connection opened again, its body sent again, once the server closes it.
struct SmallHolders {
    struct Held {
        int fd;
        int from;
    };
    std::vector<Held> held;
    int reopened = 0;

    void open(quint16 port, int from)
    {
        const int fd = loopback::connectTo(port, 0, from);
        loopback::sendAll(fd, heldBody(kSmallBody, kSmallBody - 1));
        held.push_back({fd, from});
    }
    void keepFull(quint16 port)
    {
        for (Held& h : held)
            if (closedOrAnswered(h.fd)) {
                ::close(h.fd);
                h.fd = loopback::connectTo(port, 0, h.from);
                loopback::sendAll(h.fd, heldBody(kSmallBody, kSmallBody - 1));
                ++reopened;
            }
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? atoi(argv[1]) : 30;
    QTemporaryDir dir;
    TarvexProcess server(dir.path(), loopback::iniText(dir.path(), QStringLiteral("bodies")));
    server.makeSchema();
    const quint16 port = loopback::startListening(server);
    std::printf("load average at start: %s\n", qPrintable(loadAverage()));
    const Posts anchor = post(port, 10, 100);

    std::vector<int> large;
    for (int i = 0; i < kLargeHolders; ++i) {
        large.push_back(loopback::connectTo(port, 0, 2 + i));
        loopback::sendAll(large.back(), heldBody(kLargestBody, kLargeHeld));
    }
    SmallHolders small;
    for (int a = 0; a < kSmallAddresses; ++a)
        for (int i = 0; i < kSmallPerAddress; ++i)
            small.open(port, 2 + kLargeHolders + a);
    // What is left of the 256 MiB: 224 MiB large, 512 small bodies of 65,534 bytes.
    const qint64 left = 256 * 1024 * 1024 - kLargeHolders * kLargeHeld - qint64(kSmallAddresses) * kSmallPerAddress * (kSmallBody - 1);
    std::vector<int> last;
    for (int i = 0; i < kLastAddresses; ++i) {
        last.push_back(loopback::connectTo(port, 0, 2 + kLargeHolders + kSmallAddresses + i));
        loopback::sendAll(last.back(), heldBody(kSmallBody, left / kLastAddresses));
    }
    QThread::msleep(500);

    std::atomic<bool> done{false};
    std::thread keeper([&] {
        while (!done) {
            QThread::msleep(200);
            small.keepFull(port);
        }
    });
    const Posts held = post(port, seconds * 1000 / kPostEveryMs, kPostEveryMs);
    done = true;
    keeper.join();
    int largeClosed = 0;
    for (int fd : large) {
        largeClosed += closedOrAnswered(fd) ? 1 : 0;
        ::close(fd);
    }
    for (const SmallHolders::Held& h : small.held)
        ::close(h.fd);
    for (int fd : last)
        ::close(fd);

    print("4 KiB POSTs with nothing held (anchor)", anchor);
    std::printf("held: %d x %lld of %lld-byte bodies (%d closed by the server), %d x %d x %d bytes (reopened %d "
                "times as the server closed them), %d x %lld bytes\n",
                kLargeHolders, kLargeHeld, kLargestBody, largeClosed, kSmallAddresses, kSmallPerAddress,
                kSmallBody - 1, small.reopened, kLastAddresses, left / kLastAddresses);
    print("4 KiB POSTs from another address meanwhile, one every 2 s", held);
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    server.stop();
    return 0;
}
