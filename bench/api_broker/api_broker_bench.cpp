// Command round trips through a local broker: "stats" requests answered by a command-API
// connection (dispatch, a handler on the pool, the reply envelope), side by side with a plain
// echo that answers the same requests through the same broker and the same transport
// classes without dispatching anything. Both run in this process, measured in the same run,
// with 1, 8 and 64 requests in flight from a client in a thread of its own.
// Goal: "stats" at least 50% of the echo's replies per second; p99 under 10 ms at 8 in flight.
//
// Needs a broker: TARVEX_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:PORT/ (for example from
// scripts/rabbitmq_node.sh start DIR; the URL is in DIR/url). The storage plugin is looked
// for in TARVEX_BINARY_DIR (default: the current directory).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "dbman.h"
#include "environment.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "meta_types.h"
#include "rabbit_api_man.h"
#include "rabbit_man_dl.h"
#include "rabbit_man_ul.h"
#include "vantri_man.h"

namespace {

constexpr int kWarmUp = 300;
constexpr int kMeasured = 4000;
constexpr qint64 kLongestRunMs = 60000;

QString tag() { return QUuid::createUuid().toString(QUuid::Id128).left(10); }

bool waitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Answers every request by publishing it back under its "sender": the broker and transport
// part of a round trip, without dispatch or handler.
class Echo : public QObject {
public:
    Echo(const QString& url, const QString& exchange, const QString& queue, const QString& key)
        : in(url, queue, QStringLiteral("/"), 1, 0, true), out(url, exchange, QStringLiteral("/"))
    {
        connect(&in, &rabbit_man_ul::signal_queueDeclared, this, [this, exchange, key] { in.bind(exchange, key); });
        connect(&in, &rabbit_man_ul::msg_received, this, [this](const QJsonObject& request) {
            QJsonObject reply{{"cmd_id", request.value("cmd_id")}, {"msg_type", "response"}, {"data", QJsonObject()}};
            out.publish_string(QJsonDocument(reply).toJson(QJsonDocument::Compact),
                               request.value("sender").toString().toLocal8Bit());
        });
    }
    rabbit_man_ul in;
    rabbit_man_dl out;
};

struct Result {
    double perSecond = 0;
    double p50 = 0;
    double p99 = 0;
    int replies = 0;
};

// The load: keeps `inFlight` requests out, each sent again as soon as its reply is in.
// Lives in its own thread.
class Client : public QObject {
public:
    Client(const QString& url, const QString& exchange, const QString& replyKey)
        : in(url, QStringLiteral("bench.replies.") + tag(), QStringLiteral("/"), 1, 0, true),
          out(url, exchange, QStringLiteral("/")), exchange_(exchange), replyKey_(replyKey)
    {
        connect(&in, &rabbit_man_ul::signal_queueDeclared, this, [this] { in.bind(exchange_, replyKey_); });
        connect(&in, &rabbit_man_ul::msg_received, this, &Client::replied);
    }

    bool ready() const { return in.isConsuming() && out.isConnected(); }

    void run(const QString& requestKey, int inFlight)
    {
        key_ = requestKey;
        latencies_.clear();
        sent_.clear();
        answered_ = 0;
        next_ = 0;
        for (int i = 0; i < inFlight; ++i)
            send();
    }

    Result result() const
    {
        Result r;
        std::vector<double> l = latencies_;
        std::sort(l.begin(), l.end());
        r.replies = int(l.size());
        if (!l.empty()) {
            r.p50 = l[l.size() / 2];
            r.p99 = l[std::min(l.size() - 1, l.size() * 99 / 100)];
        }
        r.perSecond = measuredMs_ > 0 ? 1000.0 * double(l.size()) / double(measuredMs_) : 0;
        return r;
    }

    std::atomic<bool> finished{false};

private:
    void send()
    {
        const int n = next_++;
        if (n >= kWarmUp + kMeasured)
            return;
        const QString id = QString::number(n);
        QElapsedTimer t;
        t.start();
        sent_.insert(id, t);
        const QJsonObject request{{"msg_type", "stats"}, {"cmd_id", id}, {"sender", replyKey_}};
        out.publish_string(QJsonDocument(request).toJson(QJsonDocument::Compact), key_.toLocal8Bit());
    }

    void replied(const QJsonObject& reply)
    {
        const QString id = reply.value("cmd_id").toString();
        auto it = sent_.find(id);
        if (it == sent_.end())
            return;
        const double ms = double(it->nsecsElapsed()) / 1e6;
        sent_.erase(it);
        ++answered_;
        if (answered_ == kWarmUp)
            measured_.start();
        else if (answered_ > kWarmUp)
            latencies_.push_back(ms);
        if (answered_ == kWarmUp + kMeasured) {
            measuredMs_ = measured_.elapsed();
            finished = true;
            return;
        }
        send();
    }

