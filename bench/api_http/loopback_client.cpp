/*
 * Drives a server over blocking loopback sockets and times its replies. An exchange connects,
 * sends the whole request, then reads until the announced body length has come or the connection
 * ends. A setup failure the benchmark cannot go on from ends the process through qFatal, while an
 * exchange that breaks before the reply head is complete leaves status 0. Callers own the
 * descriptors connectTo returns; exchange closes its own.
 */
#include "loopback_client.h"

#include <QElapsedTimer>

#include "tarvex_process.h"

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace loopback {

int connectTo(quint16 port, int receiveBuffer, int from, int timeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (timeoutMs > 0) {
        // The kernel applies these to each call, not to the exchange as a whole; 2500 ms becomes 2
        // s and 500,000 microseconds.
        const timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout); // the connect's too
    }
    // Set before connect, because TCP settles the window scale in the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from > 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + quint32(from));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            qFatal("cannot bind to 127.0.0.%d", from);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        return fd;
    // With a timeout set, a refused connect returns -1 just as an expired one does.
    if (timeoutMs == 0)
        qFatal("cannot connect to the server");
    ::close(fd);
    return -1;
}

bool sendAll(int fd, const QByteArray& bytes)
{
    qint64 sent = 0;
    // send may take only part of the bytes, so each turn goes on from sent.
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

Exchange exchange(quint16 port, const QByteArray& request, int from, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    Exchange e;
    const int fd = connectTo(port, 0, from, timeoutMs);
    if (fd < 0)
        return e;
    if (!sendAll(fd, request)) {
        ::close(fd);
        return e;
    }
    QByteArray head;
    qint64 length = -1;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        // length stays -1 until the blank line is in, as the head may be split over several reads.
        if (length < 0) {
            head.append(buffer.data(), int(n));
            const int end = head.indexOf("\r\n\r\n");
            if (end < 0)
                continue;
            // "HTTP/1.1 " is 9 characters, so the three digits start at offset 9.
            e.status = head.mid(9, 3).toInt();
            const int at = head.toLower().indexOf("content-length: ");
            // The lower-cased name with colon and space is 16 characters; without that header,
            // length 0 ends the reading here.
            length = at < 0 ? 0 : head.mid(at + 16, head.indexOf('\r', at) - at - 16).toLongLong();
            e.bodyBytes = head.size() - end - 4;
        } else {
            e.bodyBytes += n;
        }
        if (length >= 0 && e.bodyBytes >= length)
            break;
    }
    // Each receive can stay within its own timeout while their sum does not, so even a complete
    // reply counts as none when it came too late.
    if (timeoutMs > 0 && t.elapsed() > timeoutMs)
        e.status = 0;
    ::close(fd);
    e.ms = double(t.nsecsElapsed()) / 1e6;
    return e;
}

int peekStatus(int fd)
{
    char status[13] = {};
    const ssize_t n = ::recv(fd, status, 12, MSG_PEEK | MSG_DONTWAIT);
    return n == 12 ? QByteArray(status + 9, 3).toInt() : 0;
}

double percentile(std::vector<double> values, int p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Ten values: p 50 takes index 5, and p 100 would give index 10, which is held to 9.
    return values[std::min(values.size() - 1, values.size() * size_t(p) / 100)];
}

QString iniText(const QString& dir, const QString& tag, const QString& general)
{
    const QString amqpUrl = qEnvironmentVariable("TARVEX_BENCH_AMQP_URL");
    if (amqpUrl.isEmpty())
        qFatal("TARVEX_BENCH_AMQP_URL is not set: run the benchmark through its bench/api_http/*_run.sh");
    return QStringLiteral("[GENERAL_SETTINGS]\nLOG_FILE_PATH=%1/main.log\nVANTRI_LOG_FILE_PATH=%1/vantri.log\n"
                          "LOG_LEVEL=INFORM\nHTTP_PORT=0\n%4\n"
                          "[AMQP_SETTINGS]\nR_LOGIN=%2\nR_EXCHANGE=bench.%3.stations\nR_QUEUE_NAME=bench.%3.ul\n"
                          "R_QUEUE_BIND=uplink.#\n"
                          "[API_AMQP_SETTINGS]\nR_LOGIN=%2\nR_VHOST=/\n"
                          "[SQLITE_CONNECTION]\nDATABASE=%1/tarvex.db3\nBACKUP_FILE=%1/backup.db3\n")
        .arg(dir, amqpUrl, tag, general);
}

quint16 startListening(TarvexProcess& server)
{
    server.start();
    // The settings ask for port 0, so the real port is known only after the start.
    const quint16 port = server.httpPort();
    if (port == 0)
        qFatal("the server did not listen");
    return port;
}

} // namespace loopback
