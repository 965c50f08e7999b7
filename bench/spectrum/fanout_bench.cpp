// Spectrum relay fan-out on loopback: TLS WebSocket clients from one address (Qt clients in a
// thread of their own) all watching one station at 25 frames/s, and a fake station
// (rabbitmq-c, a thread of its own) that answers every request at once with 4096 samples. For
// 1 client, the anchor, for 64 asking the same 4096 points, and for 64 each asking points of
// its own (64 parameter sets), measured over the same span in the same run:
// - station requests per second, counted as the broker delivers them to the station;
// - pushes per second to all clients together, and their MB/s;
// - the lowest and highest frames per second of one client;
// - the CPU time of the relay's thread (the main thread here), in % of one core.
// Then the requests per second once the last client has left. The load average is printed at
// the start and the end. Goals: 64 clients at 25 frames/s ask the station at most 2 x 25 times
// a second, with one parameter set as with 64; beside it, the frames per second one of them
// gets, next to a client alone.
//
// Needs TARVEX_BENCH_AMQP_URL (a broker on 127.0.0.1); bench/spectrum/run.sh sets it up.
#include "relay_bench_setup.h"
#include "load_average.h"
#include "bench_amqp.h"
#include "fake_station.h"
#include "environment.h"
#include "websocketssl_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QEventLoop>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kSamples = 4096;
constexpr int kFps = 25;
constexpr int kWarmUpMs = 1000;
constexpr int kMeasureMs = 5000;
constexpr int kIdleMs = 2000;
const QByteArray kStation = QByteArrayLiteral("1");

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// The watching clients, all in one thread of their own; each counts what it receives.
class Watchers : public QObject {
public:
    std::atomic<int> connected{0};
    std::atomic<qint64> pushes{0}, bytes{0};

    void open(int n, quint16 port)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        frames_ = std::vector<std::atomic<qint64>>(size_t(n));
        for (int i = 0; i < n; ++i) {
            auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
            ws->setSslConfiguration(tls);
            connect(ws, &QWebSocket::connected, this, [this] { ++connected; });
            connect(ws, &QWebSocket::textMessageReceived, this, [this, i](const QString& m) {
                ++pushes;
                bytes += m.size();
                ++frames_[size_t(i)];
            });
            ws->open(QUrl(QStringLiteral("wss://127.0.0.1:%1").arg(port)));
            sockets_.push_back(ws);
        }
    }
    // With `ownSets` each client asks points of its own: a parameter set, and a stream, each.
    void subscribe(bool ownSets)
    {
        for (size_t i = 0; i < sockets_.size(); ++i) {
            const int points = ownSets ? kSamples - int(i) : kSamples;
            sockets_[i]->sendTextMessage(QStringLiteral(R"({"subscribe":{"station":"%1","fps":%2,"points":%3}})")
                                             .arg(QString::fromLatin1(kStation))
                                             .arg(kFps)
                                             .arg(points));
        }
    }
    void closeAll()
    {
        for (QWebSocket* ws : sockets_) {
            ws->close();
            ws->deleteLater();
        }
        sockets_.clear();
        connected = 0;
    }
    std::vector<qint64> framesPerClient() const
    {
        std::vector<qint64> v;
        for (const auto& f : frames_)
            v.push_back(f);
        return v;
    }

private:
    std::vector<QWebSocket*> sockets_;
    std::vector<std::atomic<qint64>> frames_;
};

struct Figures {
    double requestsPerS = 0, pushesPerS = 0, mbPerS = 0, lowestFps = 0, highestFps = 0, relayCpuPct = 0;
};

