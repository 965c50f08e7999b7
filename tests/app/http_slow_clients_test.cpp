// Clients that hold HTTP connections open against the running server: a thousand slow clients
// do not lock a new client out, the per-address and overall caps close what is over them with
// a log line (not one per connection), a head or a body that trickles in is cut at its
// deadline, and a body without room in the body budget is answered 503. The server raises its
// soft open-file limit at start; this process raises its own to hold the slow clients.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "broker_test_util.h"
#include "tarvex_run.h"
#include "test_env.h"

namespace {

rlim_t hardFileLimit()
{
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_max;
}

// This process's soft open-file limit for a scope; children started meanwhile inherit it.
class SoftFileLimit {
public:
    explicit SoftFileLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit r = saved_;
        r.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0) << soft;
    }
    ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// Connections from 127.0.0.1 that each send the first byte of a request head (or `first`), and
// nothing more. Plain non-blocking sockets: as many as the descriptors allow, none waiting on
// another.
// They are opened a batch at a time, each batch once the server has taken the one before: a
// burst beyond the listener's backlog would leave connections that the client counts as open
// and the server never sees.
class SlowClients {
public:
    static constexpr int kBatch = 40;

    explicit SlowClients(quint16 port, QByteArray first = "G") : first_(std::move(first))
    {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~SlowClients()
    {
        for (int fd : pending_)
            ::close(fd);
        for (int fd : connected_)
            ::close(fd);
    }

    // Opens `count` connections, a batch at a time; after each batch waits until
    // `taken(opened so far)` holds. False when a batch was not taken in time.
    template <class Taken>
    bool open(int count, Taken taken)
    {
        while (opened() < count) {
            const int batch = qMin(kBatch, count - opened());
            for (int i = 0; i < batch; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (fd < 0) {
                    ADD_FAILURE() << "socket(): " << std::strerror(errno) << " after " << opened();
                    return false;
                }
                ::connect(fd, reinterpret_cast<const sockaddr*>(&to_), sizeof to_); // EINPROGRESS
                pending_.push_back(fd);
            }
            if (connectAll(10000) != opened() || !testenv::waitUntil([&] { return taken(opened()); }, 20000))
                return false;
        }
        return true;
    }

    int opened() const { return int(connected_.size()); }

private:
    // Waits until the connections are established, sending each its one byte; returns how many are.
    int connectAll(int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (!pending_.empty() && t.elapsed() < timeoutMs) {
            std::vector<pollfd> polls;
            for (int fd : pending_)
                polls.push_back({fd, POLLOUT, 0});
            ::poll(polls.data(), polls.size(), 100);
            std::vector<int> still;
            for (const pollfd& p : polls) {
                int error = 0;
                socklen_t length = sizeof error;
                if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) {
                    still.push_back(p.fd);
                } else if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                    ::send(p.fd, first_.constData(), size_t(first_.size()), MSG_NOSIGNAL);
                    connected_.push_back(p.fd);
                } else {
                    ::close(p.fd);
                }
            }
            pending_.swap(still);
        }
        return int(connected_.size());
    }

public:
    // Established connections that the server has closed.
    int closedByServer() const
    {
        int closed = 0;
        for (int fd : connected_) {
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            if (n > 0)
                continue; // its reply, from a server that keeps it
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                ++closed;
        }
        return closed;
    }

    // Closes `n` established connections that the server still holds.
    void leave(int n)
    {
        for (auto it = connected_.begin(); it != connected_.end() && n > 0;) {
            char byte;
            const ssize_t r = ::recv(*it, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                ::close(*it);
                it = connected_.erase(it);
                --n;
            } else {
                ++it;
            }
        }
    }

private:
    const QByteArray first_;
    sockaddr_in to_{};
    std::vector<int> pending_;
    std::vector<int> connected_;
};

