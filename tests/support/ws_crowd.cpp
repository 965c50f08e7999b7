#include "ws_crowd.h"

#include "test_env.h"

WsCrowd::WsCrowd(const QString& url, const QString& localAddress, int count)
{
    QObject::connect(&proc_, &QProcess::readyReadStandardOutput, [this] {
        buffer_ += proc_.readAllStandardOutput();
        int end;
        while ((end = buffer_.indexOf('\n')) >= 0) {
            transcript_ += buffer_.left(end + 1);
            lines_ << QString::fromUtf8(buffer_.left(end));
            buffer_.remove(0, end + 1);
        }
    });
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(QStringLiteral("/usr/bin/python3"), {testenv::sourceDir() + QStringLiteral("/tests/support/ws_crowd.py"),
                                                      url, localAddress, QString::number(count)});
}

WsCrowd::~WsCrowd()
{
    if (proc_.state() == QProcess::NotRunning)
        return;
    proc_.closeWriteChannel();
    if (!testenv::waitUntil([this] { return proc_.state() == QProcess::NotRunning; }, 5000)) {
        proc_.kill();
        proc_.waitForFinished(3000);
    }
}

QString WsCrowd::nextLine(const QString& prefix, int timeoutMs)
{
    QString found;
    testenv::waitUntil(
        [&] {
            for (int i = 0; i < lines_.size(); ++i)
                if (lines_[i].startsWith(prefix)) {
                    found = lines_.takeAt(i).mid(prefix.size());
                    return true;
                }
            return proc_.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
}

int WsCrowd::waitOpened(int timeoutMs)
{
    bool ok = false;
    const int n = nextLine(QStringLiteral("OPEN "), timeoutMs).toInt(&ok);
    return ok ? n : -1;
}

int WsCrowd::openNow(int timeoutMs)
{
    proc_.write("COUNT\n");
    bool ok = false;
    const int n = nextLine(QStringLiteral("COUNT "), timeoutMs).toInt(&ok);
    return ok ? n : -1;
}

int WsCrowd::openOne(int timeoutMs)
{
    proc_.write("ONE\n");
    bool ok = false;
    const int ms = nextLine(QStringLiteral("ONE "), timeoutMs).toInt(&ok);
    return ok ? ms : -1;
}