Figures measure(int clients, bool ownSets, WebSocketSsl_server& relay, FakeStation& station, QThread& clientThread)
{
    auto* watchers = new Watchers;
    watchers->moveToThread(&clientThread);
    const quint16 port = relay.listeningPort();
    QMetaObject::invokeMethod(watchers, [watchers, clients, port] { watchers->open(clients, port); });
    if (!runRelayLoopUntil([&] { return watchers->connected == clients && relay.clientCount() == clients; }, 60000))
        std::fprintf(stderr, "only %d of %d clients connected\n", relay.clientCount(), clients);
    QMetaObject::invokeMethod(watchers, [watchers, ownSets] { watchers->subscribe(ownSets); });
    runRelayLoop(kWarmUpMs);

    const qint64 requests0 = station.requests, pushes0 = watchers->pushes, bytes0 = watchers->bytes;
    std::vector<qint64> frames0;
    QMetaObject::invokeMethod(watchers, [&] { frames0 = watchers->framesPerClient(); }, Qt::BlockingQueuedConnection);
    const double cpu0 = threadCpuMs();
    QElapsedTimer t;
    t.start();
    runRelayLoop(kMeasureMs);
    const double s = double(t.elapsed()) / 1000.0;
    const double cpu = threadCpuMs() - cpu0;
    std::vector<qint64> frames1;
    QMetaObject::invokeMethod(watchers, [&] { frames1 = watchers->framesPerClient(); }, Qt::BlockingQueuedConnection);

    Figures f;
    f.requestsPerS = double(station.requests - requests0) / s;
    f.pushesPerS = double(watchers->pushes - pushes0) / s;
    f.mbPerS = double(watchers->bytes - bytes0) / s / 1e6;
    f.relayCpuPct = cpu / (s * 10.0);
    std::vector<double> fps;
    for (size_t i = 0; i < frames1.size() && i < frames0.size(); ++i)
        fps.push_back(double(frames1[i] - frames0[i]) / s);
    if (!fps.empty()) {
        f.lowestFps = *std::min_element(fps.begin(), fps.end());
        f.highestFps = *std::max_element(fps.begin(), fps.end());
    }

    QMetaObject::invokeMethod(watchers, [watchers] {
        watchers->closeAll();
        watchers->deleteLater();
    });
    runRelayLoopUntil([&] { return relay.clientCount() == 0; }, 30000);
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    relay_bench_setup setup;
    if (!prepareRelayBench(setup))
        return 2;
    const QUrl url = setup.amqp_url;
    const QString cert = setup.cert_pem, key = setup.key_pem;
    std::printf("load average at the start: %s\n", qPrintable(loadAverage()));

    const QByteArray exchange = "bench.spectrum." + QUuid::createUuid().toByteArray(QUuid::Id128);
    BenchAmqp admin(url);
    admin.declareExchange(exchange);
    FakeStation station(url, exchange, kStation, kSamples);
    relay_admission admission; // no tokens; the bench's station is known
    admission.stationKnown = [](quint32) { return true; };
    // The default caps: 64 connections from one address.
    WebSocketSsl_server relay(url.toString(), QString::fromLatin1(exchange), QStringLiteral("/"), admission);
    runRelayLoopUntil([&] { return station.ready() && relay.requestPublisher().isConnected(); }, 20000);
    runRelayLoop(500); // the reply queue's binding
    if (!relay.start(0, cert, key))
        qFatal("the relay does not listen");

    QThread clientThread;
    clientThread.start();
    std::printf("one station, %d samples a frame (%d bytes of hex a push), %d frames/s asked by every client, TLS\n\n",
                kSamples, 2 * kSamples, kFps);
    std::printf("%8s %5s | %12s %10s | %10s %8s | %10s %10s | %9s\n", "clients", "sets", "requests/s", "x anchor",
                "pushes/s", "MB/s", "lowest fps", "highest fps", "relay CPU");
    const Figures one = measure(1, false, relay, station, clientThread);
    const Figures many = measure(64, false, relay, station, clientThread);
    const Figures manySets = measure(64, true, relay, station, clientThread);
    struct Row {
        int clients, sets;
        Figures f;
    };
    for (const Row& r : {Row{1, 1, one}, Row{64, 1, many}, Row{64, 64, manySets}})
        std::printf("%8d %5d | %12.1f %9.1fx | %10.0f %8.2f | %10.1f %10.1f | %8.1f%%\n", r.clients, r.sets,
                    r.f.requestsPerS, one.requestsPerS > 0 ? r.f.requestsPerS / one.requestsPerS : 0.0, r.f.pushesPerS,
                    r.f.mbPerS, r.f.lowestFps, r.f.highestFps, r.f.relayCpuPct);

    runRelayLoop(500); // requests already on their way
    const qint64 before = station.requests;
    runRelayLoop(kIdleMs);
    std::printf("\nrequests/s once the last client has left: %.1f\n", double(station.requests - before) * 1000.0 / kIdleMs);

    clientThread.quit();
    clientThread.wait();
    const auto verdict = [](const Figures& f) { return f.requestsPerS <= 2.0 * kFps ? "met" : "NOT met"; };
    std::printf("goal (64 clients at %d frames/s, one parameter set: at most %d station requests/s): %s\n", kFps,
                2 * kFps, verdict(many));
    std::printf("goal (64 clients at %d frames/s, 64 parameter sets: at most %d station requests/s): %s\n", kFps,
                2 * kFps, verdict(manySets));
    std::printf("frames/s of one client among 64, lowest: %.1f with one set, %.2f with 64 sets (alone: %.1f)\n",
                many.lowestFps, manySets.lowestFps, one.lowestFps);
    std::printf("load average at the end: %s\n", qPrintable(loadAverage()));
    return 0;
}
