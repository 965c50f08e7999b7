/*
 * Drives request/reply traffic through a message broker and turns the round-trip times into a rate
 * and percentiles. A run begins on the calling thread and is queued to the client's thread, which
 * publishes a first batch; each reply that counts then triggers the next request until the quota
 * is used up. Replies come from either the echo or the command API, picked by routing key alone,
 * so both are measured by the same client code. The two threads meet at an atomic flag, polled
 * while the caller's events are processed, and the figures are then fetched by a blocking call.
 * The rig must report ready before the first run.
 */
#include "round_trip_load.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QThreadPool>
#include <QUuid>
#include <algorithm>
#include <cstdio>

#include "environment.h"
#include "meta_types.h"
#include "rabbit_api_man.h"
#include "vantri_man_door.h"

namespace roundtrip {

QString tag()
{
    // Id128 is 32 hex digits without braces or dashes; the fixed version digit is the 13th, so the
    // ten kept here are all random.
    return QUuid::createUuid().toString(QUuid::Id128).left(10);
}

bool waitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asked again, so a condition that comes true right at the deadline still counts. `done` may
    // thus run once more after returning true and must not have side effects.
    return done();
}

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

environment* initSettings(const QTemporaryDir& dir)
{
    {
        // The inner block destroys the QSettings, which writes the file out before its path goes
        // to environment::init.
        QSettings s(dir.filePath("tarvex.ini"), QSettings::IniFormat);
        s.setValue("GENERAL_SETTINGS/LOG_FILE_PATH", dir.filePath("main.log"));
        s.setValue("GENERAL_SETTINGS/LOG_LEVEL", "ERROR");
        s.setValue("DBMAN/PLUGIN_PATH", qEnvironmentVariable("TARVEX_BINARY_DIR", QStringLiteral(".")));
        s.setValue("SQLITE_CONNECTION/DATABASE", dir.filePath("main.db3"));
        s.setValue("SQLITE_CONNECTION/BACKUP_FILE", dir.filePath("backup.db3"));
    }
    return environment::init(dir.filePath("tarvex.ini"), 1, 0);
}

Echo::Echo(const QString& url, const QString& exchange, const QString& queue, const QString& key)
    : in(url, queue, QStringLiteral("/"), 1, 0, true), out(url, exchange, QStringLiteral("/"))
{
    // Binding waits for the declaration, as a broker refuses to bind a queue that does not exist.
    // The names are captured by value because the signal can come after the constructor's
    // arguments are gone.
    connect(&in, &rabbit_man_ul::signal_queueDeclared, this, [this, exchange, key] { in.bind(exchange, key); });
    connect(&in, &rabbit_man_ul::msg_received, this, [this](const QJsonObject& request) {
        // The copied "cmd_id" is what Client::replied matches on. `data` is read per request, so a
        // new value applies from the next reply on.
        QJsonObject reply{{"cmd_id", request.value("cmd_id")}, {"msg_type", "response"}, {"data", data}};
        out.publish_string(QJsonDocument(reply).toJson(QJsonDocument::Compact),
                           request.value("sender").toString().toLocal8Bit());
    });
}

int Echo::dataBytes() const
{
    // Wrapped in an object because a document's top level is an object or array; the default empty
    // object gives {"data":{}}, 11 bytes.
    return int(QJsonDocument(QJsonObject{{"data", data}}).toJson(QJsonDocument::Compact).size());
}

Client::Client(const QString& url, const QString& exchange, const QString& replyKey)
    : in(url, QStringLiteral("bench.replies.") + tag(), QStringLiteral("/"), 1, 0, true),
      out(url, exchange, QStringLiteral("/")), exchange_(exchange), replyKey_(replyKey)
{
    connect(&in, &rabbit_man_ul::signal_queueDeclared, this, [this] { in.bind(exchange_, replyKey_); });
    connect(&in, &rabbit_man_ul::msg_received, this, &Client::replied);
}

void Client::start(const QString& requestKey, const QJsonObject& request, int inFlight, int warmUp, int measured)
{
    // Cleared here and not in run(), which is only queued: a caller polling at once would
    // otherwise see the previous run's true.
    finished = false;
    QMetaObject::invokeMethod(
        this, [=] { run(requestKey, request, inFlight, warmUp, measured); }, Qt::QueuedConnection);
}

void Client::run(const QString& requestKey, const QJsonObject& request, int inFlight, int warmUp, int measured)
{
    key_ = requestKey;
    request_ = request;
    warmUp_ = warmUp;
    measured_ = measured;
    latencies_.clear();
    sent_.clear();
    answered_ = 0;
    next_ = 0;
    measuredMs_ = 0;
    // replied() counts before it compares, so it never sees 0 answers; without a warm-up the clock
    // has to start here.
    if (warmUp_ == 0)
        measuredTimer_.start();
    for (int i = 0; i < inFlight; ++i)
        send();
}

Result Client::result() const
{
    Result r;
    std::vector<double> l = latencies_;
    std::sort(l.begin(), l.end());
    r.replies = int(l.size());
    if (!l.empty()) {
        // With 1000 sorted samples p50 is l[500] and p99 is l[990]; with a single one both are
        // l[0].
        r.p50 = l[l.size() / 2];
        r.p99 = l[std::min(l.size() - 1, l.size() * 99 / 100)];
    }
    r.perSecond = measuredMs_ > 0 ? 1000.0 * double(l.size()) / double(measuredMs_) : 0;
    return r;
}

