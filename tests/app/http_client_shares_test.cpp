// One HTTP client's weight never lands on another, in the running server: bodies announced large
// and trickled in from one address hold nothing of the room another address's POSTs need (with
// tokens required they are refused 401 at their head), and large bodies held by several
// addresses never take the room kept for small ones; a client leaving large replies unread is
// refused the next one while another address holds one too, and another address is served; many addresses doing so together
// are refused before their replies are made, the replies being made counting in the ceiling; a large static file goes out as it is read, four at
// once to one address; a reply is bounded by the bytes it is sent as (the indented text), not its
// compact size; and a flood of refused requests writes a line every 10 s at most, not a line each.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <vector>

#include "broker_test_util.h"
#include "tarvex_run.h"
#include "test_env.h"

namespace {

const char* const kOtherAddress = "127.0.0.2"; // another client: a peer of its own to the server
const QString kSiteKey = QStringLiteral("site key of this test: 32 bytes."); // HTTP_TOKEN_SIGN_KEY

// Starts `run` with these GENERAL_SETTINGS; returns the HTTP port it listens on (0 when it does not).
quint16 startServer(TarvexRun& run, const QMap<QString, QString>& general = {})
{
    return run.startListening(brokertest::unique(QStringLiteral("shares")), general);
}

// A bearer token for `key`, valid for an hour, as the site's token issuer signs it.
QByteArray token(const QString& key)
{
    const QByteArray p1 = QByteArray(R"({"alg":"HS256","typ":"JWT"})").toBase64();
    const QByteArray p2 =
        QStringLiteral(R"({"exp": %1, "apiKey": "k"})").arg(QDateTime::currentSecsSinceEpoch() + 3600).toUtf8().toBase64();
    const QByteArray mac =
        QMessageAuthenticationCode::hash(p1 + "." + p2, key.toUtf8(), QCryptographicHash::Md5).toHex();
    return p1 + "." + p2 + "." + mac.toBase64(QByteArray::Base64UrlEncoding);
}

struct Reply {
    int status = 0; // 0: none (closed, reset, timed out)
    QByteArray body;
};

// One request with curl from `from` (an address of this host), run to its end.
Reply curl(const QString& method, const QString& url, const QByteArray& body = {}, const QStringList& extra = {},
           const QString& from = QString())
{
    QStringList args{"-sS", "-g", "--max-time", "60", "-X", method, "-w", "\n%{http_code}"};
    if (!from.isEmpty())
        args << "--interface" << from;
    if (!body.isEmpty())
        args << "-H" << "Expect:" << "--data-binary" << QString::fromLatin1(body);
    QProcess p;
    p.start("curl", args + extra + QStringList{url});
    EXPECT_TRUE(p.waitForFinished(90000));
    const QByteArray out = p.readAllStandardOutput();
    const int cut = out.lastIndexOf('\n');
    return {out.mid(cut + 1).toInt(), out.left(std::max(cut, 0))};
}

QString url(quint16 port, const QString& pathAndQuery)
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery);
}

// A connection from 127.0.0.1 that announces the largest body and sends one byte of it.
std::unique_ptr<QTcpSocket> trickler(quint16 port, const QByteArray& extraHeaders = {})
{
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(s->waitForConnected(5000));
    s->write("POST /api/stats HTTP/1.1\r\nHost: t\r\nContent-Length: 67108864\r\n" + extraHeaders + "\r\n{");
    EXPECT_TRUE(s->waitForBytesWritten(5000));
    return s;
}

// Everything a socket gets until the server closes it (or the time runs out).
QByteArray readUntilClosed(QTcpSocket& s, int timeoutMs = 10000)
{
    QElapsedTimer t;
    t.start();
    QByteArray in;
    while (s.state() == QAbstractSocket::ConnectedState && t.elapsed() < timeoutMs) {
        s.waitForReadyRead(100);
        in += s.readAll();
    }
    return in + s.readAll();
}

int statusOf(const QByteArray& reply)
{
    return reply.startsWith("HTTP/1.1 ") ? reply.mid(9, 3).toInt() : 0;
}

