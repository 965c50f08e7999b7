// Slow downloads of a static file under a low open-file limit, in the real tarvex: the limit of
// this process and so of the server it starts is 2,048 (soft and hard); 16 addresses
// (127.0.0.2 to .17) each open 64 downloads of ui/large.bin (50 MB) with a 4 KiB receive buffer
// and read nothing but the reply's first bytes, and keep them open for the run; meanwhile
// 127.0.0.100 asks /api/stats every 500 ms, each given up after 2 s. The anchor: the same
// "stats" asked before the downloads. Afterwards 127.0.0.100 downloads the whole file. Prints
// the share of "stats" answered 200 within 2 s, the replies the downloads began with, the
// server's most descriptors, whether it lived, and the load average; the goal: at least 90% of
// "stats" answered 200 within 2 s, the server alive, and the whole download. Run it with
// bench/api_http/slow_downloads_run.sh.
//   slow_downloads_bench [seconds, default 30]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <map>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "load_average.h"
#include "loopback_client.h"
#include "tarvex_process.h"

namespace {

constexpr rlim_t kOpenFileLimit = 2048;
constexpr qint64 kFileBytes = 50 * 1000 * 1000;
constexpr int kAddresses = 16;
constexpr int kPerAddress = 64;
constexpr int kReceiveBuffer = 4096;
constexpr int kOther = 100;
constexpr int kStatsEveryMs = 500;
constexpr int kStatsWithinMs = 2000;
const QByteArray kStats = "GET /api/stats HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
const QByteArray kFile = "GET /large.bin HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";

int descriptorsOf(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

bool alive(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0 && QFile::exists(QStringLiteral("/proc/%1/fd").arg(pid));
}

struct StatsRound {
    int asked = 0;
    int inTime = 0; // 200 within kStatsWithinMs
    std::vector<double> ms;
};

void askStats(quint16 port, StatsRound& round)
{
    const loopback::Exchange e = loopback::exchange(port, kStats, kOther, kStatsWithinMs);
    ++round.asked;
    if (e.status == 200 && e.ms <= kStatsWithinMs) {
        ++round.inTime;
        round.ms.push_back(e.ms);
    }
}

void print(const char* what, const StatsRound& r)
{
    std::printf("%s: %d of %d answered 200 within %d ms (%.0f%%), median %.2f ms, longest %.2f ms\n", what, r.inTime,
                r.asked, kStatsWithinMs, r.asked ? 100.0 * r.inTime / r.asked : 0.0, loopback::percentile(r.ms, 50),
                loopback::percentile(r.ms, 100));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? atoi(argv[1]) : 30;
    const rlimit limit{kOpenFileLimit, kOpenFileLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        qFatal("cannot set the open-file limit to %d", int(kOpenFileLimit));
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("ui"));
    {
        QFile file(dir.filePath(QStringLiteral("ui/large.bin")));
        if (!file.open(QIODevice::WriteOnly) || !file.resize(kFileBytes))
            qFatal("cannot make the file");
    }
    TarvexProcess server(dir.path(), loopback::iniText(dir.path(), QStringLiteral("downloads"),
                                                       QStringLiteral("HTTP_KEEP_ALIVE_TIMEOUT_MSEC=600000")));
    server.makeSchema();
    const quint16 port = loopback::startListening(server);
    const qint64 pid = server.pid();
    std::printf("open-file limit %d (the server's too); load average at start: %s\n", int(kOpenFileLimit),
                qPrintable(loadAverage()));

    StatsRound anchor;
    for (int i = 0; i < 10; ++i) {
        askStats(port, anchor);
        QThread::msleep(kStatsEveryMs / 5);
    }

    // The downloads, an address at a time; their requests sent, nothing read.
    std::vector<int> downloads;
    int notConnected = 0;
    int mostDescriptors = descriptorsOf(pid);
    for (int a = 0; a < kAddresses; ++a)
        for (int i = 0; i < kPerAddress; ++i) {
            const int fd = loopback::connectTo(port, kReceiveBuffer, 2 + a, 5000);
            if (fd < 0 || !loopback::sendAll(fd, kFile)) {
                ++notConnected;
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            downloads.push_back(fd);
        }
    std::printf("%zu downloads open (%d could not connect within 5 s) from %d addresses; server descriptors %d\n",
                downloads.size(), notConnected, kAddresses, descriptorsOf(pid));

    StatsRound busy;
    QElapsedTimer t;
    t.start();
    bool lived = true;
    while (t.elapsed() < seconds * 1000 && (lived = alive(pid))) {
        QElapsedTimer round;
        round.start();
        askStats(port, busy);
        mostDescriptors = qMax(mostDescriptors, descriptorsOf(pid));
        if (round.elapsed() < kStatsEveryMs)
            QThread::msleep(kStatsEveryMs - round.elapsed());
    }
    std::map<int, int> began; // status -> downloads (0: closed or reset, none yet)
    for (int fd : downloads)
        ++began[loopback::peekStatus(fd)];

    const loopback::Exchange whole = lived ? loopback::exchange(port, kFile, kOther, 120000) : loopback::Exchange();
    lived = lived && alive(pid);
    for (int fd : downloads)
        ::close(fd);

    print("stats before the downloads (anchor)", anchor);
    print("stats while the downloads are held", busy);
    std::printf("the downloads began with:");
    for (const auto& [status, count] : began)
        std::printf(" %d x %s", count, status == 0 ? "no reply (cut or not yet)" : qPrintable(QString::number(status)));
    std::printf("\nserver: %s, at most %d descriptors\n", lived ? "alive" : "DEAD", mostDescriptors);
    std::printf("whole download from 127.0.0.%d afterwards: status %d, %lld of %lld bytes, %.0f ms\n", kOther,
                whole.status, whole.bodyBytes, kFileBytes, whole.ms);
    const double share = busy.asked ? 100.0 * busy.inTime / busy.asked : 0;
    const bool met = lived && share >= 90 && whole.status == 200 && whole.bodyBytes == kFileBytes;
    std::printf("goal: server alive, stats answered 200 within 2 s in >= 90%% of tries (%.0f%%), whole download: %s\n",
                share, met ? "met" : "NOT met");
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    if (lived)
        server.stop();
    return 0;
}
