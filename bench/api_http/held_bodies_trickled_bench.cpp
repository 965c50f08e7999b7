// An honest large POST while light addresses hold the large room of request bodies, in the real
// tarvex at the shipped settings (256 MiB of bodies, 224 MiB of them for large ones, 16 KiB/s the
// minimum rate): 40 addresses each post a body of which they send 5.5 MiB at once and the rest at
// about 20 KiB/s, each opened again (from the same address) once the server answers or closes
// it, so together they keep the large room full. Meanwhile a 60 MiB POST to /api/stats comes at
// full speed from another address every few seconds, and a third address sends a 4 KiB POST
// and a GET of "stats" every 2 s. The anchor: the same requests before the room is held. Prints
// how many were answered 200 (the large POSTs: of how many, and their time), how many bodies
// of the holders the server closed, and the load average.
// Run it with bench/api_http/held_bodies_trickled_run.sh.
//   held_bodies_trickled_bench [large posts, default 5]
// The goal: at least 4 of 5 large POSTs answered 200; every small POST and stats within 5 s.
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

constexpr int kHolders = 40;                  // 127.0.0.2 on
constexpr qint64 kFrontBytes = 5632 * 1024;   // 5.5 MiB at once
constexpr qint64 kTrickleBytesPerSec = 20 * 1024;
constexpr qint64 kTrickleSeconds = 300;
constexpr qint64 kHeldDeclared = kFrontBytes + kTrickleBytesPerSec * kTrickleSeconds;
constexpr qint64 kLargeBody = 60 * 1024 * 1024;
constexpr int kLargeFrom = 2 + kHolders;      // the honest large POSTs
constexpr int kSmallFrom = kLargeFrom + 1;    // the small POSTs and stats
constexpr int kLargeEveryMs = 6000;
constexpr int kSmallEveryMs = 2000;
constexpr double kGoalMs = 5000;

QByteArray postHead(qint64 declared, bool close)
{
    return "POST /api/stats HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(declared) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
}

// A JSON object of `size` bytes: spaces between its braces.
QByteArray emptyObject(qint64 size)
{
    QByteArray body(int(size), ' ');
    body[0] = '{';
    body[int(size) - 1] = '}';
    return body;
}

const QByteArray kStats = "GET /api/stats HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";

struct Tally {
    int inTime = 0;  // 200 within the goal
    int late = 0;    // 200 after it
    int refused = 0; // 503
    int other = 0;
    std::vector<double> ms;
    void add(const loopback::Exchange& e, double goalMs)
    {
        inTime += e.status == 200 && e.ms <= goalMs ? 1 : 0;
        late += e.status == 200 && e.ms > goalMs ? 1 : 0;
        refused += e.status == 503 ? 1 : 0;
        other += e.status != 200 && e.status != 503 ? 1 : 0;
        ms.push_back(e.ms);
    }
    int answered() const { return inTime + late; }
};

void print(const char* what, const Tally& t)
{
    std::printf("%s: %d answered 200 within 5 s, %d later, %d refused 503, %d other; median %.1f ms, longest %.1f ms\n",
                what, t.inTime, t.late, t.refused, t.other, loopback::percentile(t.ms, 50),
                loopback::percentile(t.ms, 100));
}

// The holders: one body each, its first 5.5 MiB at once, then 20 KiB a second; a body the server
// answered or closed is sent again from the same address.
class Holders {
public:
    explicit Holders(quint16 port) : port_(port) {}

