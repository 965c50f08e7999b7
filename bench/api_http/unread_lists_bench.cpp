// Memory of the real tarvex while clients ask for a large device list over HTTP and read none of
// it: the whole process's resident size at rest, then its peak while one client asks for the
// list and reads it (the anchor: what one honest request costs), then its peak while N
// connections from one address each ask for the same list and read nothing, held for 30 s.
// Prints the list's size as sent, each figure in MB, what the unread connections were answered,
// and the load average. Run it with bench/api_http/unread_lists_run.sh.
//   unread_lists_bench [connections, default 12] [devices, default 24000] [stations per device, default 40]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "load_average.h"
#include "tarvex_process.h"

namespace {

constexpr int kHoldSecs = 30;

double residentMb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

QString iniText(const QString& dir, const QString& amqpUrl)
{
    return QStringLiteral("[GENERAL_SETTINGS]\nLOG_FILE_PATH=%1/main.log\nVANTRI_LOG_FILE_PATH=%1/vantri.log\n"
                          "LOG_LEVEL=INFORM\nHTTP_PORT=0\n"
                          "[AMQP_SETTINGS]\nR_LOGIN=%2\nR_EXCHANGE=bench.unread.stations\nR_QUEUE_NAME=bench.unread.ul\n"
                          "R_QUEUE_BIND=uplink.#\n"
                          "[API_AMQP_SETTINGS]\nR_LOGIN=%2\nR_VHOST=/\n"
                          "[SQLITE_CONNECTION]\nDATABASE=%1/tarvex.db3\nBACKUP_FILE=%1/backup.db3\n")
        .arg(dir, amqpUrl);
}

void storeDevices(const QString& file, int devices, int stations)
{
    QStringList heard;
    for (int i = 1; i <= stations; ++i)
        heard << QStringLiteral("[%1,5,120,15,1700000000,1700000100,1700000200,12,-101.5,-99.25]").arg(i);
    const QString sql = QStringLiteral("INSERT INTO clients (apikey, role) VALUES ('adm', 0);"
                                       "WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < %1) "
                                       "INSERT INTO radiomodems (id, vantri_ver, hw_type, protocol, bs_data, latitude, longitude, geo_prec) "
                                       "SELECT id, 5, 'meter', 'vantri', '[%2]', 0, 0, 0 FROM n;")
                            .arg(devices)
                            .arg(heard.join(','));
    sqlite3* db = nullptr;
    char* error = nullptr;
    if (sqlite3_open(file.toUtf8().constData(), &db) != SQLITE_OK
        || sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK)
        qFatal("cannot store the devices: %s", error ? error : sqlite3_errmsg(db));
    sqlite3_close(db);
}

int connectTo(quint16 port, int receiveBuffer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        qFatal("cannot connect to the server");
    return fd;
}

const QByteArray kRequest = "GET /api/device?api_key=adm&limit=0 HTTP/1.1\r\nHost: bench\r\n\r\n";

// Samples the server's resident size every 20 ms while `work` runs, and after it until
// `untilMs` since the start; returns the peak.
template <class Work>
double peakWhile(qint64 pid, Work work, qint64 untilMs = 0)
{
    double peak = residentMb(pid);
    QElapsedTimer t;
    t.start();
    QThread sampler;
    bool done = false;
    QObject::connect(&sampler, &QThread::started, [&] {
        while (!done || t.elapsed() < untilMs) {
            peak = std::max(peak, residentMb(pid));
            QThread::msleep(20);
        }
    });
    sampler.start();
    work();
    done = true;
    sampler.quit();
    sampler.wait();
    return std::max(peak, residentMb(pid));
}

// One request read to its end; returns the body's size.
qint64 readWholeList(quint16 port)
{
    const int fd = connectTo(port, 0);
    ::send(fd, kRequest.constData(), size_t(kRequest.size()), MSG_NOSIGNAL);
    QByteArray head;
    qint64 body = 0;
    qint64 length = -1;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        if (length < 0) {
            head.append(buffer.data(), int(n));
            const int end = head.indexOf("\r\n\r\n");
            if (end < 0)
                continue;
            const int at = head.toLower().indexOf("content-length: ");
            length = head.mid(at + 16, head.indexOf('\r', at) - at - 16).toLongLong();
            body = head.size() - end - 4;
        } else {
            body += n;
        }
        if (length >= 0 && body >= length)
            break;
    }
    ::close(fd);
    if (length < 0 || body < length)
        qFatal("the list was not answered whole: %s", head.left(400).constData());
    if (body < 1000)
        qFatal("the list was refused: %s", head.left(400).constData());
    return body;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int connections = argc > 1 ? atoi(argv[1]) : 12;
    const int devices = argc > 2 ? atoi(argv[2]) : 24000;
    const int stations = argc > 3 ? atoi(argv[3]) : 40;
    const QString amqpUrl = qEnvironmentVariable("TARVEX_BENCH_AMQP_URL");
    if (amqpUrl.isEmpty())
        qFatal("TARVEX_BENCH_AMQP_URL is not set: run bench/api_http/unread_lists_run.sh");

    QTemporaryDir dir;
    TarvexProcess server(dir.path(), iniText(dir.path(), amqpUrl));
    server.start(); // makes the schema
    if (server.httpPort() == 0)
        qFatal("the server did not listen");
    server.stop();
    storeDevices(dir.filePath(QStringLiteral("tarvex.db3")), devices, stations);
    server.start();
    const quint16 port = server.httpPort();
    if (port == 0)
        qFatal("the server did not listen");
    const qint64 pid = server.pid();
    std::printf("load average at start: %s\n", qPrintable(loadAverage()));
    QThread::sleep(3);
    const double idle = residentMb(pid);

    qint64 listBytes = 0;
    QElapsedTimer t;
    t.start();
    const double anchorPeak = peakWhile(pid, [&] { listBytes = readWholeList(port); });
    const qint64 anchorMs = t.elapsed();
    QThread::sleep(2);
    const double afterAnchor = residentMb(pid);

    std::vector<int> unread;
    const double unreadPeak = peakWhile(
        pid,
        [&] {
            for (int i = 0; i < connections; ++i) {
                const int fd = connectTo(port, 4096);
                ::send(fd, kRequest.constData(), size_t(kRequest.size()), MSG_NOSIGNAL);
                unread.push_back(fd);
            }
        },
        kHoldSecs * 1000);
    int ok = 0, refused = 0, other = 0;
    for (int fd : unread) {
        char status[13] = {};
        const ssize_t n = ::recv(fd, status, 12, MSG_PEEK | MSG_DONTWAIT);
        const QByteArray line(status, n > 0 ? int(n) : 0);
        if (line == "HTTP/1.1 200")
            ++ok;
        else if (line == "HTTP/1.1 503")
            ++refused;
        else
            ++other;
        ::close(fd);
    }
    std::printf("devices %d, %d stations each: the list as sent %.1f MB, read whole in %lld ms\n", devices, stations,
                double(listBytes) / 1e6, anchorMs);
    std::printf("resident MB: idle %.0f | one list read: peak %.0f (+%.0f), %.0f after | %d unread over %d s: "
                "peak %.0f (+%.0f above idle)\n",
                idle, anchorPeak, anchorPeak - idle, afterAnchor, connections, kHoldSecs, unreadPeak, unreadPeak - idle);
    std::printf("the %d unread connections: %d answered 200 (left unread), %d answered 503, %d nothing\n", connections, ok,
                refused, other);
    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    server.stop();
    return 0;
}
