/*
 * Runs the program as a child process and learns from its main log when it is ready. The
 * constructor writes the settings file, start() counts the listening lines already in the log, and
 * httpPort() polls for the next one. That count ties a port to the latest start, so httpPort()
 * belongs after start().
 */
#include "tarvex_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <csignal>

namespace {

const QString kListening = QStringLiteral("HTTP API listening on port ");

QString mainLog(const QString& dir)
{
    // A log that does not exist yet reads as empty, which gives the first start a count of 0.
    QFile f(dir + "/main.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

TarvexProcess::TarvexProcess(const QString& dir, const QString& ini) : dir_(dir)
{
    QFile f(dir + "/tarvex.ini");
    if (!f.open(QIODevice::WriteOnly) || f.write(ini.toUtf8()) != ini.toUtf8().size())
        qFatal("cannot write %s", qPrintable(f.fileName()));
}

TarvexProcess::~TarvexProcess()
{
    if (proc_.state() != QProcess::NotRunning)
        stop();
}

void TarvexProcess::start()
{
    // Counted before the launch, or the new line could be taken for an old one. With two lines
    // from earlier starts, httpPort() skips matches 0 and 1 and reads match 2.
    logLinesAtStart_ = mainLog(dir_).count(kListening);
    proc_.setWorkingDirectory(dir_);
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString program = qEnvironmentVariable("TARVEX_BINARY_DIR") + "/tarvex";
    const QStringList arguments = QStringList{"-c", dir_ + "/tarvex.ini"} + arguments_;
    // prlimit replaces itself with the program, so processId() is still the program's own and
    // SIGTERM reaches it.
    if (fileLimit_ > 0)
        proc_.start("prlimit", QStringList{QStringLiteral("--nofile=%1:%1").arg(fileLimit_), "--", program} + arguments);
    else
        proc_.start(program, arguments);
    if (!proc_.waitForStarted())
        qFatal("tarvex did not start");
}

void TarvexProcess::stop()
{
    ::kill(static_cast<pid_t>(proc_.processId()), SIGTERM);
    proc_.waitForFinished(120000);
}

void TarvexProcess::makeSchema()
{
    start();
    if (httpPort() == 0)
        qFatal("the server did not start its HTTP API");
    stop();
}

quint16 TarvexProcess::httpPort(int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    do {
        // The log goes on across starts: this start's port is on the first line it added.
        const QString log = mainLog(dir_);
        QRegularExpressionMatchIterator it = QRegularExpression(kListening + "(\\d+)").globalMatch(log);
        for (int line = 0; it.hasNext(); ++line) {
            const QRegularExpressionMatch m = it.next();
            if (line == logLinesAtStart_)
                return quint16(m.captured(1).toUInt());
        }
        QThread::msleep(50);
    } while (t.elapsed() < timeoutMs);
    return 0;
}
