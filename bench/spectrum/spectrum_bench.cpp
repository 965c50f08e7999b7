// Spectrum relay on loopback: one station, answered by a fake station, watched by 1, 10 and 100
// TLS WebSocket clients (Qt clients in a thread of their own), each asking other points so that
// each has a request stream of its own (fanout_bench.cpp measures clients sharing one). For each
// count:
// - free-running: the station answers every request at once; frames per second pushed to all
//   clients together, next to the broker's own relay rate for the same frames in the same run
//   (published as fast as possible to a plain queue and consumed back by a raw client);
// - paced: the station answers each client 40 ms after its previous frame (25 frames/s each);
//   every frame carries its send time, and its latency to the WebSocket client (p50, p99) is
//   shown next to the broker's raw relay of the very same frames at the same moment: the
//   station publishes each reply to a plain queue as well, read by a raw rabbitmq-c consumer
//   (manual acknowledgement, prefetch 200, like the relay's own consumer). The relay's added
//   latency is the difference. Goal: 100 clients at 25 frames/s, p99 added under 20 ms.
//
// Needs TARVEX_BENCH_AMQP_URL (a broker on 127.0.0.1); bench/spectrum/run.sh sets it up.
#include "relay_bench_setup.h"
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
#include <QUrl>
#include <QUuid>
#include <QWebSocket>
#include <algorithm>
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <queue>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSamples = 1024;
constexpr auto kPace = std::chrono::milliseconds(40); // 25 frames/s per client
constexpr int kFreeRunMs = 3000;
constexpr int kPacedMs = 4000;
constexpr int kWarmUpMs = 500;
constexpr int kRawRelayFrames = 20000;
const QByteArray kStation = QByteArrayLiteral("1");

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

template <class Pred>
bool spinUntil(Pred pred, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return pred();
}

// Latencies in microseconds, collected from several threads.
class Latencies {
public:
    void add(qint64 us)
    {
        std::lock_guard<std::mutex> lock(m_);
        v_.push_back(us);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_);
        v_.clear();
    }
    struct Summary {
        size_t count = 0;
        double p50 = 0, p99 = 0, max = 0; // ms
    };
    Summary summary()
    {
        std::lock_guard<std::mutex> lock(m_);
        Summary s;
        s.count = v_.size();
        if (v_.empty())
            return s;
        std::sort(v_.begin(), v_.end());
        auto at = [&](double q) { return v_[std::min(v_.size() - 1, size_t(q * double(v_.size())))] / 1000.0; };
        s.p50 = at(0.50);
        s.p99 = at(0.99);
        s.max = v_.back() / 1000.0;
        return s;
    }

private:
    std::mutex m_;
    std::vector<qint64> v_;
};

