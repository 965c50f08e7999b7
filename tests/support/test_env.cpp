/*
 * Reads the test run's settings from environment variables at each call, runs the broker's control
 * script as a child process, and turns the Qt event loop for a given time.
 */
#include "test_env.h"

#include <QFile>
#include <QProcess>
#include <QUrl>
#include <gtest/gtest.h>

namespace testenv {

QString sourceDir() { return qEnvironmentVariable("TARVEX_SOURCE_DIR", QStringLiteral(".")); }
QString binaryDir() { return qEnvironmentVariable("TARVEX_BINARY_DIR", QStringLiteral(".")); }

QString amqpUrl()
{
    // A variable set to an empty string still wins over the url file.
    if (qEnvironmentVariableIsSet("TARVEX_TEST_AMQP_URL"))
        return qEnvironmentVariable("TARVEX_TEST_AMQP_URL");
    QFile f(qEnvironmentVariable("TARVEX_RABBIT_DIR") + QStringLiteral("/url"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

// 5672 when the URL names no port, or when amqpUrl came back empty.
int amqpPort() { return QUrl(amqpUrl()).port(5672); }

QString rabbitmqctl(const QStringList& args, int* exitCode)
{
    QProcess p;
    p.start(QStringLiteral("bash"), QStringList{qEnvironmentVariable("TARVEX_RABBIT_SCRIPT"),
                                                QStringLiteral("ctl"),
                                                qEnvironmentVariable("TARVEX_RABBIT_DIR")} + args);
    p.waitForFinished(120000);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // A caller that passes exitCode judges the result itself; without it, a failed command fails
    // the test here.
    if (exitCode)
        *exitCode = p.exitCode();
    else if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        ADD_FAILURE() << "rabbitmqctl " << args.join(' ').toStdString() << " failed: "
                      << p.readAllStandardError().toStdString();
    return out;
}

void processEventsFor(int ms)
{
    QElapsedTimer t;
    t.start();
    // Passes are kept to about 10 ms so the clock is checked often, though one slow handler can
    // still overrun ms.
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace testenv
