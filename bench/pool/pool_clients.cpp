/*
 * Starts the real server on a temporary directory, puts load on it over the broker and over HTTP,
 * and measures its latency and memory from outside. A PoolServer comes first, since the client
 * functions need its broker URL, command key or port. A broker request names its reply queue as
 * sender and carries a cmd_id, by which the answer is matched to the moment it was sent. HTTP
 * requests run one curl process each, except in httpLoop, which keeps a raw socket open. Clients
 * block their calling thread until a deadline or predicate ends them, and add their results to
 * objects that several threads may share.
 */
#include "pool_clients.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTextStream>
#include <QThread>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_amqp.h"
#include "load_average.h"

namespace poolbench {

const QByteArray kApiExchange = "bench_pool_api";
const char* const kAdminKey = "bench-pool-admin";

double loadAverage1()
{
    return loadAverage().section(' ', 0, 0).toDouble();
}

double msSince(steady::time_point from)
{
    return std::chrono::duration<double, std::milli>(steady::now() - from).count();
}

// `data` is a copy, so adding the key leaves the caller's object alone; an "api_key" already in it
// is replaced.
QByteArray command(const char* type, QJsonObject data, const QByteArray& apiKey, const QByteArray& sender,
                   const QString& id)
{
    data.insert("api_key", QString::fromLatin1(apiKey));
    return QJsonDocument(QJsonObject{{"msg_type", type},
                                     {"cmd_id", id},
                                     {"sender", QString::fromLatin1(sender)},
                                     {"data", data}})
        .toJson(QJsonDocument::Compact);
}

namespace {

// HTTP_PORT=0 leaves the choice of port to the start, so it is known only from httpPort()
// afterwards. Extra settings from the environment are split at ';' ("A=1;B=2" gives two lines) and
// must stay above the next section header to count as general settings.
QString serverIni(const QString& dir, const QUrl& url, const QString& generalSettings, const QByteArray& name,
                  const QByteArray& commandKey)
{
    QString ini;
    QTextStream(&ini) << "[GENERAL_SETTINGS]\nLOG_FILE_PATH=" << dir << "/main.log\nVANTRI_LOG_FILE_PATH=" << dir
                      << "/vantri.log\nLOG_LEVEL=INFORM\nHTTP_PORT=0\n"
                      << qEnvironmentVariable("TARVEX_BENCH_GENERAL_SETTINGS").split(';').join('\n') << "\n"
                      << generalSettings << "\n"
                      << "[AMQP_SETTINGS]\nR_LOGIN=" << url.toString()
                      << "\nR_EXCHANGE=amq.topic\nR_QUEUE_NAME=bench_pool_uplink\nR_QUEUE_BIND=uplink.pool.#\n"
                      << "[API_AMQP_SETTINGS]\nR_LOGIN=" << url.toString() << "\nR_VHOST=/\nR_EXCHANGE=" << kApiExchange
                      << "\nR_QUEUE_NAME=bench_" << name << "_commands\nR_QUEUE_BIND=" << commandKey << "\n"
                      << "[SQLITE_CONNECTION]\nDATABASE=" << dir << "/tarvex.db3\nBACKUP_FILE=" << dir
                      << "/backup.db3\n";
    return ini;
}

} // namespace

// `name` goes into both the command key and the command queue ("pool" gives bench.pool.cmd), which
// keeps two servers on one broker apart. `replyQueues` must not be empty, because its first queue
// also receives the answers to the probe.
PoolServer::PoolServer(const QString& generalSettings, const QList<QByteArray>& replyQueues, const QByteArray& name,
                       int administrators)
    : url_(qEnvironmentVariable("TARVEX_BENCH_AMQP_URL")), commandKey_("bench." + name + ".cmd"),
      fleet_{0x00400000, quint32(envNumber("TARVEX_BENCH_DEVICES", 100000)), 503}
{
    process_ = std::make_unique<TarvexProcess>(dir_.path(),
                                               serverIni(dir_.path(), url_, generalSettings, name, commandKey_));
    process_->makeSchema();
    fleet_.store(process_->path("tarvex.db3"));
    for (int i = 0; i < administrators; ++i)
        fleet_.storeAdministrator(process_->path("tarvex.db3"), administratorKey(i), i);

    BenchAmqp setup(url_);
    setup.declareExchange(kApiExchange);
    // Each reply queue is bound under its own name, so that name as a request's sender is enough
    // to route the answer. The queues exist before the first request goes out.
    for (const QByteArray& q : replyQueues) {
        setup.declareQueue(q);
        setup.bind(q, kApiExchange, q);
    }
    process_->start();
    port_ = process_->httpPort();

    // Until the command API answers.
    BenchAmqp probe(url_);
    probe.consume({replyQueues.value(0)}, 10);
    QElapsedTimer t;
    t.start();
    bool up = false;
    // Asks again every 2 s for up to a minute, as an early probe may go unanswered. A late answer
    // to a probe can still land in the queue; its id "probe" equals no number, so brokerStats
    // skips it.
    while (!up && t.elapsed() < 60000) {
        probe.publish(kApiExchange, commandKey_, command("stats", {}, fleet_.apiKey(0), replyQueues.value(0), "probe"));
        up = probe.nextAcked(2000).has_value();
    }
    if (!up || port_ == 0)
        qFatal("the command API did not answer");
}

QByteArray PoolServer::administratorKey(int i)
{
    return i == 0 ? QByteArray(kAdminKey) : kAdminKey + QByteArray("-") + QByteArray::number(i);
}

// Runs before any member is destroyed, so the process has been told to stop while its directory is
// still there.
PoolServer::~PoolServer()
{
    process_->stop();
}

QString PoolServer::api() const
{
    return QStringLiteral("http://127.0.0.1:%1/api/").arg(port_);
}

// Takes the number from the VmRSS line, which Linux gives in kB: "VmRSS: 2048 kB" yields 2097152.
// Returns 0 when the status cannot be read.
qint64 PoolServer::residentBytes() const
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid()));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