// A blocking rabbitmq-c connection for one thread.
class Amqp {
public:
    explicit Amqp(const QUrl& url)
    {
        c_ = amqp_new_connection();
        amqp_socket_t* s = amqp_tcp_socket_new(c_);
        if (amqp_socket_open(s, url.host().toUtf8().constData(), url.port(5672)) != AMQP_STATUS_OK)
            qFatal("cannot reach the broker");
        amqp_login(c_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, url.userName().toUtf8().constData(),
                   url.password().toUtf8().constData());
        amqp_channel_open(c_, 1);
        amqp_get_rpc_reply(c_);
    }
    ~Amqp()
    {
        amqp_channel_close(c_, 1, AMQP_REPLY_SUCCESS);
        amqp_connection_close(c_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(c_);
    }
    static amqp_bytes_t b(const QByteArray& a) { return amqp_bytes_t{size_t(a.size()), const_cast<char*>(a.constData())}; }
    void exchange(const QByteArray& x)
    {
        amqp_exchange_declare(c_, 1, b(x), amqp_cstring_bytes("topic"), 0, 0, 0, 0, amqp_empty_table);
        amqp_get_rpc_reply(c_);
    }
    void dropExchange(const QByteArray& x)
    {
        amqp_exchange_delete(c_, 1, b(x), 0);
        amqp_get_rpc_reply(c_);
    }
    void queue(const QByteArray& q, const QByteArray& x = {}, const QByteArray& key = {})
    {
        amqp_queue_declare(c_, 1, b(q), 0, 0, 0, 1, amqp_empty_table);
        amqp_get_rpc_reply(c_);
        if (!x.isEmpty()) {
            amqp_queue_bind(c_, 1, b(q), b(x), b(key), amqp_empty_table);
            amqp_get_rpc_reply(c_);
        }
    }
    void consume(const QByteArray& q, bool manualAck)
    {
        if (manualAck)
            amqp_basic_qos(c_, 1, 0, 200, 0);
        amqp_basic_consume(c_, 1, b(q), amqp_empty_bytes, 0, manualAck ? 0 : 1, 0, amqp_empty_table);
        amqp_get_rpc_reply(c_);
    }
    void publish(const QByteArray& x, const QByteArray& key, const QByteArray& body)
    {
        amqp_basic_publish(c_, 1, b(x), b(key), 0, 0, nullptr, b(body));
    }
    // One delivery within `timeoutUs`; false when none came.
    bool next(QByteArray& body, quint64& tag, long timeoutUs)
    {
        amqp_envelope_t env;
        amqp_maybe_release_buffers(c_);
        timeval tv{timeoutUs / 1000000, timeoutUs % 1000000};
        const amqp_rpc_reply_t r = amqp_consume_message(c_, &env, &tv, 0);
        if (r.reply_type != AMQP_RESPONSE_NORMAL)
            return false;
        body = QByteArray(static_cast<const char*>(env.message.body.bytes), int(env.message.body.len));
        tag = env.delivery_tag;
        amqp_destroy_envelope(&env);
        return true;
    }
    void ack(quint64 tag) { amqp_basic_ack(c_, 1, tag, 0); }

private:
    amqp_connection_state_t c_;
};

// The frame's send time travels in its first eight samples.
QByteArray frameStampedNow()
{
    QByteArray frame = QByteArray::fromHex("000000002a") + QByteArray::fromHex("0000c8c2") + QByteArray(kSamples, '\x11');
    const qint64 t = nowNs();
    std::memcpy(frame.data() + 9, &t, sizeof t);
    return frame;
}

qint64 stampOfFrame(const QByteArray& frame)
{
    qint64 t = 0;
    if (frame.size() >= 17)
        std::memcpy(&t, frame.constData() + 9, sizeof t);
    return t;
}

QByteArray replyBody(const QString& cmdId, const QByteArray& frame)
{
    return QJsonDocument(QJsonObject{{"cmd_id", cmdId}, {"data", QJsonObject{{"reply", QString::fromLatin1(frame.toBase64())}}}})
        .toJson(QJsonDocument::Compact);
}

// The fake station: answers the relay's requests at once (free-running), per client every
// 40 ms (paced; each reply also goes to the raw queue), or not at all (holding).
class Station {
public:
    enum Mode { Holding, FreeRunning, Paced };

    Station(const QUrl& url, QByteArray exchange, QByteArray rawQueue)
        : url_(url), exchange_(std::move(exchange)), rawQueue_(std::move(rawQueue))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Station()
    {
        stop_ = true;
        thread_.join();
    }
    void setMode(Mode m) { mode_ = m; }
    bool ready() const { return ready_; }
    // Publishes `n` stamped replies to the raw queue as fast as it can (the raw relay rate).
    void floodRaw(int n) { flood_ = n; }
    bool flooding() const { return flood_ > 0; }

private:
    struct Due {
        Clock::time_point at;
        QString cmdId, sender;
        bool operator>(const Due& o) const { return at > o.at; }
    };

    void run()
    {
        Amqp amqp(url_);
        const QByteArray q = "bench_station_" + QUuid::createUuid().toByteArray(QUuid::Id128);
        amqp.queue(q, exchange_, "station_cmd." + kStation);
        amqp.consume(q, false);
        ready_ = true;
        std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
        std::map<QString, Clock::time_point> lastSent; // per client, by its "points"
        while (!stop_) {
            if (flood_ > 0) {
                for (int i = flood_.exchange(0); i > 0; --i)
                    amqp.publish({}, rawQueue_, replyBody(QStringLiteral("raw"), frameStampedNow()));
            }
            while (!due.empty() && due.top().at <= Clock::now()) {
                answer(amqp, due.top(), true);
                due.pop();
            }
            long waitUs = 2000;
            if (!due.empty())
                waitUs = std::max<long>(0, long(std::chrono::duration_cast<std::chrono::microseconds>(due.top().at - Clock::now()).count()));
            QByteArray body;
            quint64 tag;
            if (!amqp.next(body, tag, std::max<long>(waitUs, 50)))
                continue;
            const QJsonObject r = QJsonDocument::fromJson(body).object();
            const Due d{Clock::now(), r.value("cmd_id").toString(), r.value("sender").toString()};
            switch (mode_.load()) {
            case Holding:
                break;
            case FreeRunning:
                answer(amqp, d, false);
                break;
            case Paced: {
                const QString client = r.value("request").toString().section('/', 2, 2);
                auto& last = lastSent[client];
                Due later = d;
                later.at = std::max(d.at, last + kPace);
                last = later.at;
                due.push(later);
                break;
            }
            }
        }
    }

