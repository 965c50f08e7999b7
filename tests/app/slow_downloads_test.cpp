// Slow downloads of a static file against the running server under a low open-file limit (set
// on the server's process): many addresses each hold the most connections they may, each
// connection a download of a large file that the client takes nothing of. The server lives,
// answers another address's "stats" and a whole download of the file, and never answers the
// file, which exists, 404 (for want of a descriptor or otherwise).
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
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

constexpr int kServerFileLimit = 512;
constexpr int kPerAddress = 64; // HTTP_MAX_CONNECTIONS_PER_ADDRESS by default
constexpr qint64 kFileBytes = 16 << 20;
const QByteArray kGetFile = "GET /large.bin HTTP/1.1\r\nHost: test\r\n\r\n";

// A non-blocking connection to 127.0.0.1:`port` from 127.0.0.`from`, with a receive buffer of
// 4 KiB (the kernel doubles it) when `slow`; -1 when none could be made.
int connectFrom(int from, quint16 port, bool slow)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int buffer = 4096;
    if (slow)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + quint32(from));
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

bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

// One GET on a fresh connection from 127.0.0.`from`, read to its end (the server closes after
// it): the status and the bytes of the body; status 0 when no reply came within `timeoutMs`.
struct Reply {
    int status = 0;
    qint64 bodyBytes = 0;
};
Reply get(int from, quint16 port, const QByteArray& path, int timeoutMs)
{
    Reply reply;
    const int fd = connectFrom(from, port, false);
    if (fd < 0)
        return reply;
    QElapsedTimer t;
    t.start();
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
    QByteArray head;
    qint64 received = 0;
    bool sent = false;
    char buffer[1 << 16];
    while (t.elapsed() < timeoutMs) {
        if (!sent) {
            if (!waitFor(fd, POLLOUT, 100))
                continue;
            sent = ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size();
            if (!sent)
                break;
        }
        if (!waitFor(fd, POLLIN, 100))
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        if (reply.status == 0) {
            head.append(buffer, int(n));
            const int end = head.indexOf("\r\n\r\n");
            if (end < 0)
                continue;
            reply.status = head.mid(9, 3).toInt();
            received = head.size() - end - 4;
        } else {
            received += n;
        }
    }
    ::close(fd);
    reply.bodyBytes = received;
    return reply;
}

// Downloads of the file that take nothing but the reply's first bytes.
class SlowDownloads {
public:
    ~SlowDownloads()
    {
        for (int fd : fds_)
            ::close(fd);
    }

    void open(int from, quint16 port, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = connectFrom(from, port, true);
            ASSERT_GE(fd, 0) << "from 127.0.0." << from;
            fds_.push_back(fd);
            unsent_.push_back(true);
        }
    }

    // Sends each request once its connection is up; true once every one has been sent and has
    // either a reply begun or been closed by the server.
    bool settled()
    {
        bool all = true;
        for (size_t i = 0; i < fds_.size(); ++i) {
            if (unsent_[i]) {
                if (!waitFor(fds_[i], POLLOUT, 0)) {
                    all = false;
                    continue;
                }
                ::send(fds_[i], kGetFile.constData(), size_t(kGetFile.size()), MSG_NOSIGNAL);
                unsent_[i] = false;
            }
            if (!waitFor(fds_[i], POLLIN, 0))
                all = false;
        }
        return all;
    }

    // The statuses the replies begun so far carry (0: closed or reset without a reply).
    std::vector<int> statuses() const
    {
        std::vector<int> found;
        for (int fd : fds_) {
            char head[12];
            const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
            if (n == sizeof head)
                found.push_back(QByteArray(head + 9, 3).toInt());
            else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                found.push_back(0);
        }
        return found;
    }

private:
    std::vector<int> fds_;
    std::vector<bool> unsent_;
};

void raiseOwnFileLimit()
{
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

} // namespace

TEST(SlowDownloads, UnderALowOpenFileLimitTheServerLivesAndAnswersAnotherAddress)
{
    struct Row {
        const char* name;
        QMap<QString, QString> general;
        int addresses; // 127.0.0.2 on, each with kPerAddress downloads
    };
    const Row rows[] = {
        // Half the limit: the downloads fill the overall cap.
        {"the default caps", {}, 4},
        // Past what the descriptors allow: the budget of descriptors is what binds.
        {"a connection cap above the descriptors", {{"HTTP_MAX_CONNECTIONS", "5000"}}, 8},
    };
    raiseOwnFileLimit();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TarvexRun run;
        ASSERT_TRUE(QDir(run.dir()).mkpath(QStringLiteral("ui")));
        {
            QFile file(run.path(QStringLiteral("ui/large.bin")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_TRUE(file.resize(kFileBytes)); // zeros, without writing them
        }
        TarvexRun::Ini ini =
            run.baseIni(brokertest::unique(QStringLiteral("downloads.stations")), brokertest::unique("downloads.ul"));
        for (auto it = row.general.begin(); it != row.general.end(); ++it)
            ini["GENERAL_SETTINGS"][it.key()] = it.value();
        ini["GENERAL_SETTINGS"]["HTTP_KEEP_ALIVE_TIMEOUT_MSEC"] = "600000";
        run.writeIni(ini);
        // The limit of the server's process, soft and hard: it cannot raise it.
        run.startAs(QStringLiteral("prlimit"),
                    {QStringLiteral("--nofile=%1:%1").arg(kServerFileLimit), QStringLiteral("--"), TarvexRun::program()});
        const QString listening = QStringLiteral("HTTP API listening on port ");
        ASSERT_TRUE(run.waitForLog(listening)) << run.mainLog().toStdString() << run.stdErr().toStdString();
        ASSERT_TRUE(run.mainLog().contains(QStringLiteral("Open-file limit %1").arg(kServerFileLimit)))
            << run.mainLog().toStdString();
        const quint16 port =
            quint16(QRegularExpression(listening + QStringLiteral("(\\d+)")).match(run.mainLog()).captured(1).toUInt());

        // An address at a time: a burst past the listener's backlog would only wait for SYN retries.
        SlowDownloads downloads;
        for (int a = 0; a < row.addresses; ++a) {
            downloads.open(2 + a, port, kPerAddress);
            const bool settled = testenv::waitUntil([&] { return downloads.settled() || !run.running(); }, 30000);
            ASSERT_TRUE(settled && run.running()) << "127.0.0." << 2 + a << ": " << run.stdErr().toStdString();
        }

        const int other = 100;
        EXPECT_EQ(get(other, port, "/api/stats", 20000).status, 200);
        const Reply whole = get(other, port, "/large.bin", 60000);
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(whole.bodyBytes, kFileBytes);
        for (int status : downloads.statuses())
            EXPECT_TRUE(status == 200 || status == 503 || status == 0) << status;
        EXPECT_TRUE(run.running()) << run.stdErr().toStdString();
        EXPECT_EQ(run.terminate(), 0) << run.stdErr().toStdString();
    }
}