// Stores `count` devices (ids 1..count, every one heard by `stations` stations) and the
// administrator "adm".
void storeDevices(TarvexRun& run, int count, int stations)
{
    QStringList heard;
    for (int i = 1; i <= stations; ++i)
        heard << QStringLiteral("[%1,5,120,15,1700000000,1700000100,1700000200,12,-101.5,-99.25]").arg(i);
    SqliteFile db(run.path("tarvex.db3"));
    db.exec("INSERT INTO clients (apikey, role) VALUES ('adm', 0)");
    db.exec(QStringLiteral("WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < %1) "
                           "INSERT INTO radiomodems (id, vantri_ver, hw_type, protocol, bs_data, latitude, longitude, geo_prec) "
                           "SELECT id, 5, 'meter', 'vantri', '[%2]', 0, 0, 0 FROM n")
                .arg(count)
                .arg(heard.join(',')));
}

const QByteArray kWholeList = "GET /api/device?api_key=adm&limit=0 HTTP/1.1\r\nHost: t\r\n\r\n";

// `count` connections, one from each address from 127.0.0.2 on, each asking for the whole device
// list and reading nothing of it: small buffers, so the rest waits unsent in the server.
std::vector<std::unique_ptr<QTcpSocket>> askListFromAddresses(quint16 port, int count)
{
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        EXPECT_TRUE(s->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i))));
        s->setReadBufferSize(16 * 1024);
        s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
        s->connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(s->waitForConnected(5000));
        s->write(kWholeList);
        EXPECT_TRUE(s->waitForBytesWritten(5000));
        clients.push_back(std::move(s));
    }
    return clients;
}

// How many of `clients` were answered: their list starts to come; every other one must be
// answered 503 because no room is left for it.
int answeredOf(const std::vector<std::unique_ptr<QTcpSocket>>& clients)
{
    int answered = 0;
    for (const auto& c : clients) {
        QElapsedTimer t;
        t.start();
        while (c->bytesAvailable() < 12 && t.elapsed() < 60000)
            c->waitForReadyRead(100);
        const QByteArray head = c->peek(4096);
        if (statusOf(head) == 200) {
            ++answered;
            continue;
        }
        EXPECT_EQ(statusOf(head), 503) << head.left(300).toStdString();
        EXPECT_TRUE(head.contains("No room now")) << head.left(600).toStdString();
    }
    return answered;
}

// How many of `clients` get their list whole when they read it at last: an answered one that
// gave way to another address's list later (stalled for a second) was cut and ends short.
int wholeOf(const std::vector<std::unique_ptr<QTcpSocket>>& clients)
{
    int whole = 0;
    for (const auto& c : clients) {
        if (statusOf(c->peek(12)) != 200)
            continue;
        c->setReadBufferSize(0);
        QByteArray head;
        qint64 body = 0;
        qint64 length = -1;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 60000 && (length < 0 || body < length)) {
            if (c->bytesAvailable() == 0 && !c->waitForReadyRead(1000)
                && c->state() != QAbstractSocket::ConnectedState)
                break;
            const QByteArray bytes = c->readAll();
            if (length >= 0) {
                body += bytes.size();
                continue;
            }
            head += bytes;
            const int end = head.indexOf("\r\n\r\n");
            if (end < 0)
                continue;
            const int at = head.toLower().indexOf("content-length:");
            length = head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            body = head.size() - end - 4;
        }
        whole += length >= 0 && body == length ? 1 : 0;
    }
    return whole;
}

} // namespace

