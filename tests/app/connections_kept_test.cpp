// What an honest client holds stays with it in the running server: a reader taking its reply
// above the minimum rate is never cut, however long the kernel's send buffer hides its
// progress; connections that never finish their handshakes (bare TCP connections of many
// addresses, an address flooding TLS heads that never end) never push a finished connection
// out, and the flood is read a few at a time; and when the process's descriptors are full, an
// HTTP newcomer takes the room of the heaviest address the HTTP API can cut, not of an address
// that holds only the relay's. The server runs under a low open-file limit where it matters.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpSocket>

#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "broker_test_util.h"
#include "free_port.h"
#include "tarvex_run.h"
#include "test_certificate.h"
#include "test_env.h"
#include "ws_crowd.h"

namespace {

// Starts `run` with these GENERAL_SETTINGS, the spectrum relay on `relayPort` when given (with a
// certificate made in its directory) and an open-file limit of `fileLimit` when given; returns
// the HTTP API's port (0 when it does not listen).
quint16 startServer(TarvexRun& run, const QMap<QString, QString>& general, quint16 relayPort = 0, int fileLimit = 0)
{
    const QString tag = brokertest::unique(QStringLiteral("kept"));
    TarvexRun::Ini ini = run.baseIni(tag + ".stations", tag + ".ul");
    for (auto it = general.begin(); it != general.end(); ++it)
        ini["GENERAL_SETTINGS"][it.key()] = it.value();
    if (relayPort != 0) {
        const testcert::files cert = testcert::make(run.dir(), QStringLiteral("relay"));
        ini["SPECTRUM_SETTINGS"] = {
            {"PORT", QString::number(relayPort)}, {"CERT_PATH", cert.certificate}, {"KEY_PATH", cert.key}};
    }
    run.writeIni(ini);
    if (fileLimit > 0)
        run.startAs(QStringLiteral("prlimit"),
                    {QStringLiteral("--nofile=%1:%1").arg(fileLimit), QStringLiteral("--"), TarvexRun::program()});
    else
        run.start();
    const QString listening = QStringLiteral("HTTP API listening on port ");
    if (!run.waitForLog(listening) || (relayPort != 0 && !run.waitForLog("wss: WebSocketSsl_server listening on port"))) {
        ADD_FAILURE() << run.mainLog().toStdString();
        return 0;
    }
    return quint16(QRegularExpression(listening + QStringLiteral("(\\d+)")).match(run.mainLog()).captured(1).toUInt());
}

QString relayUrl(quint16 port)
{
    return QStringLiteral("wss://127.0.0.1:%1").arg(port);
}

// A blocking connection to 127.0.0.1:`port` from `from`, with a receive buffer of `receiveBuffer`
// bytes when given; -1 when none could be made.
int connectFrom(const char* from, quint16 port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(QHostAddress(QString::fromLatin1(from)).toIPv4Address());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from `fd` at `bytesPerSec` for `ms`, its first 4 KiB into `head`; returns what it read,
// -1 when the server closed.
qint64 readAtPace(int fd, qint64 bytesPerSec, int ms, QByteArray* head)
{
    QElapsedTimer t;
    t.start();
    qint64 read = 0;
    std::vector<char> buffer(64 * 1024);
    while (t.elapsed() < ms) {
        const qint64 due = t.elapsed() * bytesPerSec / 1000 - read;
        if (due <= 0) {
            ::usleep(10000);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1)
            continue;
        const ssize_t n = ::recv(fd, buffer.data(), size_t(qMin<qint64>(due, qint64(buffer.size()))), 0);
        if (n <= 0)
            return -1;
        if (head->size() < 4096)
            head->append(buffer.data(), int(qMin<qint64>(n, 4096 - head->size())));
        read += n;
    }
    return read;
}

// Reads from `fd` at full speed until `bytes` more came, the server closed or nothing came for
// 20 s; returns how many of `bytes` did not come.
qint64 readRest(int fd, qint64 bytes)
{
    std::vector<char> buffer(1 << 20);
    while (bytes > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1)
            break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        bytes -= n;
    }
    return bytes;
}

qint64 contentLength(const QByteArray& head)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("\r\ncontent-length: *(\\d+)"), QRegularExpression::CaseInsensitiveOption)
            .match(QString::fromLatin1(head));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// Stores `count` devices, each heard by one station, and the administrator "adm".
