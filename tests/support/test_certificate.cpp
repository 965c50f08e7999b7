/*
 * Runs the openssl command line tool and waits for it; the two paths are returned whether or not
 * it succeeded.
 */
#include "test_certificate.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace testcert {

files make(const QString& dir, const QString& name)
{
    files f{dir + QLatin1Char('/') + name + QStringLiteral(".pem"), dir + QLatin1Char('/') + name + QStringLiteral(".key")};
    QProcess p;
    // openssl reports errors on stderr; merged, they reach the failure text through readAll.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"),
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", f.key, "-out", f.certificate});
    // The wait also fails when openssl cannot be started.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        ADD_FAILURE() << "openssl req -x509 failed: " << p.readAll().toStdString();
    return f;
}

} // namespace testcert