quint16 PoolServer::port() const
{
    return port_;
}

// Takes the sample at index q * n of a sorted copy, held to the last one: of 4 samples, 0.5 picks
// index 2 and 1.0 picks index 3 instead of 4. No samples give -1, which no real latency can be.
double Latencies::quantile(double q) const
{
    if (ms.empty())
        return -1;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size())))];
}

double Latencies::worst() const
{
    return ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end());
}

void Latencies::report(benchmark::State& state, const std::string& name) const
{
    state.counters[name + "_worst_ms"] = worst();
    state.counters[name + "_p50_ms"] = quantile(0.5);
    state.counters[name + "_n"] = double(ms.size());
}

// Returns the HTTP status and the seconds curl measured. The body is discarded, so the output is
// just the -w text, such as "200 0.012". The quotes around the URL keep the shell from splitting
// it at '&'. Missing fields become 0, so a failed run never looks like a 200.
std::pair<int, double> curl(const QString& url, const QString& from)
{
    const QByteArray cmd = QStringLiteral("curl -sS --max-time 300 -o /dev/null -w '%{http_code} %{time_total}' "
                                          "--interface %1 '%2' 2>/dev/null")
                               .arg(from, url)
                               .toUtf8();
    FILE* out = popen(cmd.constData(), "r");
    if (!out)
        qFatal("cannot run curl");
    char buffer[128] = {0};
    const size_t got = fread(buffer, 1, sizeof buffer - 1, out);
    pclose(out);
    const QList<QByteArray> parts = QByteArray(buffer, int(got)).split(' ');
    return {parts.value(0).toInt(), parts.value(1).toDouble()};
}

// Keeps one request out at a time and times it from just before publishing until its answer is
// read. `until` is checked only between asks, so a slow last answer is still waited for and
// counted. Failures go into `failed` and leave the latencies untouched.
Latencies brokerStats(const PoolServer& server, const QByteArray& key, const QByteArray& replies,
                      steady::time_point until)
{
    BenchAmqp amqp(server.amqpUrl());
    amqp.consume({replies}, 10);
    Latencies l;
    for (int id = 0; steady::now() < until; ++id) {
        const auto sent = steady::now();
        amqp.publish(kApiExchange, server.commandKey(), command("stats", {}, key, replies, QString::number(id)));
        // Replies to earlier, timed-out asks are skipped.
        std::optional<BenchMessage> reply;
        do
            reply = amqp.nextAcked(120000);
        while (reply && QJsonDocument::fromJson(reply->body).object().value("cmd_id").toString() != QString::number(id));
        if (!reply || !reply->body.contains("\"response\""))
            ++l.failed;
        else
            l.ms.push_back(msSince(sent));
        QThread::msleep(50);
    }
    return l;
}

Latencies httpStats(const QString& api, const QString& from, steady::time_point until)
{
    Latencies l;
    while (steady::now() < until) {
        const auto [status, seconds] = curl(api + "stats", from);
        if (status == 200)
            l.ms.push_back(seconds * 1000);
        else
            ++l.failed;
        QThread::msleep(50);
    }
    return l;
}

// Both roads run together for the same 3 s. Each thread fills its own half of the result, so no
// lock is needed, and the join comes before the result is returned.
BothRoads idleStats(const PoolServer& server, const QByteArray& key, const QByteArray& replies)
{
    const auto until = steady::now() + std::chrono::seconds(3);
    BothRoads idle;
    std::thread http([&] { idle.http = httpStats(server.api(), "127.0.0.2", until); });
    idle.broker = brokerStats(server, key, replies, until);
    http.join();
    return idle;
}

// The lock guards the vector, which several client threads append to. The count goes up before the
// time is stored, so compare the two only after the threads have been joined.
void InFlightSide::done(double ms)
{
    ++answered;
    const std::lock_guard<std::mutex> lock(mutex);
    times.ms.push_back(ms);
}

