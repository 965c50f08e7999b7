/*
 * Puts in place the process-wide state a relay benchmark needs before it builds its relay: the
 * message handler, settings initialized from a generated ini file, and a key with its certificate,
 * all in a temporary directory that is removed together with the setup struct.
 */
#include "relay_bench_setup.h"

#include <QFile>
#include <QProcess>
#include <cstdio>

#include "environment.h"

namespace {

void quietDebug(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

} // namespace

bool prepareRelayBench(relay_bench_setup& setup)
{
    qInstallMessageHandler(quietDebug);
    setup.amqp_url = QUrl(qEnvironmentVariable("TARVEX_BENCH_AMQP_URL"));
    if (setup.amqp_url.isEmpty()) {
        std::fprintf(stderr, "TARVEX_BENCH_AMQP_URL is not set (bench/spectrum/run.sh sets it)\n");
        return false;
    }
    const QString ini = setup.dir.filePath("bench.ini");
    {
        QFile file(ini);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("[GENERAL_SETTINGS]\nLOG_FILE_PATH=%1\nLOG_LEVEL=ERROR\n")
                       .arg(setup.dir.filePath("main.log"))
                       .toUtf8());
    }
    // The block above has closed the file by now, so its buffered text is on disk before init() is
    // given the path.
    environment::init(ini, 1, 0);
    setup.cert_pem = setup.dir.filePath("relay.pem");
    setup.key_pem = setup.dir.filePath("relay.key");
    if (QProcess::execute("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                      "/CN=localhost", "-keyout", setup.key_pem, "-out", setup.cert_pem}) != 0)
        qFatal("openssl req -x509 failed");
    return true;
}
