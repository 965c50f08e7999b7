#pragma once
// The HTTP server in a thread of its own, as in the program, with a small test handler that
// records what happens to every request, and the clients that talk to it: curl, Python
// (/usr/bin/python3, http.client and plain sockets) and a raw Qt socket on the test thread.
#include "blocking_call.h"
#include "http_server.h"

#include <QByteArray>
#include <QPointer>
#include <QStringList>
#include <QTcpSocket>
#include <QThread>
#include <gtest/gtest.h>

#include <mutex>
#include <utility>

namespace httptest {

using tarvex::http::HttpRequest;
using tarvex::http::HttpResponse;

// What the server did, in order, from the server's thread. Events read "<what> <path>":
// handler, end, reply, request-gone, response-gone.
class Recorder {
public:
    ~Recorder();
    void add(const QString& event);
    QStringList events() const;
    int count(const QString& event) const;
    // Polls (without blocking the server's thread) until the event has been recorded.
    bool waitFor(const QString& event, int timeoutMs = 10000) const;
    // Polls until both the request and the response of `path` have been deleted.
    bool waitForGone(const QString& path, int timeoutMs = 10000) const;
    // The events happened, each first occurrence after the previous one.
    ::testing::AssertionResult inOrder(const QStringList& expected) const;

    // The response of the last "/hold" request, for answering late.
    QPointer<HttpResponse> held;

private:
    mutable std::mutex mutex_;
    QStringList events_;
};

// The test handler. Paths:
//   /echo             collects the body; on end answers a JSON object: method, path (decoded),
//                     query, headers, body size and MD5, remote address and port
//   /slow?ms=N        collects the body; answers "slow" N ms after end
//   /hold             collects the body; never answers (the response is kept in `held`)
//   /early            answers "early" at once, before any body is read
//   /big?size=N       answers N bytes of 'x'
//   /file?size=N      answers N bytes of 'x' read as a file, noting each read's thread
//                     ("file read on the server's thread" or "file read elsewhere")
//   /throw            throws from the handler
//   anything else     answers the decoded path, after end
tarvex::http::RequestHandler recordingHandler(Recorder& recorder);

// The server listening on 127.0.0.1 (port chosen by the system), then moved to its own thread.
// QHostAddress::Any listens dual-stack, for clients from both 127.0.0.1 and ::1.
class ServerThread {
public:
    ServerThread(Recorder& recorder, const http_server_settings& limits = http_server_settings(),
                 const QHostAddress& address = QHostAddress::LocalHost,
                 tarvex::http::HeadAdmission admission = tarvex::http::HeadAdmission());
    ~ServerThread();
    quint16 port() const { return port_; }
    QString url(const QString& pathAndQuery) const;
    // A look at the server from its own thread.
    template <class F>
    auto ask(F f)
    {
        decltype(f(*server_)) answer{};
        runThere([&] { answer = f(*server_); });
        return answer;
    }

    // Runs f on the server's thread and waits for it.
    template <class F>
    void runThere(F f)
    {
        testenv::runBlockingThere(server_, std::move(f));
    }

private:
    QThread thread_;
    tarvex::http::HttpServer* server_;
    quint16 port_ = 0;
};

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

ProcessResult runProcess(const QString& program, const QStringList& args, int timeoutMs = 30000);
// curl, silent but showing errors.
ProcessResult runCurl(const QStringList& args);
// /usr/bin/python3 -c script port args...; the script reads the port as sys.argv[1].
ProcessResult runPython(const char* script, quint16 port, const QStringList& args = QStringList());

// One raw connection from the test thread.
class RawClient {
public:
    // `from`: the local address to connect from (another loopback address is another peer).
    explicit RawClient(quint16 port, const QHostAddress& to = QHostAddress::LocalHost,
                       const QHostAddress& from = QHostAddress());
    void send(const QByteArray& bytes);
    // Everything the server sends until it closes the connection (or the time runs out).
    QByteArray readUntilClosed(int timeoutMs = 10000);
    // Reads until `bytes` holds at least `n` bytes.
    QByteArray readAtLeast(int n, int timeoutMs = 10000);
    // Small socket buffers on this side, so replies the test does not read stay with the server.
    void holdBackReading();
    bool closedByServer() const { return socket_.state() == QAbstractSocket::UnconnectedState; }
    void abort() { socket_.abort(); }
    QTcpSocket& socket() { return socket_; }

private:
    QTcpSocket socket_;
    QByteArray received_;
};

// Replies in `bytes` split at their status lines (by Content-Length).
QList<QByteArray> splitReplies(const QByteArray& bytes);
int statusOf(const QByteArray& reply);
QByteArray bodyOf(const QByteArray& reply);
// Reads one reply of `size` body bytes whole, or what came before the server closed.
QByteArray readReplyWhole(RawClient& client, int size);

} // namespace httptest
