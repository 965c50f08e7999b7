/*
 * Puts load on a relay and measures how the server bears it. RelayServer comes first: its
 * constructor returns only once the relay's log shows that it listens, so its ports can be used at
 * once. Crowd then drives a Python child over pipes, one command and one answer line at a time,
 * while Reopening floods from its own thread and shares only atomics with the caller. Both
 * connectFrom() users, the flood and statsRequest(), get non-blocking sockets and must poll and
 * close them themselves.
 */
#include "relay_load.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "load_average.h"

Crowd::Crowd(quint16 port, const char* address, int count)
{
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(TARVEX_SOURCE_DIR "/tests/support/ws_crowd.py"),
                 QStringLiteral("wss://127.0.0.1:%1").arg(port), QString::fromLatin1(address), QString::number(count)});
    opened_ = answer("OPEN ").toInt();
}

Crowd::~Crowd()
{
    // End of input is the child's cue to leave. It is killed if it is still there after ten
    // seconds, and the last wait collects it before the QProcess is destroyed.
    proc_.closeWriteChannel();
    if (!proc_.waitForFinished(10000))
        proc_.kill();
    proc_.waitForFinished();
}

int Crowd::openNow()
{
    return ask("COUNT\n", "COUNT ").toInt();
}

int Crowd::openOne()
{
    // Without an answer ask() returns a null string, which toInt() turns into 0; `ok` keeps that
    // apart from a real 0 ms.
    bool ok = false;
    const int ms = ask("ONE\n", "ONE ").toInt(&ok);
    return ok ? ms : -1;
}

QString Crowd::ask(const char* command, const char* prefix)
{
    proc_.write(command);
    proc_.waitForBytesWritten(5000);
    return answer(prefix);
}