TEST(HttpClientShares, BodiesTrickledFromOneAddressLeaveRoomForAnotherAddress)
{
    struct Row {
        const char* name;
        QMap<QString, QString> general;
        int trickleStatus; // what the tricklers get while they trickle: 0 nothing yet
        QStringList otherHeaders;
    };
    const Row rows[] = {
        {"no token required: the trickles hold only what they sent", {}, 0, {}},
        {"tokens required: the trickles are refused at their head",
         {{"HTTP_REQUIRE_TOKEN", "true"}, {"HTTP_TOKEN_SIGN_KEY", kSiteKey}}, 401,
         {"-H", "Authorization: Bearer " + QString::fromLatin1(token(kSiteKey))}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TarvexRun run;
        const quint16 port = startServer(run, row.general);
        ASSERT_NE(port, 0);
        // Four of the largest bodies fill HTTP_MAX_BUFFERED_BODIES_SIZE when announced lengths count.
        std::vector<std::unique_ptr<QTcpSocket>> trickles;
        for (int i = 0; i < 4; ++i)
            trickles.push_back(trickler(port));
        for (auto& t : trickles) {
            if (row.trickleStatus != 0) {
                EXPECT_EQ(statusOf(readUntilClosed(*t)), row.trickleStatus);
            } else {
                t->waitForReadyRead(300);
                EXPECT_TRUE(t->readAll().isEmpty());
                EXPECT_EQ(t->state(), QAbstractSocket::ConnectedState);
            }
        }
        for (int i = 0; i < 10; ++i) {
            const Reply r = curl("POST", url(port, "/api/stats"), "{}", row.otherHeaders, kOtherAddress);
            EXPECT_EQ(r.status, 200) << i << ": " << r.body.left(200).toStdString();
        }
        EXPECT_EQ(run.terminate(), 0);
    }
}

TEST(HttpClientShares, AddressesHoldingLargeBodiesLeaveRoomForAnotherAddressesCommands)
{
    // Four addresses each send all but the last byte of the largest body at once and hold it,
    // as uploads kept at the minimum rate would; together they could fill the whole budget.
    constexpr int kBody = 1024 * 1024;
    TarvexRun run;
    const quint16 port = startServer(run, {{"HTTP_MAX_BODY_SIZE", QString::number(kBody)},
                                           {"HTTP_MAX_BUFFERED_BODIES_SIZE", QString::number(4 * kBody)},
                                           {"HTTP_SMALL_BODIES_ROOM", QString::number(kBody / 2)}});
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<QTcpSocket>> holders;
    for (int i = 0; i < 4; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        ASSERT_TRUE(s->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i))));
        s->connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(s->waitForConnected(5000));
        s->write("POST /api/stats HTTP/1.1\r\nHost: t\r\nContent-Length: " + QByteArray::number(kBody) + "\r\n\r\n"
                 + QByteArray(kBody - 1, ' '));
        while (s->bytesToWrite() > 0 && s->waitForBytesWritten(5000)) {
        }
        holders.push_back(std::move(s));
    }
    // Large bodies together hold at most the budget less the room kept for small ones: one of
    // the four at least is refused.
    const auto refused = [&holders] {
        return std::count_if(holders.begin(), holders.end(), [](const auto& h) { return statusOf(h->peek(12)) == 503; });
    };
    EXPECT_TRUE(testenv::waitUntil([&] {
        for (auto& h : holders)
            h->waitForReadyRead(10);
        return refused() >= 1;
    }));

    // Another address's commands, of 4 KiB each, find the room kept for them.
    const QByteArray command = "{" + QByteArray(4094, ' ') + "}";
    for (int i = 0; i < 20; ++i) {
        const Reply r = curl("POST", url(port, "/api/stats"), command, {}, "127.0.0.6");
        EXPECT_EQ(r.status, 200) << i << ": " << r.body.left(300).toStdString();
    }
    EXPECT_EQ(run.terminate(), 0);
}

TEST(HttpClientShares, ManyAddressesLeavingLargeRepliesUnreadAreRefusedBeforeTheRepliesAreMade)
{
    // One address may leave 12 MB unread, all clients together 24 MB; eight addresses each ask
    // for a list of about 13 MB and read none of it.
    TarvexRun run;
    const quint16 port = startServer(
        run, {{"HTTP_MAX_UNSENT_REPLY_BYTES_PER_ADDRESS", "12000000"}, {"HTTP_MAX_UNSENT_REPLY_BYTES", "24000000"}});
    ASSERT_NE(port, 0);
    storeDevices(run, 1000, 30);
    const auto clients = askListFromAddresses(port, 8);
    const int answered = answeredOf(clients);
    const int refused = int(clients.size()) - answered;
    EXPECT_GE(answered, 1);
    EXPECT_GE(refused, 1);
    // No reply was made whole only to be refused: the refused ones stopped as they passed the
    // room, the answered ones were written once made.
    EXPECT_FALSE(run.mainLog().contains("withheld")) << run.mainLog().right(2000).toStdString();
    EXPECT_EQ(run.terminate(), 0);
}