    void answer(Amqp& amqp, const Due& d, bool alsoRaw)
    {
        const QByteArray body = replyBody(d.cmdId, frameStampedNow());
        amqp.publish(exchange_, d.sender.toUtf8(), body);
        if (alsoRaw)
            amqp.publish({}, rawQueue_, body);
    }

    QUrl url_;
    QByteArray exchange_, rawQueue_;
    std::atomic<int> mode_{Holding};
    std::atomic<bool> stop_{false}, ready_{false};
    std::atomic<int> flood_{0};
    std::thread thread_;
};

// The broker's raw relay: a plain consumer of the raw queue that notes each frame's latency.
class RawConsumer {
public:
    RawConsumer(const QUrl& url, QByteArray queue, Latencies& latencies) : url_(url), queue_(std::move(queue)), lat_(latencies)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~RawConsumer()
    {
        stop_ = true;
        thread_.join();
    }
    bool ready() const { return ready_; }
    std::atomic<qint64> received{0};
    std::atomic<bool> recording{false};

private:
    void run()
    {
        Amqp amqp(url_);
        amqp.queue(queue_);
        amqp.consume(queue_, true);
        ready_ = true;
        QByteArray body;
        quint64 tag;
        while (!stop_) {
            if (!amqp.next(body, tag, 2000))
                continue;
            const qint64 at = nowNs();
            amqp.ack(tag);
            ++received;
            if (recording) {
                const QJsonObject r = QJsonDocument::fromJson(body).object();
                const QByteArray frame = QByteArray::fromBase64(r.value("data").toObject().value("reply").toString().toLatin1());
                lat_.add((at - stampOfFrame(frame)) / 1000);
            }
        }
    }
    QUrl url_;
    QByteArray queue_;
    Latencies& lat_;
    std::atomic<bool> stop_{false}, ready_{false};
    std::thread thread_;
};

// The watching clients, all in one thread of their own.
class Watchers : public QObject {
public:
    Watchers(Latencies& latencies) : lat_(latencies) {}
    std::atomic<int> connected{0};
    std::atomic<qint64> frames{0};
    std::atomic<bool> recording{false};

    void open(int n, quint16 port)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        for (int i = 0; i < n; ++i) {
            auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
            ws->setSslConfiguration(tls);
            connect(ws, &QWebSocket::connected, this, [this] { ++connected; });
            connect(ws, &QWebSocket::textMessageReceived, this, [this](const QString& m) { received(m); });
            ws->open(QUrl(QStringLiteral("wss://127.0.0.1:%1").arg(port)));
            sockets_.push_back(ws);
        }
    }
    // Every client (re)subscribes; its "points" name it for the station's pacing.
    void subscribe()
    {
        for (size_t i = 0; i < sockets_.size(); ++i)
            sockets_[i]->sendTextMessage(
                QStringLiteral(R"({"subscribe":{"station":"%1","fps":25,"points":%2}})").arg(QString::fromLatin1(kStation)).arg(i + 1));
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

private:
    void received(const QString& push)
    {
        const qint64 at = nowNs();
        ++frames;
        if (!recording)
            return;
        static const QString key = QStringLiteral("\"spectrum_hex\":\"");
        const int from = push.indexOf(key);
        if (from < 0)
            return;
        const QByteArray stampBytes = QByteArray::fromHex(push.mid(from + key.size(), 16).toLatin1());
        qint64 t = 0;
        std::memcpy(&t, stampBytes.constData(), sizeof t);
        lat_.add((at - t) / 1000);
    }
    Latencies& lat_;
    std::vector<QWebSocket*> sockets_;
};

long maxRssMb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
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

