// An honest large POST while addresses that churn hold the large room of request bodies, in the
// real tarvex at the shipped settings (256 MiB of bodies, 224 MiB of them for large ones, 16
// KiB/s the minimum rate): 40 addresses each open a body, send 5.5 MiB of it at once, close the
// connection after a cycle (2 s, then 0.5 s) and open the next one at once, together about
// 110 MB/s (440 MB/s) of bodies dropped unfinished. Meanwhile another address POSTs 60 MiB to
// /api/stats at 10 MB/s, one after another. The anchor: the same POST before the churn starts.
// Prints, per cycle, how many of the POSTs were answered 200 and their times, how many bodies
// the churners opened and how many the server answered or cut first, and the load average.
// Run it with bench/api_http/churned_bodies_run.sh.
//   churned_bodies_bench [posts per cycle, default 3]
// The goal: the honest POST answered 3 of 3 under both cycles.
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

constexpr int kChurners = 40;                    // 127.0.0.2 on
constexpr qint64 kFrontBytes = 5632 * 1024;      // 5.5 MiB at once
constexpr qint64 kChurnDeclared = 2 * kFrontBytes; // never sent whole
constexpr qint64 kHonestBytes = 60 * 1024 * 1024;
constexpr qint64 kHonestBytesPerSec = 10 * 1000 * 1000;
constexpr int kHonestFrom = 2 + kChurners;
constexpr int kPieceMs = 10;

QByteArray postHead(qint64 declared)
{
    return "POST /api/stats HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(declared) + "\r\nConnection: close\r\n\r\n";
}

struct Upload {
    int status = 0; // 0: no reply (cut, reset)
    double ms = 0;
};

// 60 MiB of a JSON object (spaces between its braces) at 10 MB/s, a piece every 10 ms, then its
// reply read to its end.
Upload paced(quint16 port)
{
    QElapsedTimer t;
    t.start();
    Upload u;
    const int fd = loopback::connectTo(port, 0, kHonestFrom, 60000);
    if (fd < 0)
        return u;
    bool sent = loopback::sendAll(fd, postHead(kHonestBytes) + "{");
    qint64 done = 1;
    const qint64 piece = kHonestBytesPerSec * kPieceMs / 1000;
    const QByteArray blanks(int(piece), ' ');
    while (sent && done < kHonestBytes - 1) { // its closing brace last
        const qint64 due = qMin(kHonestBytes - 1, t.elapsed() * kHonestBytesPerSec / 1000);
        if (due <= done) {
            QThread::msleep(kPieceMs);
            continue;
        }
        const qint64 n = qMin(due - done, piece);
        sent = loopback::sendAll(fd, blanks.left(int(n)));
        done += n;
    }
    if (sent && loopback::sendAll(fd, "}"))
        u.status = [&] {
            char head[12];
            qint64 got = 0;
            while (got < 12) {
                const ssize_t n = ::recv(fd, head + got, size_t(12 - got), 0);
                if (n <= 0)
                    return 0;
                got += n;
            }
            return QByteArray(head + 9, 3).toInt();
        }();
    ::close(fd);
    u.ms = double(t.elapsed());
    return u;
}

// One churner: a body of which 5.5 MiB go at once, dropped after `cycleMs`, again and again.
class Churner {
public:
    Churner(quint16 port, int from, int cycleMs) : port_(port), from_(from), cycleMs_(cycleMs) {}

    void run(const std::atomic<bool>& done)
    {
        const QByteArray body = postHead(kChurnDeclared) + QByteArray(int(kFrontBytes), ' ');
        while (!done) {
            QElapsedTimer t;
            t.start();
            const int fd = loopback::connectTo(port_, 0, from_, cycleMs_);
            if (fd < 0)
                continue;
            ++opened;
            loopback::sendAll(fd, body); // as far as it goes within the cycle
            while (!done && t.elapsed() < cycleMs_)
                QThread::msleep(10);
            endedByServer += ended(fd) ? 1 : 0;
            ::close(fd);
        }
    }

    std::atomic<int> opened{0};
    std::atomic<int> endedByServer{0};

private:
    // Whether the server has answered or closed `fd`.
    static bool ended(int fd)
    {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

    const quint16 port_;
    const int from_;
    const int cycleMs_;
};

void print(const char* what, const std::vector<Upload>& uploads)
{
    int ok = 0;
    QByteArray each;
    for (const Upload& u : uploads) {
        ok += u.status == 200 ? 1 : 0;
        each += " " + QByteArray::number(u.status) + " in " + QByteArray::number(u.ms / 1000, 'f', 1) + " s;";
    }
    std::printf("%s: %d of %d answered 200 (goal: all);%s\n", what, ok, int(uploads.size()), each.constData());
}

void churnWhileUploading(quint16 port, int cycleMs, int uploads)
{
    std::vector<std::unique_ptr<Churner>> churners;
    std::vector<std::thread> threads;
    std::atomic<bool> done{false};
    for (int i = 0; i < kChurners; ++i) {
        churners.push_back(std::make_unique<Churner>(port, 2 + i, cycleMs));
        threads.emplace_back([&c = *churners.back(), &done] { c.run(done); });
    }
    QThread::msleep(3000 + 2 * cycleMs); // the room fills, and every churner drops a body or two
    std::printf("load average with the churn running (cycle %d ms): %s\n", cycleMs, qPrintable(loadAverage()));
    std::vector<Upload> results;
    for (int i = 0; i < uploads; ++i)
        results.push_back(paced(port));
    done = true;
    for (std::thread& t : threads)
        t.join();
    int opened = 0, ended = 0;
    for (const auto& c : churners) {
        opened += c->opened;
        ended += c->endedByServer;
    }
    const QByteArray what = "60 MiB POSTs at 10 MB/s beside 40 addresses dropping 5.5 MiB bodies every "
        + QByteArray::number(cycleMs) + " ms";
    print(what.constData(), results);
    std::printf("  the churners opened %d bodies; the server answered or closed %d of them before they dropped them\n",
                opened, ended);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int uploads = argc > 1 ? atoi(argv[1]) : 3;
    QTemporaryDir dir;
    TarvexProcess server(dir.path(), loopback::iniText(dir.path(), QStringLiteral("churned")));
    server.makeSchema();
    const quint16 port = loopback::startListening(server);
    std::printf("load average at start: %s\n", qPrintable(loadAverage()));

    print("60 MiB POST at 10 MB/s with nothing held (anchor)", {paced(port)});
    for (int cycleMs : {2000, 500})
        churnWhileUploading(port, cycleMs, uploads);
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    server.stop();
    return 0;
}