TEST(HttpClientShares, RepliesBeingMadeCountInTheCeilingWithThoseLeftUnread)
{
    // All clients together may hold 88 MB of replies; eight addresses ask at once for a list of
    // about 40 MB each and read none of it. Being made, a list holds its sent text and the compact
    // one it is made from, about 70 MB, so one made and one being made pass the ceiling. The command threads make four at a time: the lists
    // being made and those left unread never pass the ceiling together, so one list comes whole
    // when they are read at last (one answered may have been cut for a later one once stalled),
    // in every round (how many are made at the same moment varies from round to round).
    TarvexRun run;
    const quint16 port = startServer(
        run, {{"HTTP_MAX_UNSENT_REPLY_BYTES_PER_ADDRESS", "44000000"}, {"HTTP_MAX_UNSENT_REPLY_BYTES", "88000000"}});
    ASSERT_NE(port, 0);
    storeDevices(run, 3000, 30);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto clients = askListFromAddresses(port, 8);
        EXPECT_GE(answeredOf(clients), 1);
        EXPECT_EQ(wholeOf(clients), 1);
        clients.clear();
        // The room comes back once they are gone: a list read whole is answered again.
        QElapsedTimer t;
        t.start();
        Reply whole;
        while (whole.status != 200 && t.elapsed() < 30000)
            whole = curl("GET", url(port, "/api/device?api_key=adm&limit=0"), {}, {}, "127.0.0.20");
        ASSERT_EQ(whole.status, 200);
    }
    EXPECT_EQ(run.terminate(), 0);
}