    const QByteArray exchange = "bench.spectrum." + QUuid::createUuid().toByteArray(QUuid::Id128);
    const QByteArray rawQueue = "bench_raw_" + QUuid::createUuid().toByteArray(QUuid::Id128);
    Amqp admin(url);
    admin.exchange(exchange);

    Latencies relayLat, rawLat;
    Station station(url, exchange, rawQueue);
    RawConsumer raw(url, rawQueue, rawLat);
    // No tokens; the bench's station is the one the relay serves.
    relay_admission admission;
    admission.stationKnown = [](quint32) { return true; };
    // Caps above the 100 clients of one address measured here.
    WebSocketSsl_server relay(url.toString(), QString::fromLatin1(exchange), QStringLiteral("/"), admission,
                              tarvex::ConnectionQuota(1000, 1000));
    spinUntil([&] { return station.ready() && raw.ready() && relay.requestPublisher().isConnected(); }, 20000);
    spin(500); // the reply queue's binding
    if (!relay.start(0, cert, key))
        qFatal("the relay does not listen");

    // The broker's raw relay rate for the same frames.
    QElapsedTimer t;
    const qint64 rawBefore = raw.received;
    t.start();
    station.floodRaw(kRawRelayFrames);
    spinUntil([&] { return raw.received - rawBefore >= kRawRelayFrames; }, 60000);
    const double rawRelayPerS = (raw.received - rawBefore) * 1000.0 / double(t.elapsed());

    QThread clientThread;
    clientThread.start();
    std::printf("frames of %d samples (%d bytes pushed as hex), TLS clients, one station\n", kSamples, 2 * kSamples);
    std::printf("broker raw relay: %.0f frames/s\n\n", rawRelayPerS);
    std::printf("%8s | %12s %9s | %9s %9s %9s | %9s %9s | %9s %9s | %7s\n", "clients", "free fr/s", "of raw", "paced fr/s",
                "p50 ms", "p99 ms", "raw p50", "raw p99", "+p50 ms", "+p99 ms", "rss MB");
    bool goalMet = true;
    for (int n : {1, 10, 100}) {
        auto* watchers = new Watchers(relayLat);
        watchers->moveToThread(&clientThread);
        const quint16 port = relay.listeningPort();
        QMetaObject::invokeMethod(watchers, [watchers, n, port] { watchers->open(n, port); });
        spinUntil([&] { return watchers->connected == n && relay.clientCount() == n; }, 30000);

        station.setMode(Station::FreeRunning);
        QMetaObject::invokeMethod(watchers, [watchers] { watchers->subscribe(); });
        spin(kWarmUpMs);
        qint64 before = watchers->frames;
        t.restart();
        spin(kFreeRunMs);
        const double freePerS = (watchers->frames - before) * 1000.0 / double(t.elapsed());
        station.setMode(Station::Holding);
        spin(300);

        station.setMode(Station::Paced);
        QMetaObject::invokeMethod(watchers, [watchers] { watchers->subscribe(); });
        spin(kWarmUpMs);
        relayLat.clear();
        rawLat.clear();
        watchers->recording = true;
        raw.recording = true;
        before = watchers->frames;
        t.restart();
        spin(kPacedMs);
        watchers->recording = false;
        raw.recording = false;
        const double pacedPerS = (watchers->frames - before) * 1000.0 / double(t.elapsed());
        station.setMode(Station::Holding);
        spin(300);

        const Latencies::Summary r = relayLat.summary(), b = rawLat.summary();
        std::printf("%8d | %12.0f %8.1f%% | %9.0f %9.2f %9.2f | %9.2f %9.2f | %9.2f %9.2f | %7ld\n", n, freePerS,
                    100.0 * freePerS / rawRelayPerS, pacedPerS, r.p50, r.p99, b.p50, b.p99, r.p50 - b.p50, r.p99 - b.p99,
                    maxRssMb());
        if (n == 100)
            goalMet = pacedPerS >= 0.95 * 100 * 25 && r.p99 - b.p99 < 20.0;

        QMetaObject::invokeMethod(watchers, [watchers] {
            watchers->closeAll();
            watchers->deleteLater();
        });
        spinUntil([&] { return relay.clientCount() == 0; }, 30000);
    }
    clientThread.quit();
    clientThread.wait();
    admin.dropExchange(exchange);
    std::printf("\ngoal (100 clients at 25 frames/s each, p99 added under 20 ms): %s\n", goalMet ? "met" : "NOT met");
    return 0;
}
