#pragma once
// Where a test finds the source tree, the build tree and the harness's RabbitMQ.
#include <QString>
#include <QStringList>

namespace testenv {

QString sourceDir();
QString binaryDir();

// URL of the throwaway broker ("amqp://guest:guest@127.0.0.1:PORT/"), or empty when the
// harness has not started one.
QString amqpUrl();
int amqpPort();

// Runs rabbitmqctl against the harness's node; returns its standard output.
// Fails the calling test (and returns empty) when the command fails.
QString rabbitmqctl(const QStringList& args, int* exitCode = nullptr);

// Polls the Qt event loop until pred() holds or the timeout passes; returns pred().
// For waiting on real sockets and threads, never on time rules (those use the clock).
template <class Pred>
bool waitUntil(Pred pred, int timeoutMs = 10000);

void processEventsFor(int ms);

} // namespace testenv

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

template <class Pred>
bool testenv::waitUntil(Pred pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}