TEST(HttpClientShares, ALargeStaticFileGoesOutAsItIsReadFourAtOnceToOneAddress)
{
    // 50 MB, four downloads at once from one address, each read at 20 MB/s: the file would count
    // whole against the address's unread bytes four times over if it were held whole.
    TarvexRun run;
    QDir(run.dir()).mkpath("ui");
    QByteArray content(50 * 1000 * 1000, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((quint32(i) * 2654435761u) >> 24);
    {
        QFile file(run.path("ui/large.bin"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }
    const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Md5);
    const quint16 port = startServer(run);
    ASSERT_NE(port, 0);

    std::vector<std::unique_ptr<QProcess>> downloads;
    for (int i = 0; i < 4; ++i) {
        downloads.push_back(std::make_unique<QProcess>());
        downloads.back()->start("curl", {"-sS", "--max-time", "60", "--limit-rate", "20M", "-o",
                                         run.path(QStringLiteral("got%1").arg(i)), "-w", "%{http_code}",
                                         url(port, "/large.bin")});
    }
    // Commands are answered meanwhile.
    const auto downloading = [&downloads] {
        bool any = false;
        for (auto& p : downloads)
            any = (p->state() != QProcess::NotRunning && !p->waitForFinished(50)) || any;
        return any;
    };
    int statsAnswered = 0;
    QElapsedTimer t;
    t.start();
    while (downloading() && t.elapsed() < 90000)
        statsAnswered += curl("GET", url(port, "/api/stats")).status == 200 ? 1 : 0;
    EXPECT_GE(statsAnswered, 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(downloads[i]->readAllStandardOutput(), "200") << i;
        QFile got(run.path(QStringLiteral("got%1").arg(i)));
        ASSERT_TRUE(got.open(QIODevice::ReadOnly)) << i;
        EXPECT_EQ(got.size(), content.size()) << i;
        EXPECT_EQ(QCryptographicHash::hash(got.readAll(), QCryptographicHash::Md5), digest) << i;
    }
    EXPECT_EQ(run.terminate(), 0);
}

TEST(HttpClientShares, ReplyIsBoundedByTheBytesItIsSentAs)
{
    TarvexRun run;
    const quint16 port = startServer(run, {{"HTTP_MAX_REPLY_BYTES", "20000"}});
    ASSERT_NE(port, 0);
    storeDevices(run, 2000, 0);
    // 2000 identifiers: about 10 kB compact, within the bound with the room kept for an
    // envelope; about 28 kB as sent, one to a line.
    const Reply all = curl("GET", url(port, "/api/device?api_key=adm&list=true&limit=0"));
    EXPECT_EQ(all.status, 500);
    EXPECT_TRUE(QRegularExpression(R"(^Reply too large: \d+ bytes as sent, above the maximum reply size of 20000 bytes)")
                    .match(QString::fromUtf8(all.body))
                    .hasMatch())
        << all.body.left(300).toStdString();
    // A page that fits as sent is answered as ever.
    const Reply page = curl("GET", url(port, "/api/device?api_key=adm&list=true&limit=500"));
    EXPECT_EQ(page.status, 200);
    EXPECT_LE(page.body.size(), 20000);
    EXPECT_EQ(QJsonDocument::fromJson(page.body).object().value("modems").toInt(), 500);
    EXPECT_EQ(run.terminate(), 0);
}

// Sends `request` on `socket` and reads no more than the head of its 200 reply: the rest waits
// unsent in the server, as loopback's small buffers take little of it.
::testing::AssertionResult askAndLeaveUnread(QTcpSocket& socket, quint16 port, const QByteArray& request)
{
    socket.setReadBufferSize(16 * 1024);
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return ::testing::AssertionFailure() << "not connected";
    socket.write(request);
    if (!socket.waitForReadyRead(30000))
        return ::testing::AssertionFailure() << "no reply";
    const int status = statusOf(socket.peek(12));
    if (status != 200)
        return ::testing::AssertionFailure() << "answered " << status << ": " << socket.peek(600).toStdString();
    return ::testing::AssertionSuccess();
}

TEST(HttpClientShares, AnAddressLeavingALargeReplyUnreadIsRefusedTheNextOthersAreServed)
{
    TarvexRun run;
    const quint16 port = startServer(run, {{"HTTP_MAX_UNSENT_REPLY_BYTES_PER_ADDRESS", "1000000"}});
    ASSERT_NE(port, 0);
    storeDevices(run, 1000, 30); // a list of about 10 MB as sent: more than loopback's buffers take
    const QByteArray list = "GET /api/device?api_key=adm&limit=0 HTTP/1.1\r\nHost: t\r\n\r\n";

    // A third address leaves the list unread: the share binds while another address holds any.
    QTcpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress(QStringLiteral("127.0.0.3"))));
    ASSERT_TRUE(askAndLeaveUnread(holder, port, list));

    // The first reply goes out, however large: nothing of its address waited before it.
    QTcpSocket reader;
    ASSERT_TRUE(askAndLeaveUnread(reader, port, list));

    // The same address again, while the first is unread: withheld, and the connection closed.
    QTcpSocket greedy;
    greedy.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(greedy.waitForConnected(5000));
    greedy.write(list);
    const QByteArray refused = readUntilClosed(greedy, 30000);
    EXPECT_EQ(statusOf(refused), 503) << refused.left(300).toStdString();
    EXPECT_NE(greedy.state(), QAbstractSocket::ConnectedState);

    // Another address is served in full, and so is the first client once it reads.
    const Reply other = curl("GET", url(port, "/api/device?api_key=adm&limit=0"), {}, {}, kOtherAddress);
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(other.body).array().size(), 1000);
    reader.setReadBufferSize(0);
    QByteArray first = reader.readAll();
    const int headEnd = first.indexOf("\r\n\r\n");
    const int length = QRegularExpression("Content-Length: (\\d+)").match(QString::fromLatin1(first.left(headEnd))).captured(1).toInt();
    while (first.size() < headEnd + 4 + length && reader.waitForReadyRead(10000))
        first += reader.readAll();
    EXPECT_EQ(first.mid(headEnd + 4), other.body);
    EXPECT_EQ(run.terminate(), 0);
}

