// Connections in their handshakes beside finished ones, on the spectrum relay of the real tarvex.
// Run it with bench/spectrum/handshakes_run.sh.
//   handshakes_bench churn [seconds, default 20]
//     The open-file limit of this process and of the server is 1,024 (the relay's cap 256). A
//     NAT (127.0.0.2) holds 32 TLS WebSockets; 300 addresses (127.0.1.1 on) each hold a bare TCP
//     connection that never sends a byte, opened again whenever it is closed. Prints how many of
//     the NAT's stay open, every 2 s, the time the NAT takes to open one more halfway through
//     (against the same before the churn: the anchor), and the load average. Goal: 32 of 32
//     kept, the new one within 2 s.
//   handshakes_bench heads [seconds, default 20]
//     64 connections of one address (127.0.0.3) each begin a TLS record of 16 KiB and send one
//     byte of it every millisecond, never ending it, opened again when closed; another address
//     (127.0.0.4) opens a TLS WebSocket every 500 ms. Prints that address's handshake times
//     (against the same before the flood: the anchor), the server's CPU meanwhile, and the load
//     average. Goal: an honest handshake within 0.5 s.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "load_average.h"
#include "tarvex_process.h"

namespace {

// The NAT and the honest client: TLS WebSockets of one address, through the tests' crowd client
// (python3-websockets), one line per command.
class Crowd {
public:
    Crowd(quint16 port, const char* address, int count)
    {
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral(TARVEX_SOURCE_DIR "/tests/support/ws_crowd.py"),
                     QStringLiteral("wss://127.0.0.1:%1").arg(port), QString::fromLatin1(address),
                     QString::number(count)});
        opened_ = answer("OPEN ").toInt();
    }
    ~Crowd()
    {
        proc_.closeWriteChannel();
        if (!proc_.waitForFinished(10000))
            proc_.kill();
        proc_.waitForFinished();
    }
    int opened() const { return opened_; }
    int openNow() { return ask("COUNT\n", "COUNT ").toInt(); }
    // The milliseconds one more took to open, -1 when it failed.
    int openOne()
    {
        bool ok = false;
        const int ms = ask("ONE\n", "ONE ").toInt(&ok);
        return ok ? ms : -1;
    }

private:
    QString ask(const char* command, const char* prefix)
    {
        proc_.write(command);
        proc_.waitForBytesWritten(5000);
        return answer(prefix);
    }
    QString answer(const char* prefix)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 60000) {
            if (proc_.canReadLine() || proc_.waitForReadyRead(100)) {
                while (proc_.canReadLine()) {
                    const QString line = QString::fromUtf8(proc_.readLine()).trimmed();
                    if (line.startsWith(QLatin1String(prefix)))
                        return line.mid(int(qstrlen(prefix)));
                }
            }
            if (proc_.state() == QProcess::NotRunning)
                break;
        }
        return QString();
    }

    QProcess proc_;
    int opened_ = 0;
};