void Client::send()
{
    // Numbers from warmUp_ + measured_ up are not sent, so the depth drains towards the end of a
    // run and an `inFlight` above the total is harmless.
    const int n = next_++;
    if (n >= warmUp_ + measured_)
        return;
    const QString id = QString::number(n);
    QElapsedTimer t;
    // Started before the request is built and published, so that work is part of the latency.
    t.start();
    sent_.insert(id, t);
    QJsonObject request = request_;
    request.insert(QStringLiteral("cmd_id"), id);
    request.insert(QStringLiteral("sender"), replyKey_);
    out.publish_string(QJsonDocument(request).toJson(QJsonDocument::Compact), key_.toLocal8Bit());
}

void Client::replied(const QJsonObject& reply)
{
    const QString id = reply.value("cmd_id").toString();
    auto it = sent_.find(id);
    // An id not outstanding, such as a duplicate's, is neither counted nor followed by a new
    // request.
    if (it == sent_.end())
        return;
    const double ms = double(it->nsecsElapsed()) / 1e6;
    sent_.erase(it);
    ++answered_;
    // With a warm-up of 100 and 1000 measured, reply 100 starts the clock, replies 101 to 1100 are
    // recorded and reply 1100 stops it.
    if (answered_ == warmUp_)
        measuredTimer_.start();
    else if (answered_ > warmUp_)
        latencies_.push_back(ms);
    if (answered_ == warmUp_ + measured_) {
        measuredMs_ = measuredTimer_.elapsed();
        // Set last, since the waiting thread asks for the result as soon as it sees this.
        finished = true;
        return;
    }
    send();
}

CommandRig::CommandRig(const QString& url, std::shared_ptr<VantriMan> engine, std::shared_ptr<DBMan> storage)
    : tag_(tag())
{
    const QString exchange = QStringLiteral("amq.topic");
    ampq_api_settings api;
    api.login = url;
    api.vhost = QStringLiteral("/");
    api.exchange = exchange;
    api.queue_name = QStringLiteral("bench.api.") + tag_;
    api.binds = {qMakePair(exchange, QStringLiteral("bench.cmd.") + tag_)};
    command_services services;
    services.door = makeEngineApi(std::move(engine));
    services.storage = std::move(storage);
    commands_ = std::make_unique<rabbit_api_man>(api, std::move(services), false);
    echo_ = std::make_unique<Echo>(url, exchange, QStringLiteral("bench.echo.") + tag_,
                                   QStringLiteral("bench.echo.") + tag_);
    // The thread must be running before the blocking call below, which would otherwise wait
    // forever.
    clientThread_.start();
    clientAnchor_.moveToThread(&clientThread_);
    // Built in its own thread, so its broker objects live there.
    QMetaObject::invokeMethod(
        &clientAnchor_, [&] { client_ = new Client(url, exchange, QStringLiteral("bench.replies.") + tag_); },
        Qt::BlockingQueuedConnection);
}

CommandRig::~CommandRig()
{
    Client* c = client_;
    // The client is deleted while its event loop still runs; quitting first would leave this call
    // without anyone to execute it. The wait then ensures the QThread is not destroyed while
    // running.
    QMetaObject::invokeMethod(&clientAnchor_, [c] { delete c; }, Qt::BlockingQueuedConnection);
    clientThread_.quit();
    clientThread_.wait();
}

bool CommandRig::ready()
{
    if (!waitFor([&] { return client_->ready() && commands_->consumer().isConsuming() && echo_->in.isConsuming(); },
                 20000)) {
        std::fprintf(stderr, "the broker connections did not come up\n");
        return false;
    }
    // The condition is never true, so this spends the full 300 ms processing events.
    waitFor([] { return false; }, 300); // bindings settle
    return true;
}

std::optional<Result> CommandRig::run(Target target, const QJsonObject& request, int inFlight, int warmUp,
                                      int measured, qint64 longestMs)
{
    const QString key = (target == Target::echo ? QStringLiteral("bench.echo.") : QStringLiteral("bench.cmd.")) + tag_;
    client_->start(key, request, inFlight, warmUp, measured);
    if (!waitFor([&] { return client_->finished.load(); }, int(longestMs)))
        return std::nullopt;
    Result r;
    // The latencies have no lock, so they are read in the client's thread; blocking keeps `r`
    // valid for the lambda.
    QMetaObject::invokeMethod(client_, [&] { r = client_->result(); }, Qt::BlockingQueuedConnection);
    return r;
}

std::optional<Sides> CommandRig::runBoth(const Kind& kind, qint64 longestMs)
{
    Sides sides;
    for (Target target : {Target::echo, Target::commands}) {
        const std::optional<Result> got =
            run(target, kind.request, kind.inFlight, kind.warmUp, kind.measured, longestMs);
        if (!got) {
            std::fprintf(stderr, "%s did not finish (%d in flight)\n", kind.name, kind.inFlight);
            return std::nullopt;
        }
        (target == Target::echo ? sides.echo : sides.commands) = *got;
    }
    return sides;
}

QString benchBrokerUrl()
{
    const QString url = qEnvironmentVariable("TARVEX_TEST_AMQP_URL");
    if (url.isEmpty()) {
        std::fprintf(stderr, "set TARVEX_TEST_AMQP_URL\n");
        return url;
    }
    tarvex::register_meta_types();
    QThreadPool::globalInstance()->setMaxThreadCount(4);
    return url;
}

} // namespace roundtrip
