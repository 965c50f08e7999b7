// A viewer beside addresses that ask many sets of figures, on loopback: one station answered at
// once by a fake station (fake_station.h), a viewer (a Qt TLS WebSocket in a thread of its own,
// from 127.0.0.1) watching it at 25 frames/s, first alone (the anchor, in the same run), then
// beside two addresses (127.0.0.2 and 127.0.0.3) of 32 WebSockets each, every socket with points
// of its own (64 parameter sets, many_sets_client.py). Measured over the same span each time:
// - the viewer's frames per second;
// - the station's requests per second, counted as the broker delivers them to the station;
// - the frames per second all the sets' sockets got together.
// The load average is printed at the start and the end. Goals: beside the 64 sets the viewer
// gets at least 10 frames/s of its 25, and the station is asked at most 50 times a second.
//
// Needs TARVEX_BENCH_AMQP_URL (a broker on 127.0.0.1) and python3-websockets;
// bench/spectrum/run.sh viewer sets it up.
#include "bench_amqp.h"
#include "fake_station.h"
#include "load_average.h"
#include "relay_bench_setup.h"
#include "websocketssl_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kSamples = 1024;
constexpr int kFps = 25;
constexpr int kAddresses = 2;
constexpr int kSocketsEach = 32;
constexpr int kWarmUpMs = 1000;
constexpr int kMeasureMs = 5000;
const QByteArray kStation = QByteArrayLiteral("1");

// The viewer: one socket in the client thread, counting the frames it receives.
class Viewer : public QObject {
public:
    std::atomic<bool> connected{false};
    std::atomic<qint64> frames{0};

    void open(quint16 port)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        ws_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        ws_->setSslConfiguration(tls);
        connect(ws_, &QWebSocket::connected, this, [this] {
            connected = true;
            ws_->sendTextMessage(QStringLiteral(R"({"subscribe":{"station":"%1","fps":%2,"points":%3}})")
                                     .arg(QString::fromLatin1(kStation))
                                     .arg(kFps)
                                     .arg(kSamples));
        });
        connect(ws_, &QWebSocket::textMessageReceived, this, [this](const QString&) { ++frames; });
        ws_->open(QUrl(QStringLiteral("wss://127.0.0.1:%1").arg(port)));
    }

private:
    QWebSocket* ws_ = nullptr;
};

// One address's sockets, each with a set of figures of its own, in a python process.
class ManySets {
public:
    ManySets(quint16 port, const QString& address, int firstPoints)
    {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(TARVEX_SOURCE_DIR "/bench/spectrum/many_sets_client.py"),
                        QStringLiteral("wss://127.0.0.1:%1").arg(port), address, QString::number(kSocketsEach),
                        QString::fromLatin1(kStation), QString::number(firstPoints)});
    }
    bool open()
    {
        out_ += process_.readAllStandardOutput();
        return out_.contains("OPEN");
    }
    // Closes them; the frames they got.
    qint64 close()
    {
        process_.closeWriteChannel();
        runRelayLoopUntil([&] { return process_.state() == QProcess::NotRunning; }, 10000);
        out_ += process_.readAllStandardOutput();
        const int at = out_.indexOf("FRAMES ");
        return at < 0 ? -1 : out_.mid(at + 7).trimmed().toLongLong();
    }

private:
    QProcess process_;
    QByteArray out_;
};

struct Figures {
    double viewerFps = 0, requestsPerS = 0;
};

Figures measure(Viewer& viewer, FakeStation& station)
{
    const qint64 frames0 = viewer.frames, requests0 = station.requests;
    QElapsedTimer t;
    t.start();
    runRelayLoop(kMeasureMs);
    const double s = double(t.elapsed()) / 1000.0;
    return {double(viewer.frames - frames0) / s, double(station.requests - requests0) / s};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    relay_bench_setup setup;
    if (!prepareRelayBench(setup))
        return 2;
    const QUrl url = setup.amqp_url;
    std::printf("load average at the start: %s\n", qPrintable(loadAverage()));

    const QByteArray exchange = "bench.spectrum." + QUuid::createUuid().toByteArray(QUuid::Id128);
    BenchAmqp admin(url);
    admin.declareExchange(exchange);
    FakeStation station(url, exchange, kStation, kSamples);
    relay_admission admission; // no tokens: a client is its address
    admission.stationKnown = [](quint32) { return true; };
    WebSocketSsl_server relay(url.toString(), QString::fromLatin1(exchange), QStringLiteral("/"), admission);
    runRelayLoopUntil([&] { return station.ready() && relay.requestPublisher().isConnected(); }, 20000);
    runRelayLoop(500); // the reply queue's binding
    if (!relay.start(0, setup.cert_pem, setup.key_pem))
        qFatal("the relay does not listen");
    const quint16 port = relay.listeningPort();

    QThread clientThread;
    clientThread.start();
    auto* viewer = new Viewer;
    viewer->moveToThread(&clientThread);
    QMetaObject::invokeMethod(viewer, [viewer, port] { viewer->open(port); });
    if (!runRelayLoopUntil([&] { return viewer->connected && viewer->frames > 0; }, 30000))
        qFatal("the viewer gets no frames");
    runRelayLoop(kWarmUpMs);
    const Figures alone = measure(*viewer, station);

    std::vector<std::unique_ptr<ManySets>> sets;
    for (int a = 0; a < kAddresses; ++a)
        sets.push_back(std::make_unique<ManySets>(port, QStringLiteral("127.0.0.%1").arg(2 + a), 1000 * (a + 1)));
    for (auto& s : sets)
        if (!runRelayLoopUntil([&] { return s->open(); }, 60000))
            qFatal("the sets' sockets did not open");
    runRelayLoop(kWarmUpMs);
    const Figures beside = measure(*viewer, station);
    qint64 setFrames = 0;
    for (auto& s : sets)
        setFrames += s->close();

    QMetaObject::invokeMethod(viewer, [viewer] { viewer->deleteLater(); });
    clientThread.quit();
    clientThread.wait();

    std::printf("one station, %d samples a frame, %d frames/s asked by every socket, TLS\n\n", kSamples, kFps);
    std::printf("%-44s | %10s | %12s\n", "", "viewer fps", "requests/s");
    std::printf("%-44s | %10.1f | %12.1f\n", "viewer alone (anchor)", alone.viewerFps, alone.requestsPerS);
    std::printf("%-44s | %10.2f | %12.1f\n", "beside 2 addresses x 32 sockets, 64 sets", beside.viewerFps,
                beside.requestsPerS);
    std::printf("\nframes all the sets' sockets got, from their start to their end: %lld\n",
                static_cast<long long>(setFrames));
    std::printf("goal (viewer beside the sets: at least 10 frames/s of %d): %s\n", kFps,
                beside.viewerFps >= 10 ? "met" : "NOT met");
    std::printf("goal (station at most %d requests/s): %s\n", 2 * kFps, beside.requestsPerS <= 2 * kFps ? "met" : "NOT met");
    std::printf("load average at the end: %s\n", qPrintable(loadAverage()));
    return 0;
}
