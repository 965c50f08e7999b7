#pragma once
// Shared bits of the broker tests: unique names on the shared test broker, and the main log
// captured in a file (the settings object is created once per test binary, logging at DEBUG).
#include "environment.h"
#include "message_size_limit.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

namespace brokertest {

inline QString unique(const QString& prefix)
{
    return prefix + QLatin1Char('.') + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

// The main log of the test binary, in a temporary file. `mark()` then `since()` gives the
// lines written in between.
class TestLog {
public:
    static TestLog& instance(int instances = 1, int instanceId = 0)
    {
        static TestLog log;
        log.init(instances, instanceId);
        return log;
    }
    // Re-creates the settings object (only while no broker object is alive).
    void init(int instances, int instanceId)
    {
        if (environment::instance() && instances == instances_ && instanceId == instanceId_)
            return;
        instances_ = instances;
        instanceId_ = instanceId;
        const QString ini = dir_.filePath(QStringLiteral("tarvex.ini"));
        QFile f(ini);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(QStringLiteral("[GENERAL_SETTINGS]\nLOG_FILE_PATH=%1\nLOG_LEVEL=DEBUG\n").arg(path()).toUtf8());
        f.close();
        environment::init(ini, instances, instanceId);
    }
    QString path() const { return dir_.filePath(QStringLiteral("main.log")); }
    QStringList all() const
    {
        QFile f(path());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    }
    int mark() const { return all().size(); }
    QStringList since(int mark) const { return all().mid(mark); }
    // Lines written since `mark` that contain `needle`.
    QStringList matching(int mark, const QString& needle) const { return since(mark).filter(needle); }

private:
    TestLog() = default;
    QTemporaryDir dir_;
    int instances_ = 0;
    int instanceId_ = -1;
};

inline QString brokerUrl()
{
    const QString url = testenv::amqpUrl();
    if (url.isEmpty())
        ADD_FAILURE() << "no test broker: run through ctest (fixture rabbitmq) or set TARVEX_TEST_AMQP_URL";
    return url;
}

// Each rabbitmqctl call starts an Erlang VM, several seconds on a busy machine: waits that poll
// it need room for more than a couple of calls.
constexpr int kCtlWaitMs = 60000;

inline QStringList ctlLines(const QStringList& args)
{
    return testenv::rabbitmqctl(args).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace brokertest

namespace brokertest {

// Forces the broker to close every connection whose client-given name contains `namePart`;
// returns how many it closed.
inline int closeConnections(const QString& namePart)
{
    int closed = 0;
    for (const QString& line : ctlLines({"list_connections", "-q", "--no-table-headers", "pid", "client_properties"})) {
        const QStringList cols = line.split(QLatin1Char('\t'));
        if (cols.size() >= 2 && cols[1].contains(namePart)) {
            testenv::rabbitmqctl({"close_connection", cols[0], "forced by test"});
            ++closed;
        }
    }
    return closed;
}

inline int connectionCount(const QString& namePart)
{
    int n = 0;
    for (const QString& line : ctlLines({"list_connections", "-q", "--no-table-headers", "client_properties"}))
        if (line.contains(namePart))
            ++n;
    return n;
}

// "name\tfield..." lines of list_queues for one queue; empty when it does not exist.
inline QStringList queueInfo(const QString& queue, const QStringList& fields)
{
    for (const QString& line : ctlLines(QStringList{"list_queues", "-q", "--no-table-headers", "name"} + fields)) {
        const QStringList cols = line.split(QLatin1Char('\t'));
        if (!cols.isEmpty() && cols[0] == queue)
            return cols.mid(1);
    }
    return {};
}

} // namespace brokertest

namespace brokertest {

// The largest message the server publishes, set for the life of a test scope.
class MaxMessageBytesScope {
public:
    explicit MaxMessageBytesScope(qint64 bytes) { tarvex::set_max_message_bytes(bytes); }
    ~MaxMessageBytesScope() { tarvex::set_max_message_bytes(tarvex::kDefaultMaxMessageBytes); }
    MaxMessageBytesScope(const MaxMessageBytesScope&) = delete;
    MaxMessageBytesScope& operator=(const MaxMessageBytesScope&) = delete;
};

} // namespace brokertest
