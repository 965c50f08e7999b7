// "stats" while one address downloads a large static file four times at once, in the real
// tarvex: ui/large.bin of 50 MB, four connections from 127.0.0.2 each downloading it again and
// again for the run, each as fast as it reads, while 127.0.0.3 asks /api/stats one request after
// another. The anchor: "stats" asked the same way with no download running. Prints the downloads
// (how many, all 200 and whole or not, MB/s) and the time of "stats" (median, p99, longest) with
// and without them, and the load average. Run it with bench/api_http/static_file_run.sh.
//   static_file_bench [seconds, default 10]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "load_average.h"
#include "loopback_client.h"
#include "tarvex_process.h"

namespace {

constexpr qint64 kFileBytes = 50 * 1000 * 1000;
constexpr int kDownloads = 4;
const QByteArray kStats = "GET /api/stats HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
const QByteArray kFile = "GET /large.bin HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";

void writeFile(const QString& name)
{
    QFile f(name);
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((quint32(i) * 2654435761u) >> 24);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(name));
    for (qint64 written = 0; written < kFileBytes; written += block.size())
        f.write(block.constData(), qMin<qint64>(block.size(), kFileBytes - written));
}

// "stats" one after another until `until` says stop; their times in ms.
template <class Until>
std::vector<double> askStats(quint16 port, Until until)
{
    std::vector<double> ms;
    while (!until()) {
        const loopback::Exchange e = loopback::exchange(port, kStats, 3);
        if (e.status != 200)
            qFatal("stats answered %d", e.status);
        ms.push_back(e.ms);
    }
    return ms;
}

void print(const char* what, const std::vector<double>& ms)
{
    std::printf("%s: %zu answered, median %.2f ms, p99 %.2f ms, longest %.2f ms\n", what, ms.size(),
                loopback::percentile(ms, 50), loopback::percentile(ms, 99), loopback::percentile(ms, 100));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("ui"));
    writeFile(dir.filePath(QStringLiteral("ui/large.bin")));
    TarvexProcess server(dir.path(), loopback::iniText(dir.path(), QStringLiteral("files")));
    server.makeSchema();
    const quint16 port = loopback::startListening(server);
    std::printf("load average at start: %s\n", qPrintable(loadAverage()));

    QElapsedTimer t;
    t.start();
    const std::vector<double> quiet = askStats(port, [&] { return t.elapsed() > seconds * 1000; });

    std::atomic<bool> stop{false};
    std::atomic<int> whole{0};
    std::atomic<int> broken{0};
    std::vector<std::thread> downloads;
    t.restart();
    for (int i = 0; i < kDownloads; ++i)
        downloads.emplace_back([&] {
            while (!stop) {
                const loopback::Exchange e = loopback::exchange(port, kFile, 2);
                (e.status == 200 && e.bodyBytes == kFileBytes ? whole : broken)++;
            }
        });
    const std::vector<double> busy = askStats(port, [&] { return t.elapsed() > seconds * 1000; });
    stop = true;
    for (std::thread& d : downloads)
        d.join();
    const double secs = double(t.elapsed()) / 1000;

    print("stats with no download (anchor)", quiet);
    print("stats while 4 downloads of the 50 MB file run from one address", busy);
    std::printf("downloads: %d whole (200, %lld bytes), %d not; %.0f MB/s together\n", whole.load(), kFileBytes,
                broken.load(), double(whole.load()) * double(kFileBytes) / 1e6 / secs);
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    server.stop();
    return 0;
}