void storeDevices(TarvexRun& run, int count)
{
    SqliteFile db(run.path("tarvex.db3"));
    db.exec("INSERT INTO clients (apikey, role) VALUES ('adm', 0)");
    db.exec(QStringLiteral("WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < %1) "
                           "INSERT INTO radiomodems (id, vantri_ver, hw_type, protocol, bs_data, latitude, longitude, "
                           "geo_prec) SELECT id, 5, 'meter', 'vantri', "
                           "'[[1,5,120,15,1700000000,1700000100,1700000200,12,-101.5,-99.25]]', 0, 0, 0 FROM n")
                .arg(count));
}

// Bare TCP connections to `port`, one from each of `count` addresses (127.0.1.1 on), that never
// send a byte and are opened again as soon as the server closes them.
class Churners {
public:
    Churners(quint16 port, int count) : port_(port)
    {
        for (int i = 0; i < count; ++i)
            open(QStringLiteral("127.0.1.%1").arg(1 + i));
    }
    int reopened() const { return reopened_; }

private:
    void open(const QString& from)
    {
        auto* socket = new QTcpSocket(&owner_);
        socket->bind(QHostAddress(from), 0);
        QObject::connect(socket, &QTcpSocket::disconnected, &owner_, [this, socket, from] {
            socket->deleteLater();
            ++reopened_;
            open(from);
        });
        socket->connectToHost(QHostAddress::LocalHost, port_);
    }

    const quint16 port_;
    QObject owner_;
    int reopened_ = 0;
};

} // namespace

TEST(ConnectionsKept, AReaderTakingItsReplyAboveTheMinimumRateIsNeverCut)
{
    // Replies must be taken at 64 KiB/s once a second has passed; the readers take a list of
    // about 11 MB at 128 KiB/s. The kernel takes megabytes of it at once and is not writable
    // again until a third of its buffer is free: seconds at this pace.
    TarvexRun run;
    const quint16 port =
        startServer(run, {{"HTTP_REPLY_TIMEOUT_MSEC", "1000"}, {"HTTP_REPLY_MIN_BYTES_PER_SEC", "65536"}});
    ASSERT_NE(port, 0);
    storeDevices(run, 8000);
    struct Row {
        const char* name;
        int receiveBuffer; // 0: the system's, grown by the kernel
    } rows[] = {{"default receive buffer", 0}, {"16 KiB receive buffer", 16 * 1024}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int fd = connectFrom("127.0.0.1", port, row.receiveBuffer);
        ASSERT_GE(fd, 0);
        const QByteArray request = "GET /api/device?api_key=adm&limit=0 HTTP/1.1\r\nHost: t\r\n\r\n";
        ASSERT_EQ(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), request.size());
        QByteArray head;
        const qint64 paced = readAtPace(fd, 128 * 1024, 4000, &head);
        const qint64 length = contentLength(head);
        ASSERT_GT(length, 8 << 20) << head.left(300).toStdString();
        // Whatever the kernel held goes on coming after a cut: the reply ends short then.
        const qint64 headBytes = head.indexOf("\r\n\r\n") + 4;
        EXPECT_EQ(readRest(fd, length - (paced - headBytes)), 0) << "the reply came short: the reader was cut";
        ::close(fd);
    }
    EXPECT_FALSE(run.mainLog().contains("replies not taken at their minimum rate")) << run.mainLog().toStdString();
    EXPECT_EQ(run.terminate(), 0);
}

