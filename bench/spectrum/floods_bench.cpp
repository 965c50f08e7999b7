// Floods of connections that never finish their handshakes, against the real tarvex with its
// relay and its HTTP API. Run it with bench/spectrum/floods_run.sh.
//   floods_bench held [rounds, default 18]
//     Open-file limit 1,024 (896 descriptors for clients). 250 addresses (127.0.1.1 on) each
//     keep 4 TCP connections to the relay that begin a TLS hello and never end it, opened again
//     whenever closed. Each round, a newcomer of another address asks the HTTP API for "stats"
//     (127.0.0.5) and one opens a TLS WebSocket (127.0.0.4). Goal: every newcomer answered
//     within 1 s, 18 of 18 of each.
//   floods_bench trickle [rounds, default 18]
//     The same limit; 950 addresses (127.0.2.1 on) each keep one HTTP connection whose request
//     head trickles in, one byte every 2 s, opened again whenever closed. The same newcomers and
//     goal; the server's CPU meanwhile is printed too.
//   floods_bench junk ADDRESSES [seconds, default 20]
//     ADDRESSES addresses (127.0.1.1 on) each keep 16 TLS connections to the relay that send a
//     WebSocket request head whose header lines never end, as fast as TLS goes, opened again
//     whenever closed; another address (127.0.0.4) opens a TLS WebSocket every 500 ms. Goal:
//     every honest handshake within 0.5 s, the server using at most a quarter of a core.
//   floods_bench all: held, trickle, junk 3 and junk 30, one after the other.
// Every figure is printed with the load average beside it.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

#include "load_average.h"
#include "relay_load.h"