int connectFrom(const QString& from, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.toLatin1().constData(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
        || (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections that the server closes are opened again at once, from the same address; each new
// one is given `first` once connected and then `trickle` every `everyMs` (none when empty).
class Reopening {
public:
    Reopening(quint16 port, std::vector<QString> from, QByteArray first, QByteArray trickle, int everyMs)
        : port_(port), from_(std::move(from)), first_(std::move(first)), trickle_(std::move(trickle)),
          everyMs_(everyMs), thread_([this] { run(); })
    {
    }
    ~Reopening()
    {
        done_ = true;
        thread_.join();
    }
    qint64 reopened() const { return reopened_; }
    // Connections established now.
    int connected() const { return connected_; }

private:
    struct Conn {
        int fd = -1;
        bool connected = false;
    };

    void run()
    {
        std::vector<Conn> conns(from_.size());
        QElapsedTimer t;
        t.start();
        qint64 lastTrickle = 0;
        while (!done_) {
            std::vector<pollfd> polls;
            for (size_t i = 0; i < conns.size(); ++i) {
                if (conns[i].fd < 0)
                    conns[i] = {connectFrom(from_[i], port_), false};
                polls.push_back({conns[i].fd, short(conns[i].connected ? POLLIN : POLLOUT), 0});
            }
            ::poll(polls.data(), polls.size(), 1);
            int connected = 0;
            const bool trickleNow = !trickle_.isEmpty() && t.elapsed() - lastTrickle >= everyMs_;
            if (trickleNow)
                lastTrickle = t.elapsed();
            for (size_t i = 0; i < conns.size(); ++i) {
                Conn& c = conns[i];
                const short got = polls[i].revents;
                char buffer[4096];
                if (got & (POLLERR | POLLHUP) || ((got & POLLIN) && ::recv(c.fd, buffer, sizeof buffer, 0) <= 0)) {
                    ::close(c.fd);
                    c = {};
                    ++reopened_;
                    continue;
                }
                if (!c.connected && (got & POLLOUT)) {
                    c.connected = true;
                    if (!first_.isEmpty())
                        ::send(c.fd, first_.constData(), size_t(first_.size()), MSG_NOSIGNAL);
                } else if (c.connected && trickleNow) {
                    ::send(c.fd, trickle_.constData(), size_t(trickle_.size()), MSG_NOSIGNAL);
                }
                connected += c.connected ? 1 : 0;
            }
            connected_ = connected;
        }
        for (Conn& c : conns)
            if (c.fd >= 0)
                ::close(c.fd);
    }

    const quint16 port_;
    const std::vector<QString> from_;
    const QByteArray first_;
    const QByteArray trickle_;
    const int everyMs_;
    std::atomic<bool> done_{false};
    std::atomic<qint64> reopened_{0};
    std::atomic<int> connected_{0};
    std::thread thread_;
};

int descriptorsOf(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

// User and system time of a process, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(')').value(1).trimmed().split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong(); // utime, stime
}

QString relayIni(const QString& dir, quint16 relayPort)
{
    const QString amqpUrl = qEnvironmentVariable("TARVEX_BENCH_AMQP_URL");
    if (amqpUrl.isEmpty())
        qFatal("TARVEX_BENCH_AMQP_URL is not set: run the benchmark through bench/spectrum/handshakes_run.sh");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                              "-keyout", dir + "/relay.key", "-out", dir + "/relay.pem"});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        qFatal("openssl could not make the relay's certificate");
    return QStringLiteral("[GENERAL_SETTINGS]\nLOG_FILE_PATH=%1/main.log\nVANTRI_LOG_FILE_PATH=%1/vantri.log\n"
                          "LOG_LEVEL=INFORM\nHTTP_PORT=0\n"
                          "[AMQP_SETTINGS]\nR_LOGIN=%2\nR_EXCHANGE=bench.handshakes.stations\n"
                          "R_QUEUE_NAME=bench.handshakes.ul\nR_QUEUE_BIND=uplink.#\n"
                          "[API_AMQP_SETTINGS]\nR_LOGIN=%2\nR_VHOST=/\n"
                          "[SQLITE_CONNECTION]\nDATABASE=%1/tarvex.db3\nBACKUP_FILE=%1/backup.db3\n"
                          "[SPECTRUM_SETTINGS]\nPORT=%3\nCERT_PATH=%1/relay.pem\nKEY_PATH=%1/relay.key\n")
        .arg(dir, amqpUrl)
        .arg(relayPort);
}

quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The program with its relay, started in a directory of its own.
struct RelayServer {
    RelayServer() : server(dir.path(), relayIni(dir.path(), port))
    {
        // TARVEX_BENCH_KEEP=1 keeps the working directory (the server's log) for a look afterwards.
        if (qEnvironmentVariableIsSet("TARVEX_BENCH_KEEP")) {
            dir.setAutoRemove(false);
            std::printf("working directory kept: %s\n", qPrintable(dir.path()));
        }
        server.start();
        server.httpPort();
        std::printf("load average at start: %s\n", qPrintable(loadAverage()));
    }
    QTemporaryDir dir;
    const quint16 port = freePort();
    TarvexProcess server;
};

int churn(int seconds)
{
    rlimit files{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
        qFatal("cannot lower the open-file limit to 1024");
    RelayServer relay;
    const quint16 relayPort = relay.port;
    TarvexProcess& server = relay.server;
    Crowd nat(relayPort, "127.0.0.2", 32);
    const int anchorMs = nat.openOne();
    std::printf("NAT: %d of 32 opened; one more on the idle relay: %d ms (anchor); %d open\n", nat.opened(), anchorMs,
                nat.openNow());
    std::vector<QString> from;
    for (int i = 0; i < 300; ++i)
        from.push_back(QStringLiteral("127.0.%1.%2").arg(1 + i / 250).arg(1 + i % 250));
    const int held = nat.openNow();
    int fewest = held;
    int newMs = -2;
    {
        Reopening churners(relayPort, from, QByteArray(), QByteArray(), 0);
        QElapsedTimer t;
        t.start();
        for (int at = 2; at <= seconds; at += 2) {
            QThread::msleep(static_cast<unsigned long>(qMax<qint64>(0, at * 1000 - t.elapsed())));
            if (newMs == -2 && at >= seconds / 2)
                newMs = nat.openOne();
            const int open = nat.openNow();
            fewest = qMin(fewest, open);
            std::printf("  at %2d s: the NAT holds %d; %d churners connected, their connections opened again %lld "
                        "times; the server holds %d descriptors\n",
                        at, open, churners.connected(), churners.reopened(), descriptorsOf(server.pid()));
        }
    }
    std::printf("NAT: of the %d it held when the churn began, at least %d stayed open; one more opened in %d ms "
                "amid it (anchor, on the idle relay: %d ms)\n",
                held, fewest, newMs, anchorMs);
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    server.stop();
    return 0;
}

int heads(int seconds)
{
    RelayServer relay;
    const quint16 relayPort = relay.port;
    TarvexProcess& server = relay.server;
    Crowd honest(relayPort, "127.0.0.4", 0);
    std::vector<double> anchor;
    for (int i = 0; i < 10; ++i) {
        anchor.push_back(honest.openOne());
        QThread::msleep(100);
    }
    std::vector<QString> from(64, QStringLiteral("127.0.0.3"));
    std::vector<double> during;
    qint64 ticks = 0;
    double cpuSecs = 0;
    {
        Reopening flood(relayPort, from, QByteArray::fromHex("1603014000"), QByteArray(1, '\x01'), 1);
        QThread::msleep(2000);
        ticks = cpuTicks(server.pid());
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < seconds * 1000LL) {
            during.push_back(honest.openOne());
            QThread::msleep(500);
        }
        cpuSecs = double(cpuTicks(server.pid()) - ticks) / double(::sysconf(_SC_CLK_TCK));
        const double share = cpuSecs / (double(t.elapsed()) / 1000);
        std::printf("flood: 64 connections of 127.0.0.3 opened again %lld times; the server used %.2f s of CPU in "
                    "%.1f s (%.0f%% of a core)\n",
                    flood.reopened(), cpuSecs, double(t.elapsed()) / 1000, 100 * share);
    }
    std::sort(anchor.begin(), anchor.end());
    std::sort(during.begin(), during.end());
    const auto at = [](const std::vector<double>& v, double p) { return v.empty() ? -1 : v[size_t(p * (v.size() - 1))]; };
    int failed = 0;
    for (double ms : during)
        failed += ms < 0 ? 1 : 0;
    std::printf("honest TLS WebSocket from 127.0.0.4: idle relay median %.0f ms, longest %.0f ms (anchor) | during the "
                "flood %zu opened, %d failed, median %.0f ms, longest %.0f ms\n",
                at(anchor, 0.5), at(anchor, 1), during.size(), failed, at(during, 0.5), at(during, 1));
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    server.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray which = argc > 1 ? QByteArray(argv[1]) : QByteArray("churn");
    const int seconds = argc > 2 ? atoi(argv[2]) : 20;
    if (which == "churn")
        return churn(seconds);
    if (which == "heads")
        return heads(seconds);
    std::fprintf(stderr, "usage: handshakes_bench churn|heads [seconds]\n");
    return 2;
}
