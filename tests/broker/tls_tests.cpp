// amqps: a RabbitMQ node of its own with a TLS listener and a CA made here with openssl; for
// certificates that must not match, a bare TLS listener that only shakes hands.
#include "broker_test_util.h"
#include "rabbit_man.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace brokertest;

namespace {

bool run(const QString& program, const QStringList& args, const QString& cwd, int timeoutMs = 60000)
{
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString() << " failed:\n"
                      << p.readAllStandardError().toStdString() << p.readAllStandardOutput().toStdString();
        return false;
    }
    return true;
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// A TLS listener on 127.0.0.1 that presents one certificate and counts completed handshakes.
class HandshakeServer : public QTcpServer {
public:
    HandshakeServer(const QString& certFile, const QString& keyFile)
    {
        QFile c(certFile), k(keyFile);
        if (c.open(QIODevice::ReadOnly))
            cert_ = QSslCertificate(c.readAll());
        if (k.open(QIODevice::ReadOnly))
            key_ = QSslKey(k.readAll(), QSsl::Rsa);
        listen(QHostAddress::LocalHost);
    }
    int handshakes = 0;

protected:
    void incomingConnection(qintptr fd) override
    {
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(fd);
        socket->setLocalCertificate(cert_);
        socket->setPrivateKey(key_);
        // Closed once the handshake is done: the client then stops waiting for a broker.
        QObject::connect(socket, &QSslSocket::encrypted, this, [this, socket] {
            ++handshakes;
            socket->disconnectFromHost();
        });
        socket->startServerEncryption();
    }

private:
    QSslCertificate cert_;
    QSslKey key_;
};

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TestLog::instance(1, 0);
        dir = new QTemporaryDir();
        certs = dir->filePath("certs");
        node = dir->filePath("node");
        QDir().mkpath(certs);
        // A CA; the broker's certificate it signs names "localhost" and the address 127.0.0.1,
        // another one names neither.
        ready = run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                                "-days", "2", "-subj", "/CN=tarvex test CA", "-addext",
                                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"},
                    certs) &&
                signedCertificate("server", "localhost", "DNS:localhost,IP:127.0.0.1") &&
                signedCertificate("other", "elsewhere.test", "DNS:elsewhere.test,IP:127.0.0.9") &&
                run("bash", {script(), "start", node, "--tls", certs}, dir->path(), 180000);
        if (ready) {
            QFile f(node + "/port");
            f.open(QIODevice::ReadOnly);
            port = QString::fromLatin1(f.readAll()).trimmed();
        }
    }
    // <name>.pem and <name>.key, a server certificate signed by the test CA.
    static bool signedCertificate(const QString& name, const QString& commonName, const QString& altNames)
    {
        const QByteArray ext = "subjectAltName=" + altNames.toUtf8() +
                               "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage=serverAuth\n";
        return writeFile(certs + "/" + name + ".ext", ext) &&
               run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                               "-subj", "/CN=" + commonName},
                   certs) &&
               run("openssl", {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                               "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"},
                   certs);
    }
    static void TearDownTestSuite()
    {
        if (dir)
            run("bash", {script(), "stop", node}, dir->path(), 120000);
        delete dir;
        dir = nullptr;
    }
    static QString script() { return qEnvironmentVariable("TARVEX_RABBIT_SCRIPT"); }

    void SetUp() override
    {
        ASSERT_TRUE(ready) << "the TLS broker did not start";
        log = &TestLog::instance(1, 0);
    }
    QString url(const QString& host, const QString& query = QString(), const QString& at = port) const
    {
        return QStringLiteral("amqps://guest:guest@%1:%2/%3").arg(host, at, query);
    }

    static inline QTemporaryDir* dir = nullptr;
    static inline QString certs, node, port;
    static inline bool ready = false;
    TestLog* log = nullptr;
};

} // namespace