// Returns the rest of the first line that starts with `prefix` ("COUNT 12" gives "12") and drops
// the lines before it. Buffered lines are read before the process state is checked, so a last
// answer from an exited child still counts. Null after 60 seconds or when the child is gone.
QString Crowd::answer(const char* prefix)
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
    // Binding first makes the server see `from` as the peer address; port 0 leaves the source port
    // to the kernel. EINPROGRESS is the normal result of a non-blocking connect, and the caller
    // learns the outcome from poll().
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
        || (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// thread_ is the last member declared, so run() starts only after the atomics and the copied
// arguments it reads have been initialized.
Reopening::Reopening(quint16 port, std::vector<QString> from, QByteArray first, QByteArray trickle, int everyMs)
    : port_(port), from_(std::move(from)), first_(std::move(first)), trickle_(std::move(trickle)), everyMs_(everyMs),
      thread_([this] { run(); })
{
}

Reopening::~Reopening()
{
    done_ = true;
    thread_.join();
}

namespace {

constexpr int kOpensPerTurn = 16;

} // namespace

void Reopening::run()
{
    struct Conn {
        int fd = -1;
        bool connected = false;
    };
    std::vector<Conn> conns(from_.size());
    QElapsedTimer t;
    t.start();
    qint64 lastTrickle = 0;
    while (!done_) {
        std::vector<pollfd> polls;
        int opening = 0;
        for (size_t i = 0; i < conns.size(); ++i) {
            // A few at a time: the listener's backlog holds 50, and a connection the kernel
            // dropped from a full backlog looks established here without the server ever
            // holding it.
            if (conns[i].fd < 0 && opening < kOpensPerTurn) {
                conns[i] = {connectFrom(from_[i], port_), false};
                ++opening;
            }
            // Every slot gets an entry, so polls[i] belongs to conns[i]. poll() skips a negative
            // descriptor and leaves its revents 0, so a slot not opened yet just waits for a later
            // turn.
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
            // recv() runs only on a readable socket, and 0 bytes mean the server closed it. Failed
            // connects end here too and count as reopened; the emptied slot is filled again in a
            // later turn.
            if (got & (POLLERR | POLLHUP) || ((got & POLLIN) && ::recv(c.fd, buffer, sizeof buffer, 0) <= 0)) {
                ::close(c.fd);
                c = {};
                ++reopened_;
                continue;
            }
            if (!c.connected && (got & POLLOUT)) {
                c.connected = true;
                // MSG_NOSIGNAL matters because the server may already have closed the connection:
                // SIGPIPE would end the whole benchmark.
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

std::vector<QString> loopbackAddresses(int count, int firstBlock)
{
    std::vector<QString> from;
    for (int i = 0; i < count; ++i)
        from.push_back(QStringLiteral("127.0.%1.%2").arg(firstBlock + i / 250).arg(1 + i % 250));
    return from;
}

int statsRequest(const QString& from, quint16 port, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    const int fd = connectFrom(from, port);
    if (fd < 0)
        return -1;
    const QByteArray request = "GET /api/stats HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    bool sent = false;
    QByteArray head;
    while (t.elapsed() < timeoutMs) {
        pollfd p{fd, short(sent ? POLLIN : POLLOUT), 0};
        // The limit can pass between the loop's check and this call; the minimum of 1 ms keeps the
        // timeout from going negative, which would make poll() wait forever.
        if (::poll(&p, 1, int(qMax<qint64>(1, timeoutMs - t.elapsed()))) != 1)
            continue;
        if (p.revents & (POLLERR | POLLHUP) && !(p.revents & POLLIN))
            break;
        if (!sent) {
            sent = ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size();
            if (!sent)
                break;
            continue;
        }
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        head.append(buffer, int(n));
        if (head.contains("\r\n")) {
            ::close(fd);
            return head.startsWith("HTTP/1.1 200") ? int(t.elapsed()) : -1;
        }
    }
    ::close(fd);
    return -1;
}

// The entries are links, many to sockets or pipes with no path behind them; QDir lists those only
// with QDir::System.
int descriptorsOf(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // Splitting after the ')' that ends the program name keeps spaces in the name from shifting
    // the fields. Index 0 is then the state, so 11 and 12 are the two times: 150 + 50 ticks at 100
    // per second give 2.0.
    const QList<QByteArray> fields = f.readAll().split(')').value(1).trimmed().split(' ');
    const qint64 ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong(); // utime, stime
    return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. The socket is
// closed so that the server can bind the port.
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

namespace {

QString relayIni(const QString& dir, quint16 relayPort)
{
    const QString amqpUrl = qEnvironmentVariable("TARVEX_BENCH_AMQP_URL");
    if (amqpUrl.isEmpty())
        qFatal("TARVEX_BENCH_AMQP_URL is not set: run the benchmark through its run script");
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

// False also while the log does not exist yet. The text must match the server's own message, or
// RelayServer waits its full minute and aborts.
bool relayListens(const QString& log)
{
    QFile f(log);
    return f.open(QIODevice::ReadOnly) && f.readAll().contains("Spectrum relay takes at most");
}

} // namespace

// Members are built in the order of their declaration: relayIni() needs the directory to write the
// certificate into and the port for the ini text, so `dir` and `port` must stay ahead of `server`.
RelayServer::RelayServer(int fileLimit) : port(freePort()), server(dir.path(), relayIni(dir.path(), port))
{
    // TARVEX_BENCH_KEEP=1 keeps the working directory (the server's log) for a look afterwards.
    if (qEnvironmentVariableIsSet("TARVEX_BENCH_KEEP")) {
        dir.setAutoRemove(false);
        std::printf("working directory kept: %s\n", qPrintable(dir.path()));
    }
    server.setOpenFileLimit(fileLimit);
    server.start();
    httpPort = server.httpPort();
    // The relay listens a moment after the HTTP API.
    QElapsedTimer t;
    t.start();
    while (!relayListens(server.path("main.log"))) {
        if (t.elapsed() > 60000)
            qFatal("the relay did not listen");
        QThread::msleep(50);
    }
    std::printf("load average at start: %s\n", qPrintable(loadAverage()));
}