TEST(ConnectionsKept, BareConnectionsOfManyAddressesNeverPushANatsWebSocketsOut)
{
    // 256 descriptors: 128 for clients, of which the relay's cap is 64 connections. A NAT
    // holds 16 WebSockets; 80 addresses each hold a bare connection that never says hello,
    // opened again whenever it is closed.
    TarvexRun run;
    const quint16 relayPort = testenv::freePort();
    ASSERT_NE(startServer(run, {}, relayPort, 256), 0);
    WsCrowd nat(relayUrl(relayPort), QStringLiteral("127.0.0.2"), 16);
    ASSERT_EQ(nat.waitOpened(), 16) << nat.transcript().toStdString();
    Churners churners(relayPort, 80);
    testenv::processEventsFor(3000);
    EXPECT_EQ(nat.openNow(), 16) << run.mainLog().right(3000).toStdString();
    // The NAT opens one more meanwhile.
    EXPECT_GE(nat.openOne(), 0) << nat.transcript().toStdString();
    testenv::processEventsFor(1000);
    EXPECT_EQ(nat.openNow(), 17);
    EXPECT_FALSE(run.mainLog().contains("Spectrum relay: connection from 127.0.0.2 cut"));
    EXPECT_EQ(run.terminate(), 0);
}

TEST(ConnectionsKept, AnHttpNewcomerTakesTheRoomOfTheHeaviestHttpAddressNotOfTheRelays)
{
    // 256 descriptors: 128 for clients. One address holds 64 WebSockets on the relay, the most
    // it may; another keeps 64 HTTP connections alive, as many as it gets. A newcomer asks "stats".
    TarvexRun run;
    const quint16 relayPort = testenv::freePort();
    const quint16 port = startServer(run, {}, relayPort, 256);
    ASSERT_NE(port, 0);
    WsCrowd relayOnly(relayUrl(relayPort), QStringLiteral("127.0.0.9"), 64);
    ASSERT_EQ(relayOnly.waitOpened(), 64) << relayOnly.transcript().toStdString();
    std::vector<int> kept;
    for (int i = 0; i < 64; ++i) {
        const int fd = connectFrom("127.0.0.2", port);
        ASSERT_GE(fd, 0);
        const QByteArray request = "GET /api/stats HTTP/1.1\r\nHost: t\r\n\r\n";
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        char head[12] = {};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1 && ::recv(fd, head, sizeof head, 0) > 0)
            kept.push_back(fd);
        else
            ::close(fd);
    }
    EXPECT_GE(kept.size(), 32u);

    QProcess curl;
    curl.start("curl", {"-sS", "--max-time", "20", "--interface", "127.0.0.4", "-o", "/dev/null", "-w", "%{http_code}",
                        QStringLiteral("http://127.0.0.1:%1/api/stats").arg(port)});
    ASSERT_TRUE(curl.waitForFinished(30000));
    EXPECT_EQ(curl.readAllStandardOutput().toInt(), 200) << run.mainLog().right(3000).toStdString();
    EXPECT_EQ(relayOnly.openNow(), 64) << "the relay's connections are not the HTTP API's to cut";
    for (int fd : kept)
        ::close(fd);
    EXPECT_EQ(run.terminate(), 0);
}