TEST(HttpClientShares, TwentyThousandRefusedRequestsWriteAFewLines)
{
    TarvexRun run;
    // Connections just closed count for their address until their sockets are gone: the cap is
    // lifted so that every request reaches the request reader.
    const quint16 port = startServer(run, {{"HTTP_MAX_CONNECTIONS_PER_ADDRESS", "1000"}});
    ASSERT_NE(port, 0);
    const qint64 before = QFileInfo(run.path("main.log")).size();

    // A method no server knows, on a connection of its own each (a refusal closes it), 32 at a
    // time.
    constexpr int kRequests = 20000;
    constexpr int kAtOnce = 32;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int answered = 0;
    for (int sent = 0; sent < kRequests; sent += kAtOnce) {
        std::vector<int> fds;
        for (int i = 0; i < kAtOnce; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << errno;
            const char request[] = "BREW /api/stats HTTP/1.1\r\n\r\n";
            ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        for (int fd : fds) {
            char reply[256];
            QByteArray got;
            ssize_t n;
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 10000) > 0 && (n = ::recv(fd, reply, sizeof reply, 0)) > 0)
                got.append(reply, int(n));
            answered += got.startsWith("HTTP/1.1 400 ") ? 1 : 0;
            ::close(fd);
        }
    }
    EXPECT_EQ(answered, kRequests);
    ASSERT_TRUE(run.waitForLog("refused with 400"));
    const qint64 grown = QFileInfo(run.path("main.log")).size() - before;
    // One line at once, then one every 10 s at most: a few hundred bytes each.
    EXPECT_LT(grown, 20000) << run.mainLog().right(2000).toStdString();
    EXPECT_TRUE(run.mainLog().contains("refused (400: 1) so since the last such line, at most one line every 10 s"))
        << run.mainLog().right(2000).toStdString();
    EXPECT_EQ(run.terminate(), 0);
}

// A connection from 127.0.0.`from` that announces `declared` bytes of body and sends `sent` of
// them, all handed to the kernel.
std::unique_ptr<QTcpSocket> holdBody(quint16 port, int from, int declared, int sent)
{
    auto s = std::make_unique<QTcpSocket>();
    EXPECT_TRUE(s->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(from))));
    s->connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(s->waitForConnected(5000));
    s->write("POST /api/stats HTTP/1.1\r\nHost: t\r\nContent-Length: " + QByteArray::number(declared) + "\r\n\r\n"
             + QByteArray(sent, ' '));
    while (s->bytesToWrite() > 0 && s->waitForBytesWritten(5000)) {
    }
    return s;
}

TEST(HttpClientShares, BodiesHeldByAFewAddressesGiveWayToAnotherAddressesCommand)
{
    // 4 MiB in all, 1 MiB kept for small bodies. Three addresses fill the large room with bodies
    // of 1 MiB; eight addresses hold two bodies of 65,000 bytes each (130,000 each, far under an
    // address's share); another takes what is left but 1,579 bytes. All at the minimum rate:
    // nothing is cut for its pace meanwhile.
    TarvexRun run;
    const quint16 port = startServer(run, {{"HTTP_MAX_BODY_SIZE", "1048576"},
                                           {"HTTP_MAX_BUFFERED_BODIES_SIZE", "4194304"},
                                           {"HTTP_SMALL_BODIES_ROOM", "1048576"},
                                           {"HTTP_BODY_TIMEOUT_MSEC", "600000"},
                                           {"HTTP_SMALL_BODY_TIMEOUT_MSEC", "600000"}});
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<QTcpSocket>> large, small;
    for (int from = 2; from <= 4; ++from)
        large.push_back(holdBody(port, from, 1048576, 1048575));
    for (int from = 5; from <= 12; ++from)
        for (int i = 0; i < 2; ++i)
            small.push_back(holdBody(port, from, 65535, 65000));
    small.push_back(holdBody(port, 13, 8000, 7000));
    // A request without a body takes no room: once it is answered, the bodies before it are in.
    ASSERT_EQ(curl("GET", url(port, "/api/stats"), {}, {}, "127.0.0.14").status, 200);

    // Another address's commands of 4 KiB: the heaviest small holder's oldest body gives way.
    const QByteArray command = "{" + QByteArray(4094, ' ') + "}";
    for (int i = 0; i < 10; ++i) {
        const Reply r = curl("POST", url(port, "/api/stats"), command, {}, "127.0.0.14");
        EXPECT_EQ(r.status, 200) << i << ": " << r.body.left(300).toStdString();
    }
    int gaveWay = 0;
    for (auto& s : small) {
        s->waitForReadyRead(50);
        gaveWay += statusOf(s->peek(12)) == 503 ? 1 : 0;
    }
    EXPECT_GE(gaveWay, 1);
    for (auto& s : large)
        EXPECT_EQ(s->state(), QAbstractSocket::ConnectedState) << "a large body never gives way to a small one";
    EXPECT_TRUE(run.waitForLog("cut after it gave way"));
    EXPECT_EQ(run.terminate(), 0);
}

