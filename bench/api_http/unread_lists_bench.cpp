// Memory of the real tarvex while clients ask for a large device list over HTTP and read none of
// it: the whole process's resident size at rest, then its peak while one client asks for the
// list and reads it (the anchor: what one honest request costs), then its peak while N
// connections, spread over A addresses of the loopback network, each ask for the same list and
// read nothing, held for 30 s, and 5 s after they closed. Prints the list's size as sent, each
// figure in MB, what the unread connections were answered, and the load average. Run it with
// bench/api_http/unread_lists_run.sh.
//   unread_lists_bench [connections, default 12] [devices, default 5600] [stations per device, default 40]
//                      [addresses, default 1]
//   unread_lists_bench slow-readers [devices, default 100000] [seconds, default 60]
//   unread_lists_bench paced-readers [devices, default 50000] [bytes per second, default 20480]
//                      [readers of each receive buffer, default 1]
// A device of 40 stations takes about 17 kB as sent: 5600 devices make a list of about 97 MB.
// The goal of the unread-reply ceiling: 24 connections from 24 addresses, a list of about 80 MB
// (4600 devices of 40 stations): at most 1 GB above idle at peak, within 300 MB 5 s after the
// connections closed, and the one list read at the speed it was read before.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <sys/socket.h>
#include <thread>
#include <sqlite3.h>
#include <unistd.h>
#include <vector>

#include "load_average.h"
#include "loopback_client.h"
#include "tarvex_process.h"

namespace {

constexpr int kHoldSecs = 30;
constexpr int kAfterCloseSecs = 5;

double residentMb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

void storeDevices(const QString& file, int devices, int stations)
{
    QStringList heard;
    for (int i = 1; i <= stations; ++i)
        heard << QStringLiteral("[%1,5,120,15,1700000000,1700000100,1700000200,12,-101.5,-99.25]").arg(i);
    const QString sql = QStringLiteral("INSERT INTO clients (apikey, role) VALUES ('adm', 0);"
                                       "WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < %1) "
                                       "INSERT INTO radiomodems (id, vantri_ver, hw_type, protocol, bs_data, latitude, longitude, geo_prec) "
                                       "SELECT id, 5, 'meter', 'vantri', '[%2]', 0, 0, 0 FROM n;")
                            .arg(devices)
                            .arg(heard.join(','));
    sqlite3* db = nullptr;
    char* error = nullptr;
    if (sqlite3_open(file.toUtf8().constData(), &db) != SQLITE_OK
        || sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK)
        qFatal("cannot store the devices: %s", error ? error : sqlite3_errmsg(db));
    sqlite3_close(db);
}

const QByteArray kRequest = "GET /api/device?api_key=adm&limit=0 HTTP/1.1\r\nHost: bench\r\n\r\n";

// Samples the server's resident size every 20 ms while `work` runs, and after it until
// `untilMs` since the start; returns the peak.
template <class Work>
double peakWhile(qint64 pid, Work work, qint64 untilMs = 0)
{
    double peak = residentMb(pid);
    QElapsedTimer t;
    t.start();
    QThread sampler;
    bool done = false;
    QObject::connect(&sampler, &QThread::started, [&] {
        while (!done || t.elapsed() < untilMs) {
            peak = std::max(peak, residentMb(pid));
            QThread::msleep(20);
        }
    });
    sampler.start();
    work();
    done = true;
    sampler.quit();
    sampler.wait();
    return std::max(peak, residentMb(pid));
}

// One request read to its end; returns the body's size.
qint64 readWholeList(quint16 port)
{
    const loopback::Exchange e = loopback::exchange(port, kRequest);
    if (e.status != 200 || e.bodyBytes < 1000)
        qFatal("the list was not answered whole: status %d, %lld bytes", e.status, e.bodyBytes);
    return e.bodyBytes;
}

// A few slow readers hold the unsent-reply room, as an attacker would, while another address
// asks for a page of 10,000 devices every 3 s and reads it at full speed: one address leaves four
// whole lists unread, a second one list, three more a page each, each reading 4 KiB every 25 s.
// Prints each page's status and whether it came whole, from 30 s on separately, and the peak
// resident size above idle. The goal: from 30 s on every page answered 200 whole; at most 1 GB
// above idle.
int slowReaders(int devices, int seconds)
{
    QTemporaryDir dir;
    TarvexProcess server(dir.path(), loopback::iniText(dir.path(), QStringLiteral("slow")));
    server.makeSchema();
    storeDevices(dir.filePath(QStringLiteral("tarvex.db3")), devices, 1);
    const quint16 port = loopback::startListening(server);
    const qint64 pid = server.pid();
    std::printf("load average at start: %s\n", qPrintable(loadAverage()));
    QThread::sleep(3);
    const double idle = residentMb(pid);
    const QByteArray page = "GET /api/device?api_key=adm&limit=10000 HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    const loopback::Exchange anchor = loopback::exchange(port, page, 9);

    struct Slow {
        int from;
        QByteArray request;
    };
    std::vector<Slow> slow;
    for (int i = 0; i < 4; ++i)
        slow.push_back({2, kRequest});
    slow.push_back({3, kRequest});
    for (int from = 4; from <= 6; ++from)
        slow.push_back({from, page});
    std::vector<int> fds;
    for (const Slow& s : slow) {
        fds.push_back(loopback::connectTo(port, 4096, s.from));
        loopback::sendAll(fds.back(), s.request);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        std::vector<char> buffer(4096);
        for (int waited = 0; !done; waited += 100) {
            QThread::msleep(100);
            if (waited % 25000 == 24900)
                for (int fd : fds)
                    ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        }
    });
    int asked = 0, whole = 0, askedLate = 0, wholeLate = 0;
    std::vector<double> ms;
    const double peak = peakWhile(pid, [&] {
        QElapsedTimer t;
        t.start();
        for (int i = 0; t.elapsed() < seconds * 1000LL; ++i) {
            const qint64 at = t.elapsed();
            const bool late = at >= 30000;
            const loopback::Exchange e = loopback::exchange(port, page, 9);
            const bool ok = e.status == 200 && e.bodyBytes == anchor.bodyBytes;
            asked += 1;
            whole += ok ? 1 : 0;
            askedLate += late ? 1 : 0;
            wholeLate += late && ok ? 1 : 0;
            ms.push_back(e.ms);
            std::printf("  page asked at %5.1f s: %d, %lld bytes, %.0f ms\n", double(at) / 1000, e.status,
                        e.bodyBytes, e.ms);
            const qint64 next = qint64(i + 1) * 3000;
            if (t.elapsed() < next)
                QThread::msleep(static_cast<unsigned long>(next - t.elapsed()));
        }
    });
    done = true;
    trickle.join();
    for (int fd : fds)
        ::close(fd);
    std::printf("devices %d: a page of 10,000 as sent %.1f MB, read whole in %.0f ms with nothing held (anchor)\n",
                devices, double(anchor.bodyBytes) / 1e6, anchor.ms);
    std::printf("pages asked every 3 s for %d s beside the slow readers: %d of %d answered 200 whole, from 30 s on %d "
                "of %d; median %.0f ms, longest %.0f ms\n",
                seconds, whole, asked, wholeLate, askedLate, loopback::percentile(ms, 50), loopback::percentile(ms, 100));
    std::printf("resident MB: idle %.0f, peak %.0f (+%.0f above idle)\n", idle, peak, peak - idle);
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    server.stop();
    return 0;
}