// Sends `inFlight` requests, then one more for each answer as long as `more` holds; after that it
// drains what is still out. With 12 in flight, ids 0 to 11 go first and the first answer triggers
// id 12. The reply queue must belong to this call alone, since a stranger's answer would upset
// both the count and the ids.
void brokerInFlight(const PoolServer& server, const char* type, const QJsonObject& data, const QByteArray& key,
                    const QByteArray& replies, int inFlight, const std::function<bool()>& more, InFlightSide& side)
{
    BenchAmqp amqp(server.amqpUrl());
    amqp.consume({replies}, inFlight);
    std::vector<steady::time_point> sent;
    auto send = [&] {
        // The index of this time stamp is the request's cmd_id, so an answer finds its start
        // whatever order answers come in.
        sent.push_back(steady::now());
        amqp.publish(kApiExchange, server.commandKey(),
                     command(type, data, key, replies, QString::number(sent.size() - 1)));
    };
    for (int i = 0; i < inFlight; ++i)
        send();
    int out = inFlight;
    while (out > 0) {
        const std::optional<BenchMessage> reply = amqp.nextAcked(600000);
        if (!reply)
            qFatal("a request kept in flight got no reply");
        --out;
        const QJsonObject answer = QJsonDocument::fromJson(reply->body).object();
        const size_t id = size_t(answer.value("cmd_id").toString().toInt());
        if (answer.value("msg_type").toString() == "response")
            side.done(msSince(sent.at(id)));
        else
            ++side.failed;
        if (more()) {
            send();
            ++out;
        }
    }
}

// Each thread runs one curl after another, which keeps `inFlight` requests open. The call returns
// only after the last of them ends, possibly well past `until`; the joins also keep the captured
// references valid.
void httpInFlight(const QString& url, const QString& from, int inFlight, steady::time_point until, InFlightSide& side)
{
    std::vector<std::thread> connections;
    for (int i = 0; i < inFlight; ++i)
        connections.emplace_back([&] {
            while (steady::now() < until) {
                const auto [status, seconds] = curl(url, from);
                if (status == 200)
                    side.done(seconds * 1000);
                else
                    ++side.failed;
            }
        });
    for (std::thread& c : connections)
        c.join();
}

namespace {

// One kept-alive connection from a given loopback address; -1 when it cannot be made.
int connectFrom(const QString& from, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // A silent server makes recv fail after 300 s instead of blocking the loop for good.
    timeval timeout{300, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.toLatin1().constData(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    // Binding before connecting fixes the source address; the port left at 0 lets the system pick
    // a free one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status of one reply read whole from `fd` (a reply with a Content-Length); 0 when the
// connection ended first.
int readReply(int fd, QByteArray& buffer)
{
    char chunk[65536];
    int headEnd = -1;
    while ((headEnd = buffer.indexOf("\r\n\r\n")) < 0) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return 0;
        buffer.append(chunk, int(n));
    }
    // Header names may come in any case. In "http/1.1 200 ok" the status is the three characters
    // from index 9.
    const QByteArray head = buffer.left(headEnd).toLower();
    const int status = head.mid(9, 3).toInt();
    const int at = head.indexOf("content-length:");
    const qint64 length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
    // Head, blank line and body: a head of 120 bytes with a length of 42 makes 166. Bytes past
    // that stay in `buffer` for the next call.
    const qint64 whole = headEnd + 4 + length;
    while (buffer.size() < whole) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return 0;
        buffer.append(chunk, int(n));
    }
    buffer.remove(0, int(whole));
    return status;
}

} // namespace

// `path` goes into the request line as it is, so it must start with '/' and be encoded already.
// The connection is opened on first use and kept for as long as replies are 200.
void httpLoop(quint16 port, const QString& from, const QByteArray& path, steady::time_point until, LoopCounts& counts)
{
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int fd = -1;
    QByteArray buffer;
    while (steady::now() < until) {
        if (fd < 0) {
            fd = connectFrom(from, port);
            // Part of a reply from the old connection would otherwise be read as the start of the
            // next one.
            buffer.clear();
            if (fd < 0) {
                ++counts.other;
                // Keeps a failing connect from spinning through the whole run.
                QThread::msleep(100);
                continue;
            }
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // whole benchmark. A short send counts as a failure too.
        const int status = ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()
                               ? readReply(fd, buffer)
                               : 0;
        if (status == 200) {
            ++counts.ok;
            continue;
        }
        ++counts.other;
        ::close(fd); // a refusal closes the connection; so does an end
        fd = -1;
    }
    if (fd >= 0)
        ::close(fd);
}

// Samples every 20 ms, so a shorter spike can be missed. Only this thread writes `peak_`, so a
// separate load and store suffice. The thread starts during initialization: `stop_` and `peak_`
// must be declared before `sampler_`, and `server` must outlive this object.
PeakMemory::PeakMemory(const PoolServer& server)
    : sampler_([this, &server] {
          while (!stop_.load()) {
              peak_.store(std::max(peak_.load(), server.residentBytes()));
              QThread::msleep(20);
          }
      })
{
}

PeakMemory::~PeakMemory()
{
    stop_.store(true);
    sampler_.join();
}

} // namespace poolbench