TEST(HttpClientShares, RepliesLeftUnreadGiveWayToAnotherAddressesList)
{
    // All clients may hold 38 MB of replies; two addresses each leave a list of about 10 MB unread.
    // A list being made holds about 18 MB (its sent text and the compact one it is made from): room
    // for the second beside the first, not for a third beside both. Another address's list read at
    // full speed finds room: one of them gives way once stalled.
    TarvexRun run;
    const quint16 port = startServer(
        run, {{"HTTP_MAX_UNSENT_REPLY_BYTES_PER_ADDRESS", "19000000"}, {"HTTP_MAX_UNSENT_REPLY_BYTES", "38000000"}});
    ASSERT_NE(port, 0);
    storeDevices(run, 1000, 30);
    const QByteArray list = "GET /api/device?api_key=adm&limit=0 HTTP/1.1\r\nHost: t\r\n\r\n";
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int from = 2; from <= 3; ++from) {
        slow.push_back(std::make_unique<QTcpSocket>());
        ASSERT_TRUE(slow.back()->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(from))));
        ASSERT_TRUE(askAndLeaveUnread(*slow.back(), port, list));
    }

    // Until a stalled list gives way the honest one may be refused; it is answered in the end.
    Reply honest;
    QElapsedTimer t;
    t.start();
    while (honest.status != 200 && t.elapsed() < 30000)
        honest = curl("GET", url(port, "/api/device?api_key=adm&limit=0"), {}, {}, "127.0.0.4");
    EXPECT_EQ(honest.status, 200) << honest.body.left(300).toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(honest.body).array().size(), 1000);
    EXPECT_TRUE(run.waitForLog("cut: their address held the most of HTTP_MAX_UNSENT_REPLY_BYTES"));
    EXPECT_EQ(run.terminate(), 0);
}

TEST(HttpClientShares, AClientTakingItsReplyTooSlowlyIsCut)
{
    TarvexRun run;
    const quint16 port =
        startServer(run, {{"HTTP_REPLY_TIMEOUT_MSEC", "500"}, {"HTTP_REPLY_MIN_BYTES_PER_SEC", "1000000"}});
    ASSERT_NE(port, 0);
    storeDevices(run, 1000, 30);
    const QByteArray list = "GET /api/device?api_key=adm&limit=0 HTTP/1.1\r\nHost: t\r\n\r\n";
    QTcpSocket slow;
    ASSERT_TRUE(askAndLeaveUnread(slow, port, list));
    EXPECT_TRUE(run.waitForLog("closed: replies not taken at their minimum rate"));

    // Read at full speed, the same list keeps the pace.
    const Reply honest = curl("GET", url(port, "/api/device?api_key=adm&limit=0"), {}, {}, kOtherAddress);
    EXPECT_EQ(honest.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(honest.body).array().size(), 1000);
    EXPECT_EQ(run.terminate(), 0);
}
