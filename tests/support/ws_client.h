#pragma once
// An independent WebSocket client for the tests: ws_client.py (Debian's python3-websockets
// under /usr/bin/python3) in a child process, driven line by line. Its events are read while
// the test runs the Qt event loop (testenv::waitUntil).
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

class WsClient {
public:
    // Starts connecting to `url`, from `localAddress` when given (another host of the loopback
    // network is another peer); for wss:// the server's certificate must be vouched for by
    // `caFile`. `headers` ("Name: value") are added to the opening handshake.
    explicit WsClient(const QString& url, const QString& caFile = QString(), const QStringList& headers = {},
                      const QString& localAddress = QString());
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // True once connected; false when the connection failed or the wait ran out.
    bool waitOpen(int timeoutMs = 15000);
    // True once it could not connect (see failure()).
    bool waitFailed(int timeoutMs = 15000);
    bool waitMessages(int count, int timeoutMs = 15000);
    bool waitClosed(int timeoutMs = 15000);

    void send(const QByteArray& text);
    void close();
    // Stops reading from the connection, and reads again.
    void pauseReading();
    void resumeReading();

    bool isOpen() const { return open_ && !closed_; }
    const QStringList& messages() const { return messages_; }
    const QString& failure() const { return failure_; }
    // The close code once closed ("1006" when the connection ended without a closing handshake).
    const QString& closeCode() const { return closeCode_; }
    // Everything the client wrote, for failure messages.
    QString transcript() const { return QString::fromUtf8(transcript_); }

private:
    void readLines();

    QProcess proc_;
    QByteArray buffer_;
    QByteArray transcript_;
    QStringList messages_;
    QString failure_;
    QString closeCode_;
    bool open_ = false;
    bool closed_ = false;
};
