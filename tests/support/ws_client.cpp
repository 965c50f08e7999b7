#include "ws_client.h"

#include "test_env.h"

WsClient::WsClient(const QString& url, const QString& caFile, const QStringList& headers, const QString& localAddress)
{
    QObject::connect(&proc_, &QProcess::readyReadStandardOutput, [this] { readLines(); });
    QStringList args{testenv::sourceDir() + QStringLiteral("/tests/support/ws_client.py"), url};
    if (!caFile.isEmpty())
        args << caFile;
    for (const QString& header : headers)
        args << QStringLiteral("--header=") + header;
    if (!localAddress.isEmpty())
        args << QStringLiteral("--local=") + localAddress;
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(QStringLiteral("/usr/bin/python3"), args);
}

WsClient::~WsClient()
{
    if (proc_.state() == QProcess::NotRunning)
        return;
    // The end of its input closes the connection; the loop keeps running meanwhile, so a
    // server in this process can answer the closing handshake.
    proc_.closeWriteChannel();
    if (!testenv::waitUntil([this] { return proc_.state() == QProcess::NotRunning; }, 5000)) {
        proc_.kill();
        proc_.waitForFinished(3000);
    }
}

void WsClient::readLines()
{
    buffer_ += proc_.readAllStandardOutput();
    int end;
    while ((end = buffer_.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(buffer_.left(end));
        transcript_ += buffer_.left(end + 1);
        buffer_.remove(0, end + 1);
        if (line == QLatin1String("OPEN"))
            open_ = true;
        else if (line.startsWith(QLatin1String("MSG ")))
            messages_ << line.mid(4);
        else if (line.startsWith(QLatin1String("CLOSED"))) {
            closed_ = true;
            closeCode_ = line.mid(7);
        }
        else if (line.startsWith(QLatin1String("FAIL ")))
            failure_ = line.mid(5);
    }
}

bool WsClient::waitOpen(int timeoutMs)
{
    return testenv::waitUntil([this] { return open_ || !failure_.isEmpty() || proc_.state() == QProcess::NotRunning; },
                              timeoutMs) &&
           open_;
}

bool WsClient::waitFailed(int timeoutMs)
{
    return testenv::waitUntil([this] { return open_ || !failure_.isEmpty(); }, timeoutMs) && !failure_.isEmpty();
}

bool WsClient::waitMessages(int count, int timeoutMs)
{
    return testenv::waitUntil([&] { return messages_.size() >= count || closed_; }, timeoutMs) &&
           messages_.size() >= count;
}

bool WsClient::waitClosed(int timeoutMs)
{
    return testenv::waitUntil([this] { return closed_ || proc_.state() == QProcess::NotRunning; }, timeoutMs);
}

void WsClient::send(const QByteArray& text)
{
    proc_.write(text + '\n');
}

void WsClient::close()
{
    proc_.write("CLOSE\n");
}

void WsClient::pauseReading()
{
    proc_.write("PAUSE\n");
}

void WsClient::resumeReading()
{
    proc_.write("RESUME\n");
}