    void openAll()
    {
        for (int i = 0; i < kHolders; ++i)
            held_.push_back(open(2 + i));
    }
    // One tenth of a second of trickling; reopens what the server ended.
    void tick()
    {
        const QByteArray piece(int(kTrickleBytesPerSec / 10), ' ');
        for (Held& h : held_) {
            if (h.fd >= 0 && !ended(h.fd) && h.sent + piece.size() < kHeldDeclared
                && ::send(h.fd, piece.constData(), size_t(piece.size()), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
                h.sent += piece.size();
                continue;
            }
            if (h.fd >= 0 && (ended(h.fd) || h.sent + piece.size() >= kHeldDeclared)) {
                ::close(h.fd);
                ++reopened;
                h = open(h.from);
            }
        }
    }
    void closeAll()
    {
        for (Held& h : held_)
            if (h.fd >= 0)
                ::close(h.fd);
    }
    int reopened = 0;

private:
    struct Held {
        int fd;
        int from;
        qint64 sent;
    };
    Held open(int from)
    {
        // A body the server makes wait is not read: its sends time out rather than hold the ticks.
        const int fd = loopback::connectTo(port_, 0, from, 2000);
        if (fd < 0)
            return {-1, from, 0};
        const QByteArray head = postHead(kHeldDeclared, true);
        const qint64 sent = sendSome(fd, head + QByteArray(int(kFrontBytes), ' '));
        return {fd, from, qMax<qint64>(0, sent - head.size())};
    }
    // What of `bytes` went out before the server closed or its send timed out.
    static qint64 sendSome(int fd, const QByteArray& bytes)
    {
        qint64 sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        return sent;
    }
    // Whether the server has answered or closed `fd`.
    static bool ended(int fd)
    {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

    quint16 port_;
    std::vector<Held> held_;
};

// `count` large POSTs every kLargeEveryMs while the small ones go every kSmallEveryMs.
void run(quint16 port, int count, Tally& large, Tally& small, Tally& stats)
{
    const QByteArray largePost = postHead(kLargeBody, true) + emptyObject(kLargeBody);
    const QByteArray smallPost = postHead(4096, true) + emptyObject(4096);
    std::atomic<bool> done{false};
    std::thread smallOnes([&] {
        QElapsedTimer t;
        t.start();
        for (int i = 0; !done; ++i) {
            small.add(loopback::exchange(port, smallPost, kSmallFrom, 30000), kGoalMs);
            stats.add(loopback::exchange(port, kStats, kSmallFrom, 30000), kGoalMs);
            const qint64 next = qint64(i + 1) * kSmallEveryMs;
            while (!done && t.elapsed() < next)
                QThread::msleep(10);
        }
    });
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < count; ++i) {
        large.add(loopback::exchange(port, largePost, kLargeFrom, 120000), 120000);
        const qint64 next = qint64(i + 1) * kLargeEveryMs;
        if (t.elapsed() < next)
            QThread::msleep(static_cast<unsigned long>(next - t.elapsed()));
    }
    done = true;
    smallOnes.join();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? atoi(argv[1]) : 5;
    QTemporaryDir dir;
    TarvexProcess server(dir.path(), loopback::iniText(dir.path(), QStringLiteral("trickled")));
    server.makeSchema();
    const quint16 port = loopback::startListening(server);
    std::printf("load average at start: %s\n", qPrintable(loadAverage()));

    Tally anchorLarge, anchorSmall, anchorStats;
    run(port, 2, anchorLarge, anchorSmall, anchorStats);

    Holders holders(port);
    holders.openAll();
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            QThread::msleep(100);
            holders.tick();
        }
    });
    QThread::msleep(5000); // the room fills as the bodies grow
    std::printf("load average with the large room held: %s\n", qPrintable(loadAverage()));
    Tally large, small, stats;
    run(port, count, large, small, stats);
    done = true;
    trickle.join();
    holders.closeAll();

    std::printf("large POSTs of %lld bytes with nothing held (anchor): %d of 2 answered 200, median %.1f ms\n",
                kLargeBody, anchorLarge.answered(), loopback::percentile(anchorLarge.ms, 50));
    print("4 KiB POSTs with nothing held (anchor)", anchorSmall);
    print("stats with nothing held (anchor)", anchorStats);
    std::printf("held: %d addresses x %lld bytes at once, then %lld bytes a second (declared %lld); reopened %d "
                "times as the server answered or closed them\n",
                kHolders, kFrontBytes, kTrickleBytesPerSec, kHeldDeclared, holders.reopened);
    std::printf("large POSTs of %lld bytes at full speed meanwhile: %d of %d answered 200 (goal: at least 4 of 5), "
                "%d refused 503, %d other; median %.1f ms, longest %.1f ms\n",
                kLargeBody, large.answered(), count, large.refused, large.other, loopback::percentile(large.ms, 50),
                loopback::percentile(large.ms, 100));
    print("4 KiB POSTs from another address meanwhile, one every 2 s", small);
    print("stats from that address meanwhile, one every 2 s", stats);
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    server.stop();
    return 0;
}