namespace {

constexpr int kOpenFileLimit = 1024;

// The benchmark's own connections far outnumber the server's limit.
void raiseOwnFileLimit()
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

// TLS connections that begin a WebSocket request head and send header lines after it, never
// its end, as fast as TLS goes; each one the server closes is opened again at once. Runs on a
// thread of its own.
class JunkHeads : public QObject {
public:
    JunkHeads(quint16 port, std::vector<QString> from) : port_(port), from_(std::move(from))
    {
        QByteArray line = "X-Junk: " + QByteArray(90, 'j') + "\r\n";
        junk_ = line.repeated(16 * 1024 / line.size());
        moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(this, [this] {
            for (const QString& from : from_)
                open(from);
        });
    }
    ~JunkHeads() override
    {
        QMetaObject::invokeMethod(
            this, [this] { qDeleteAll(findChildren<QSslSocket*>()); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    qint64 opened() const { return opened_; }
    // Written to the TLS sockets; what the server did not read is dropped as it closes them.
    qint64 megabytesWritten() const { return sent_ >> 20; }

private:
    void open(const QString& from)
    {
        ++opened_;
        auto* socket = new QSslSocket(this);
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->bind(QHostAddress(from), 0);
        connect(socket, &QSslSocket::encrypted, this, [this, socket] {
            socket->write("GET / HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\n");
            topUp(socket);
        });
        connect(socket, &QSslSocket::encryptedBytesWritten, this, [this, socket] { topUp(socket); });
        const auto reopen = [this, socket, from] {
            if (socket->property("gone").toBool())
                return;
            socket->setProperty("gone", true);
            socket->deleteLater();
            QMetaObject::invokeMethod(this, [this, from] { open(from); }, Qt::QueuedConnection);
        };
        connect(socket, &QAbstractSocket::disconnected, this, reopen);
        connect(socket, &QAbstractSocket::errorOccurred, this, reopen);
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port_);
    }
    void topUp(QSslSocket* socket)
    {
        while (socket->isEncrypted() && socket->bytesToWrite() + socket->encryptedBytesToWrite() < 256 * 1024) {
            socket->write(junk_);
            sent_ += junk_.size();
        }
    }

    const quint16 port_;
    const std::vector<QString> from_;
    QByteArray junk_;
    QThread thread_;
    std::atomic<qint64> opened_{0};
    std::atomic<qint64> sent_{0};
};

struct Spread {
    int count = 0;
    int within = 0; // of those answered, within the goal
    int failed = 0;
    std::vector<int> ms;
    void add(int took, int goalMs)
    {
        ++count;
        if (took < 0) {
            ++failed;
            return;
        }
        ms.push_back(took);
        within += took <= goalMs ? 1 : 0;
    }
    int at(double p)
    {
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? -1 : ms[size_t(p * double(ms.size() - 1))];
    }
};

// Newcomers of other addresses beside a flood of connections in their handshakes.
int newcomers(const char* flood, int rounds)
{
    raiseOwnFileLimit();
    RelayServer relay(kOpenFileLimit);
    Crowd viewer(relay.port, "127.0.0.4", 0);
    const int anchorWs = viewer.openOne();
    const int anchorHttp = statsRequest(QStringLiteral("127.0.0.5"), relay.httpPort, 5000);
    std::printf("idle server: a TLS WebSocket opened in %d ms, \"stats\" answered in %d ms (anchor)\n", anchorWs,
                anchorHttp);
    const bool held = QByteArray(flood) == "held";
    std::vector<QString> from;
    if (held) {
        for (const QString& address : loopbackAddresses(250, 1))
            for (int i = 0; i < 4; ++i)
                from.push_back(address);
    } else {
        from = loopbackAddresses(950, 2);
    }
    Spread http;
    Spread ws;
    double cpu = 0;
    double seconds = 0;
    qint64 reopened = 0;
    {
        // Each sends its first bytes: one the kernel dropped from the listener's full backlog
        // then learns it is none, and is opened again.
        Reopening load(held ? relay.port : relay.httpPort, from,
                       held ? QByteArray::fromHex("160301") : QByteArray("GET / HTTP/1.1\r\nHost: bench\r\nX-Slow: "),
                       held ? QByteArray() : QByteArray("a"), 2000);
        QThread::msleep(5000); // the flood takes every descriptor there is
        const double cpuAtStart = cpuSeconds(relay.server.pid());
        QElapsedTimer t;
        t.start();
        for (int round = 0; round < rounds; ++round) {
            const qint64 due = (round + 1) * 1000LL;
            QThread::msleep(static_cast<unsigned long>(qMax<qint64>(0, due - t.elapsed())));
            const int httpMs = statsRequest(QStringLiteral("127.0.0.5"), relay.httpPort, 5000);
            const int wsMs = viewer.openOne();
            http.add(httpMs, 1000);
            ws.add(wsMs, 1000);
            std::printf("  round %2d: \"stats\" %5d ms, WebSocket %5d ms; flood %d connected; server %d descriptors\n",
                        round + 1, httpMs, wsMs, load.connected(), descriptorsOf(relay.server.pid()));
        }
        cpu = cpuSeconds(relay.server.pid()) - cpuAtStart;
        seconds = double(t.elapsed()) / 1000;
        reopened = load.reopened();
    }
    std::printf("%s flood (%zu connections, opened again %lld times): HTTP newcomers within 1 s %d of %d (%d "
                "failed, median %d ms, longest %d ms); relay newcomers within 1 s %d of %d (%d failed, median %d ms, "
                "longest %d ms); server CPU %.1f s in %.1f s (%.0f%% of a core); load average %s\n",
                held ? "relay handshakes" : "HTTP trickle", from.size(), reopened, http.within, http.count,
                http.failed, http.at(0.5), http.at(1), ws.within, ws.count, ws.failed, ws.at(0.5), ws.at(1), cpu,
                seconds, 100 * cpu / seconds, qPrintable(loadAverage()));
    relay.server.stop();
    return 0;
}

// Honest handshakes beside connections sending junk heads as fast as they can.
int junk(int addresses, int seconds)
{
    raiseOwnFileLimit();
    RelayServer relay;
    Crowd honest(relay.port, "127.0.0.4", 0);
    Spread anchor;
    for (int i = 0; i < 10; ++i) {
        anchor.add(honest.openOne(), 500);
        QThread::msleep(100);
    }
    std::vector<QString> from;
    for (const QString& address : loopbackAddresses(addresses, 1))
        for (int i = 0; i < 16; ++i)
            from.push_back(address);
    Spread during;
    double cpu = 0;
    double elapsed = 0;
    qint64 opened = 0;
    qint64 sent = 0;
    {
        JunkHeads flood(relay.port, from);
        QThread::msleep(2000);
        const double cpuAtStart = cpuSeconds(relay.server.pid());
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < seconds * 1000LL) {
            during.add(honest.openOne(), 500);
            QThread::msleep(500);
        }
        cpu = cpuSeconds(relay.server.pid()) - cpuAtStart;
        elapsed = double(t.elapsed()) / 1000;
        opened = flood.opened();
        sent = flood.megabytesWritten();
    }
    std::printf("junk heads from %d addresses x 16 TLS connections (%lld opened, %lld MiB written): honest TLS WebSockets "
                "within 0.5 s %d of %d (%d failed, median %d ms, longest %d ms; idle relay: median %d ms, longest %d "
                "ms); server CPU %.1f s in %.1f s (%.0f%% of a core); load average %s\n",
                addresses, opened, sent, during.within, during.count, during.failed, during.at(0.5), during.at(1),
                anchor.at(0.5), anchor.at(1), cpu, elapsed, 100 * cpu / elapsed, qPrintable(loadAverage()));
    relay.server.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray which = argc > 1 ? QByteArray(argv[1]) : QByteArray("all");
    const auto number = [&](int at, int otherwise) { return argc > at ? atoi(argv[at]) : otherwise; };
    if (which == "held" || which == "trickle")
        return newcomers(which.constData(), number(2, 18));
    if (which == "junk")
        return junk(number(2, 3), number(3, 20));
    if (which == "all") {
        newcomers("held", 18);
        newcomers("trickle", 18);
        junk(3, 20);
        return junk(30, 20);
    }
    std::fprintf(stderr, "usage: floods_bench held|trickle [rounds] | junk ADDRESSES [seconds] | all\n");
    return 2;
}