TEST(ConnectionsKept, AnAddressFloodingHandshakesThatNeverEndIsReadAFewAtATime)
{
    TarvexRun run;
    const quint16 relayPort = testenv::freePort();
    ASSERT_NE(startServer(run, {}, relayPort), 0);
    // 32 connections of one address each begin a TLS record of 16 KiB and never end it.
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 32; ++i) {
        flood.push_back(std::make_unique<QTcpSocket>());
        flood.back()->bind(QHostAddress(QStringLiteral("127.0.0.5")), 0);
        flood.back()->connectToHost(QHostAddress::LocalHost, relayPort);
        ASSERT_TRUE(flood.back()->waitForConnected(5000));
        flood.back()->write(QByteArray::fromHex("1603014000") + QByteArray(100, '\x01'));
    }
    testenv::processEventsFor(500);
    const auto handshake = [&](const char* from) {
        auto s = std::make_unique<QSslSocket>();
        s->setPeerVerifyMode(QSslSocket::VerifyNone);
        s->bind(QHostAddress(QString::fromLatin1(from)), 0);
        s->connectToHostEncrypted(QStringLiteral("127.0.0.1"), relayPort);
        return s;
    };
    // Another address's handshake goes on at once; one more of the flooding address waits its turn.
    auto sameAddress = handshake("127.0.0.5");
    auto other = handshake("127.0.0.6");
    ASSERT_TRUE(testenv::waitUntil([&] { return other->isEncrypted(); }, 10000));
    testenv::processEventsFor(500);
    EXPECT_FALSE(sameAddress->isEncrypted()) << "read before the flood's connections of its address";
    // The flood leaves: its address's turn comes.
    flood.clear();
    EXPECT_TRUE(testenv::waitUntil([&] { return sameAddress->isEncrypted(); }, 10000));
    EXPECT_EQ(run.terminate(), 0);
}

TEST(ConnectionsKept, HandshakesOfEitherServerGiveWayToANewcomerOfTheOther)
{
    // 256 descriptors: 128 for clients. 65 addresses each open two bare connections to one server,
    // which never send a byte: more than the descriptors hold. A newcomer of another address
    // comes to the other server.
    struct Row {
        const char* name;
        bool fillRelay;          // else the HTTP API
        const char* holderCut;   // the line of a holder cut in its handshakes
    } rows[] = {
        {"relay handshakes, an HTTP newcomer", true, "Spectrum relay: connection from 127.0.2."},
        {"HTTP connections without a head, a relay newcomer", false, "HTTP connection from 127.0.2."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TarvexRun run;
        const quint16 relayPort = testenv::freePort();
        const quint16 port = startServer(run, {}, relayPort, 256);
        ASSERT_NE(port, 0);
        std::vector<int> held;
        for (int i = 0; i < 65; ++i)
            for (int j = 0; j < 2; ++j) {
                const QByteArray from = "127.0.2." + QByteArray::number(1 + i);
                const int fd = connectFrom(from.constData(), row.fillRelay ? relayPort : port);
                ASSERT_GE(fd, 0);
                held.push_back(fd);
            }
        // Full: a filler found no room, or made one of its kind give way.
        ASSERT_TRUE(testenv::waitUntil([&] {
            const QString log = run.mainLog();
            return log.contains("refused: no room for it in the 128 descriptors") || log.contains(row.holderCut);
        })) << run.mainLog().right(3000).toStdString();

        if (row.fillRelay) {
            QProcess curl;
            curl.start("curl", {"-sS", "--max-time", "20", "--interface", "127.0.0.4", "-o", "/dev/null", "-w",
                                "%{http_code}", QStringLiteral("http://127.0.0.1:%1/api/stats").arg(port)});
            ASSERT_TRUE(curl.waitForFinished(30000));
            EXPECT_EQ(curl.readAllStandardOutput().toInt(), 200) << run.mainLog().right(3000).toStdString();
        } else {
            WsCrowd newcomer(relayUrl(relayPort), QStringLiteral("127.0.0.4"), 1);
            EXPECT_EQ(newcomer.waitOpened(), 1) << newcomer.transcript().toStdString()
                                                << run.mainLog().right(3000).toStdString();
        }
        EXPECT_TRUE(testenv::waitUntil([&] { return run.mainLog().contains(row.holderCut); }))
            << run.mainLog().right(3000).toStdString();
        for (int fd : held)
            ::close(fd);
        EXPECT_EQ(run.terminate(), 0);
    }
}
