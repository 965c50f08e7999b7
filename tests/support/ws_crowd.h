#pragma once
// Many TLS WebSockets of one address for the tests (a NAT's browsers, say): ws_crowd.py under
// /usr/bin/python3 in a child process, driven line by line while the test runs the Qt event
// loop. The server's certificate is not checked.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

class WsCrowd {
public:
    // Starts opening `count` WebSockets to `url` from `localAddress`, all at once.
    WsCrowd(const QString& url, const QString& localAddress, int count);
    ~WsCrowd();
    WsCrowd(const WsCrowd&) = delete;
    WsCrowd& operator=(const WsCrowd&) = delete;

    // How many opened, once every attempt ended; -1 when that did not come in time.
    int waitOpened(int timeoutMs = 30000);
    // How many are open now; -1 when no answer came in time.
    int openNow(int timeoutMs = 10000);
    // Opens one more: the milliseconds it took, or -1 when it failed or did not come in time.
    int openOne(int timeoutMs = 15000);
    // Everything the crowd wrote, for failure messages.
    QString transcript() const { return QString::fromUtf8(transcript_); }

private:
    // The rest of the next line that starts with `prefix`.
    QString nextLine(const QString& prefix, int timeoutMs);

    QProcess proc_;
    QByteArray buffer_;
    QByteArray transcript_;
    QStringList lines_;
};