TEST_F(Tls, VerifiedWithTheConfiguredCa)
{
    const QString u = url("localhost", "?cacertfile=" + certs + "/ca.pem");
    const QString queue = unique("tls.q");
    rabbit_man_ul consumer(u, queue, "/", 1, 0, true);
    rabbit_man_dl publisher(u, "", "/");
    QSignalSpy bodies(&consumer, &rabbit_man_ul::data_received);
    ASSERT_TRUE(testenv::waitUntil([&] { return consumer.isConsuming() && publisher.isConnected(); }, 15000));
    testenv::processEventsFor(200);
    const QByteArray big(300000, 'x'); // several frames and TLS records
    publisher.publish_string("small", queue.toUtf8());
    publisher.publish_string(big, queue.toUtf8());
    ASSERT_TRUE(testenv::waitUntil([&] { return bodies.count() == 2; }));
    EXPECT_EQ(bodies.at(0).at(0).toByteArray(), "small");
    EXPECT_EQ(bodies.at(1).at(0).toByteArray(), big);
}

TEST_F(Tls, RefusedWhenTheCaIsNotConfigured)
{
    const int mark = log->mark();
    rabbit_man_dl publisher(url("localhost"), "", "/");
    testenv::processEventsFor(2500);
    EXPECT_FALSE(publisher.isConnected());
    const QStringList refused = log->matching(mark, "cannot connect to amqps://guest@localhost");
    ASSERT_FALSE(refused.isEmpty()) << log->since(mark).join('\n').toStdString();
    EXPECT_TRUE(refused[0].contains("certificate") || refused[0].contains("SSL")) << refused[0].toStdString();
}

TEST_F(Tls, VerifiedByIpAddress)
{
    // The URL names the address; the certificate holds it as an IP address entry.
    const int mark = log->mark();
    rabbit_man_dl publisher(url("127.0.0.1", "?cacertfile=" + certs + "/ca.pem"), "", "/");
    EXPECT_TRUE(testenv::waitUntil([&] { return publisher.isConnected(); }, 15000))
        << log->since(mark).join('\n').toStdString();
    EXPECT_TRUE(log->matching(mark, "verification is turned off").isEmpty());
}

TEST_F(Tls, RefusedWhenNeitherNameNorAddressMatches)
{
    // The certificate is signed by the configured CA but names elsewhere.test and 127.0.0.9.
    HandshakeServer server(certs + "/other.pem", certs + "/other.key");
    ASSERT_TRUE(server.isListening());
    const QString at = QString::number(server.serverPort());
    struct Case {
        const char* name;
        QString host;
        QString query;
        bool handshake; // false: refused for the certificate
    } cases[] = {
        {"by name", "localhost", "?cacertfile=" + certs + "/ca.pem", false},
        {"by address", "127.0.0.1", "?cacertfile=" + certs + "/ca.pem", false},
        {"check turned off: the listener itself works", "127.0.0.1", "?verify=verify_none", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.handshakes = 0;
        const int mark = log->mark();
        {
            rabbit_man_dl publisher(url(c.host, c.query, at), "", "/");
            if (c.handshake)
                EXPECT_TRUE(testenv::waitUntil([&] { return server.handshakes > 0; }, 15000));
            else
                testenv::processEventsFor(2500);
            EXPECT_FALSE(publisher.isConnected()); // no broker behind the listener
        }
        // The library checks the certificate once the handshake is done, so the listener
        // sees a handshake either way; the client refuses to go on.
        const QStringList attempts = log->matching(mark, "cannot connect to amqps://guest@" + c.host);
        ASSERT_FALSE(attempts.isEmpty()) << log->since(mark).join('\n').toStdString();
        EXPECT_EQ(attempts[0].contains("verification failed"), !c.handshake) << attempts[0].toStdString();
    }
}

TEST_F(Tls, AcceptedWithTheOptOutAndAWarning)
{
    const int mark = log->mark();
    rabbit_man_dl publisher(url("127.0.0.1", "?verify=verify_none"), "", "/");
    EXPECT_TRUE(testenv::waitUntil([&] { return publisher.isConnected(); }, 15000));
    const QStringList warnings = log->matching(mark, "TLS certificate verification is turned off");
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(" Warning "));
}