    rabbit_man_ul in;
    rabbit_man_dl out;
    QString exchange_;
    QString replyKey_;
    QString key_;
    QHash<QString, QElapsedTimer> sent_;
    std::vector<double> latencies_;
    QElapsedTimer measured_;
    qint64 measuredMs_ = 0;
    int answered_ = 0;
    int next_ = 0;
};

long peakRssKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString url = qEnvironmentVariable("TARVEX_TEST_AMQP_URL");
    if (url.isEmpty()) {
        std::fprintf(stderr, "set TARVEX_TEST_AMQP_URL\n");
        return 2;
    }
    tarvex::register_meta_types();
    QThreadPool::globalInstance()->setMaxThreadCount(4);
    QTemporaryDir dir;
    {
        QSettings s(dir.filePath("tarvex.ini"), QSettings::IniFormat);
        s.setValue("GENERAL_SETTINGS/LOG_FILE_PATH", dir.filePath("main.log"));
        s.setValue("GENERAL_SETTINGS/LOG_LEVEL", "ERROR");
        s.setValue("DBMAN/PLUGIN_PATH", qEnvironmentVariable("TARVEX_BINARY_DIR", QStringLiteral(".")));
        s.setValue("SQLITE_CONNECTION/DATABASE", dir.filePath("main.db3"));
        s.setValue("SQLITE_CONNECTION/BACKUP_FILE", dir.filePath("backup.db3"));
    }
    environment* env = environment::init(dir.filePath("tarvex.ini"), 1, 0);
    auto engine = std::make_shared<VantriMan>(std::list<bs_model>(), std::list<vantri_dev_model>(),
                                              std::list<dlapp_model>(), dev_clients_t(), dev_clients_t(),
                                              QList<QString>(), 1, 0, false, env->get_dbman_settings());
    auto storage = std::make_shared<DBMan>(env->create_database(), *env);

    const QString t = tag();
    const QString exchange = QStringLiteral("amq.topic");
    ampq_api_settings api;
    api.login = url;
    api.vhost = QStringLiteral("/");
    api.exchange = exchange;
    api.queue_name = QStringLiteral("bench.api.") + t;
    api.binds = {qMakePair(exchange, QStringLiteral("bench.cmd.") + t)};
    rabbit_api_man commands(api, engine, storage, nullptr, false);
    Echo echo(url, exchange, QStringLiteral("bench.echo.") + t, QStringLiteral("bench.echo.") + t);

    QThread clientThread;
    clientThread.start();
    std::unique_ptr<Client> client;
    // Built in its own thread, so its broker objects live there.
    Client* c = nullptr;
    QObject anchor;
    anchor.moveToThread(&clientThread);
    QMetaObject::invokeMethod(
        &anchor, [&] { c = new Client(url, exchange, QStringLiteral("bench.replies.") + t); },
        Qt::BlockingQueuedConnection);
    client.reset(c);
    if (!waitFor([&] { return client->ready() && commands.consumer().isConsuming() && echo.in.isConsuming(); }, 20000)) {
        std::fprintf(stderr, "the broker connections did not come up\n");
        return 1;
    }
    waitFor([] { return false; }, 300); // bindings settle

    std::printf("%-6s %9s %12s %9s %9s %12s %9s %9s %7s\n", "flight", "", "echo r/s", "p50 ms", "p99 ms", "stats r/s",
                "p50 ms", "p99 ms", "ratio");
    for (int inFlight : {1, 8, 64}) {
        Result r[2];
        const QString keys[2] = {QStringLiteral("bench.echo.") + t, QStringLiteral("bench.cmd.") + t};
        for (int k = 0; k < 2; ++k) {
            Client* cl = client.get();
            cl->finished = false;
            QMetaObject::invokeMethod(cl, [cl, key = keys[k], inFlight] { cl->run(key, inFlight); },
                                      Qt::QueuedConnection);
            if (!waitFor([&] { return client->finished.load(); }, int(kLongestRunMs))) {
                std::fprintf(stderr, "run did not finish (%d in flight)\n", inFlight);
                return 1;
            }
            QMetaObject::invokeMethod(cl, [&, cl] { r[k] = cl->result(); }, Qt::BlockingQueuedConnection);
        }
        std::printf("%-6d %9s %12.0f %9.3f %9.3f %12.0f %9.3f %9.3f %6.0f%%\n", inFlight, "", r[0].perSecond, r[0].p50,
                    r[0].p99, r[1].perSecond, r[1].p50, r[1].p99, 100.0 * r[1].perSecond / r[0].perSecond);
    }
    std::printf("requests per run: %d measured after %d warm-up; peak RSS %ld kB\n", kMeasured, kWarmUp, peakRssKb());

    Client* cl = client.release();
    QMetaObject::invokeMethod(&anchor, [cl] { delete cl; }, Qt::BlockingQueuedConnection);
    clientThread.quit();
    clientThread.wait();
    QThreadPool::globalInstance()->waitForDone();
    return 0;
}
