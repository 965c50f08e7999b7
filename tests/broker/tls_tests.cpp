// amqps: a RabbitMQ node of its own with a TLS listener and a CA made here with openssl.
#include "broker_test_util.h"
#include "rabbit_man.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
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

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TestLog::instance(1, 0);
        dir = new QTemporaryDir();
        certs = dir->filePath("certs");
        node = dir->filePath("node");
        QDir().mkpath(certs);
        // A CA, and a server certificate it signs for the name "localhost" only.
        QFile ext(certs + "/server.ext");
        ext.open(QIODevice::WriteOnly);
        ext.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
        ext.close();
        ready = run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                                "-days", "2", "-subj", "/CN=tarvex test CA", "-addext",
                                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"},
                    certs) &&
                run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                                "-subj", "/CN=localhost"},
                    certs) &&
                run("openssl", {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                                "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
                    certs) &&
                run("bash", {script(), "start", node, "--tls", certs}, dir->path(), 180000);
        if (ready) {
            QFile f(node + "/port");
            f.open(QIODevice::ReadOnly);
            port = QString::fromLatin1(f.readAll()).trimmed();
        }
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
    QString url(const QString& host, const QString& query = QString()) const
    {
        return QStringLiteral("amqps://guest:guest@%1:%2/%3").arg(host, port, query);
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

TEST_F(Tls, RefusedWhenTheHostNameDoesNotMatch)
{
    // The certificate names "localhost" only.
    const int mark = log->mark();
    rabbit_man_dl publisher(url("127.0.0.1", "?cacertfile=" + certs + "/ca.pem"), "", "/");
    testenv::processEventsFor(2500);
    EXPECT_FALSE(publisher.isConnected());
    const QStringList refused = log->matching(mark, "cannot connect to amqps://guest@127.0.0.1");
    ASSERT_FALSE(refused.isEmpty()) << log->since(mark).join('\n').toStdString();
    EXPECT_TRUE(refused[0].contains("hostname")) << refused[0].toStdString();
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