// The status of a GET, 0 when the connection brought none (closed, reset, timed out).
int statusOf(const QString& url)
{
    QProcess curl;
    curl.start("curl", {"-sS", "-g", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", url});
    EXPECT_TRUE(curl.waitForFinished(30000));
    return curl.readAllStandardOutput().toInt();
}

// The descriptors a process holds open.
int descriptorsOf(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

bool ipv6Loopback()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

// Starts `run` with these GENERAL_SETTINGS; returns the HTTP port it listens on (0 when it does not).
quint16 startServer(TarvexRun& run, const QMap<QString, QString>& general)
{
    return run.startListening(brokertest::unique(QStringLiteral("slowhttp")), general);
}

QString url(const char* host, quint16 port, const char* path)
{
    return QStringLiteral("http://%1:%2%3").arg(QLatin1String(host)).arg(port).arg(QLatin1String(path));
}

} // namespace

TEST(SlowHttpClients, ThousandSlowClientsDoNotLockANewClientOut)
{
    constexpr int kSlow = 1100;
    const rlim_t hard = hardFileLimit();
    if (hard < 2500)
        GTEST_SKIP() << "the hard open-file limit " << hard << " is below the 2,500 descriptors this test needs";
    TarvexRun run;
    quint16 port = 0;
    {
        // Started at the common default, as a service manager would start it.
        SoftFileLimit common(1024);
        // As behind a reverse proxy: every client comes from one address.
        port = startServer(run, {{"HTTP_MAX_CONNECTIONS_PER_ADDRESS", "5000"},
                                 {"HTTP_HEAD_TIMEOUT_MSEC", "600000"},
                                 {"HTTP_KEEP_ALIVE_TIMEOUT_MSEC", "600000"}});
    }
    ASSERT_NE(port, 0);
    EXPECT_TRUE(run.mainLog().contains(QStringLiteral("Open-file limit raised from 1024 to %1").arg(hard)))
        << run.mainLog().toStdString();
    EXPECT_TRUE(run.mainLog().contains(QStringLiteral("HTTP API takes at most %1 connections, 5000 from one address")
                                           .arg(hard / 2)));

    SoftFileLimit room(hard);
    SlowClients slow(port);
    // A few of the server's other descriptors (storage files) may close meanwhile.
    const int before = descriptorsOf(run.processId()) - 10;
    EXPECT_TRUE(slow.open(kSlow, [&](int opened) { return descriptorsOf(run.processId()) >= before + opened; }))
        << slow.opened() << " opened, the server holds " << descriptorsOf(run.processId()) - before;
    EXPECT_EQ(statusOf(url("127.0.0.1", port, "/api/stats")), 200);
    EXPECT_EQ(slow.closedByServer(), 0); // the server holds them all
    EXPECT_EQ(run.terminate(), 0);
}

TEST(SlowHttpClients, ConnectionsOverACapAreClosedWithALineAndOthersAreServed)
{
    struct Row {
        const char* name;
        QMap<QString, QString> general;
        QByteArray first;         // what each slow client sends
        int slow;
        int held;                 // of the slow clients, what the server keeps
        const char* line;         // the refusal line
        bool otherAddressServed;  // a client from ::1 while the slow clients stay
    };
    const Row rows[] = {
        // The per-address cap counts connections whatever they sent.
        {"per address (the default cap)", {}, "G", 200, 64,
         "refused: the cap of 64 open connections from one address (HTTP_MAX_CONNECTIONS_PER_ADDRESS) is reached",
         true},
        // The overall cap counts connections from their first whole request head on: these are
        // answered and kept alive.
        {"overall", {{"HTTP_MAX_CONNECTIONS", "20"}, {"HTTP_MAX_CONNECTIONS_PER_ADDRESS", "1000"}},
         "GET /api/stats HTTP/1.1\r\n\r\n", 30, 20,
         "refused: the cap of 20 open connections (HTTP_MAX_CONNECTIONS) is reached",
         true}, // one of 127.0.0.1's, which holds the most, is cut for it
    };
    const bool ipv6 = ipv6Loopback();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TarvexRun run;
        QMap<QString, QString> general = row.general;
        general["HTTP_HEAD_TIMEOUT_MSEC"] = "600000";
        general["HTTP_KEEP_ALIVE_TIMEOUT_MSEC"] = "600000";
        const quint16 port = startServer(run, general);
        ASSERT_NE(port, 0);

        SlowClients slow(port, row.first);
        const int before = descriptorsOf(run.processId()) - 10; // as above
        ASSERT_TRUE(slow.open(row.slow, [&](int opened) {
            return descriptorsOf(run.processId()) >= before + qMin(opened, row.held)
                && slow.closedByServer() == qMax(0, opened - row.held);
        })) << slow.opened() << " opened, " << slow.closedByServer() << " closed";
        const int lines = run.countInLog(QString::fromLatin1(row.line));
        EXPECT_GE(lines, 1) << run.mainLog().toStdString();
        EXPECT_LE(lines, 2); // one line, or two if a report interval ended meanwhile

        EXPECT_EQ(statusOf(url("127.0.0.1", port, "/api/stats")), 0);
        if (ipv6) {
            EXPECT_EQ(statusOf(url("[::1]", port, "/api/stats")) == 200, row.otherAddressServed);
        }
        slow.leave(5);
        EXPECT_TRUE(testenv::waitUntil([&] { return statusOf(url("127.0.0.1", port, "/api/stats")) == 200; }, 20000));
        EXPECT_EQ(run.terminate(), 0);
    }
}

TEST(SlowHttpClients, HeadTricklingInIsCutAtItsDeadline)
{
    TarvexRun run;
    const quint16 port = startServer(run, {{"HTTP_HEAD_TIMEOUT_MSEC", "500"}});
    ASSERT_NE(port, 0);
    QTcpSocket trickler;
    trickler.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(trickler.waitForConnected(5000));
    const QByteArray head = "GET /api/stats HTTP/1.1\r\nX-Slow: " + QByteArray(400, 'x');
    for (int i = 0; i < head.size() && trickler.state() == QAbstractSocket::ConnectedState; ++i) {
        trickler.write(head.mid(i, 1));
        trickler.waitForBytesWritten(1000);
        trickler.waitForReadyRead(100); // returns early when the server closes
    }
    EXPECT_NE(trickler.state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(trickler.readAll().isEmpty());
    EXPECT_TRUE(run.waitForLog("closed: request head incomplete 500 ms after its first byte"));
    EXPECT_EQ(statusOf(url("127.0.0.1", port, "/api/stats")), 200);
    EXPECT_EQ(run.terminate(), 0);
}

TEST(SlowHttpClients, BodyTricklingInIsCutAtItsDeadlineAndBodiesWithoutRoomGet503)
{
    TarvexRun run;
    const quint16 port = startServer(run, {{"HTTP_BODY_TIMEOUT_MSEC", "500"},
                                           {"HTTP_BODY_MIN_BYTES_PER_SEC", "1000000"},
                                           {"HTTP_MAX_BUFFERED_BODIES_SIZE", "100000"}});
    ASSERT_NE(port, 0);
    EXPECT_TRUE(run.mainLog().contains("holds at most 100000 bytes of request bodies"));

    // Declared beyond the room: 503 from the head; within it: answered as ever.
    struct Row {
        int bodyBytes;
        int status;
    } rows[] = {{100001, 503}, {100000, 200}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bodyBytes);
        QFile body(run.path("body.json"));
        ASSERT_TRUE(body.open(QIODevice::WriteOnly | QIODevice::Truncate));
        body.write(QByteArray(row.bodyBytes - 2, ' ') + "{}");
        body.close();
        QProcess curl;
        curl.start("curl", {"-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:",
                            "--data-binary", "@" + body.fileName(), url("127.0.0.1", port, "/api/stats")});
        ASSERT_TRUE(curl.waitForFinished(30000));
        EXPECT_EQ(curl.readAllStandardOutput().toInt(), row.status) << curl.readAllStandardError().toStdString();
    }
    EXPECT_TRUE(run.waitForLog("refused with 503: no room to hold a body of 100001 bytes"));

    // A body whose bytes trickle in is cut half a second after its head, answered or not.
    QTcpSocket trickler;
    trickler.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(trickler.waitForConnected(5000));
    trickler.write("POST /api/stats HTTP/1.1\r\nContent-Length: 400\r\n\r\n");
    for (int i = 0; i < 400 && trickler.state() == QAbstractSocket::ConnectedState; ++i) {
        trickler.write("{");
        trickler.waitForBytesWritten(1000);
        trickler.waitForReadyRead(100); // returns early when the server closes
    }
    EXPECT_NE(trickler.state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(trickler.readAll().isEmpty());
    EXPECT_TRUE(run.waitForLog("closed: request body incomplete"));
    EXPECT_EQ(statusOf(url("127.0.0.1", port, "/api/stats")), 200);
    EXPECT_EQ(run.terminate(), 0);
}