// Readers that take the whole list of `devices` devices (one station each: 50,000 make about 69
// MB as sent) at `bytesPerSec`, above HTTP_REPLY_MIN_BYTES_PER_SEC (16 KiB/s), with the system's
// receive buffer and with one of 16 KiB, `each` of both at once from addresses of their own;
// the anchor is the same list read at full speed beforehand. Prints, for each reader, whether its
// list came whole or it was cut, in how long, and the load average. The goal: never cut.
int pacedReaders(int devices, qint64 bytesPerSec, int each)
{
    QTemporaryDir dir;
    TarvexProcess server(dir.path(), loopback::iniText(dir.path(), QStringLiteral("paced")));
    server.makeSchema();
    storeDevices(dir.filePath(QStringLiteral("tarvex.db3")), devices, 1);
    const quint16 port = loopback::startListening(server);
    std::printf("load average at start: %s\n", qPrintable(loadAverage()));
    const loopback::Exchange anchor = loopback::exchange(port, kRequest, 9);
    std::printf("devices %d: the list as sent %.1f MB, read whole at full speed in %.0f ms (anchor)\n", devices,
                double(anchor.bodyBytes) / 1e6, anchor.ms);

    struct Reader {
        int receiveBuffer;
        int from;
        qint64 bodyBytes = 0;
        double secs = 0;
    };
    std::vector<Reader> readers;
    for (int i = 0; i < each; ++i) {
        readers.push_back({0, 10 + i});
        readers.push_back({16 * 1024, 30 + i});
    }
    std::vector<std::thread> threads;
    for (Reader& r : readers)
        threads.emplace_back([&r, port, bytesPerSec] {
            QElapsedTimer t;
            t.start();
            const int fd = loopback::connectTo(port, r.receiveBuffer, r.from);
            loopback::sendAll(fd, kRequest);
            std::vector<char> buffer(64 * 1024);
            QByteArray head;
            qint64 read = 0;
            qint64 total = -1; // head and body, once the head came
            while (total < 0 || read < total) {
                const qint64 due = t.elapsed() * bytesPerSec / 1000 - read;
                if (due <= 0) {
                    QThread::msleep(10);
                    continue;
                }
                const ssize_t n = ::recv(fd, buffer.data(), size_t(qMin<qint64>(due, qint64(buffer.size()))), 0);
                if (n <= 0)
                    break;
                read += n;
                if (total < 0) {
                    head.append(buffer.data(), int(n));
                    const int end = head.indexOf("\r\n\r\n");
                    const int at = head.toLower().indexOf("content-length:");
                    if (end >= 0 && at >= 0)
                        total = end + 4 + head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
                }
            }
            ::close(fd);
            r.bodyBytes = read - (head.indexOf("\r\n\r\n") + 4);
            r.secs = double(t.elapsed()) / 1000;
        });
    for (std::thread& t : threads)
        t.join();
    int whole = 0;
    for (const Reader& r : readers) {
        const bool ok = r.bodyBytes == anchor.bodyBytes;
        whole += ok ? 1 : 0;
        std::printf("  from 127.0.0.%d, receive buffer %s: %s, %.1f MB in %.0f s (%.1f KiB/s)\n", r.from,
                    r.receiveBuffer ? "16 KiB" : "the system's", ok ? "whole" : "CUT", double(r.bodyBytes) / 1e6, r.secs,
                    double(r.bodyBytes) / 1024 / qMax(1.0, r.secs));
    }
    std::printf("%d of %d readers at %lld B/s took the whole list; the server's cut lines: %d\n", whole,
                int(readers.size()), bytesPerSec,
                int(QString::fromUtf8([&] {
                        QFile f(dir.filePath(QStringLiteral("main.log")));
                        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                    }())
                        .count(QStringLiteral("replies not taken at their minimum rate"))));
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    server.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "slow-readers")
        return slowReaders(argc > 2 ? atoi(argv[2]) : 100000, argc > 3 ? atoi(argv[3]) : 60);
    if (argc > 1 && QByteArray(argv[1]) == "paced-readers")
        return pacedReaders(argc > 2 ? atoi(argv[2]) : 50000, argc > 3 ? atoll(argv[3]) : 20480,
                            argc > 4 ? atoi(argv[4]) : 1);
    const int connections = argc > 1 ? atoi(argv[1]) : 12;
    const int devices = argc > 2 ? atoi(argv[2]) : 5600;
    const int stations = argc > 3 ? atoi(argv[3]) : 40;
    const int addresses = qBound(1, argc > 4 ? atoi(argv[4]) : 1, 250);
    QTemporaryDir dir;
    TarvexProcess server(dir.path(), loopback::iniText(dir.path(), QStringLiteral("unread")));
    server.makeSchema();
    storeDevices(dir.filePath(QStringLiteral("tarvex.db3")), devices, stations);
    const quint16 port = loopback::startListening(server);
    const qint64 pid = server.pid();
    std::printf("load average at start: %s\n", qPrintable(loadAverage()));
    QThread::sleep(3);
    const double idle = residentMb(pid);

    qint64 listBytes = 0;
    QElapsedTimer t;
    t.start();
    const double anchorPeak = peakWhile(pid, [&] { listBytes = readWholeList(port); });
    const qint64 anchorMs = t.elapsed();
    QThread::sleep(2);
    const double afterAnchor = residentMb(pid);

    std::vector<int> unread;
    const double unreadPeak = peakWhile(
        pid,
        [&] {
            for (int i = 0; i < connections; ++i) {
                const int fd = loopback::connectTo(port, 4096, addresses > 1 ? 2 + i % addresses : 0);
                loopback::sendAll(fd, kRequest);
                unread.push_back(fd);
            }
        },
        kHoldSecs * 1000);
    int ok = 0, refused = 0, other = 0;
    for (int fd : unread) {
        const int status = loopback::peekStatus(fd);
        ok += status == 200 ? 1 : 0;
        refused += status == 503 ? 1 : 0;
        other += status != 200 && status != 503 ? 1 : 0;
        ::close(fd);
    }
    QThread::sleep(kAfterCloseSecs);
    const double afterClose = residentMb(pid);
    std::printf("devices %d, %d stations each: the list as sent %.1f MB, read whole in %lld ms\n", devices, stations,
                double(listBytes) / 1e6, anchorMs);
    std::printf("resident MB: idle %.0f | one list read: peak %.0f (+%.0f), %.0f after | %d unread over %d s: "
                "peak %.0f (+%.0f above idle; goal: at most +1024) | %d s after they closed: %.0f (+%.0f; goal: "
                "within +300)\n",
                idle, anchorPeak, anchorPeak - idle, afterAnchor, connections, kHoldSecs, unreadPeak, unreadPeak - idle,
                kAfterCloseSecs, afterClose, afterClose - idle);
    std::printf("the %d unread connections, from %d address(es): %d answered 200 (left unread), %d answered 503, "
                "%d nothing\n",
                connections, addresses, ok, refused, other);
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    server.stop();
    return 0;
}
