/*
 * Runs an HTTP server on its own thread with a handler that answers by path and notes each step in
 * a shared, mutex-guarded event list, and gives tests the clients and reply parsers to check it
 * from outside. Handler events are added on the server's thread while the test thread polls copies
 * of the list. The handler and its signal connections hold the recorder by reference, so a test
 * must create the recorder before the server and let it go after. The raw client uses blocking
 * socket calls, and its reads return all bytes received since it connected.
 */
#include "server_fixture.h"

#include "http_request.h"
#include "http_response.h"
#include "test_env.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace httptest {

using tarvex::http::HeaderList;

namespace {

// `size` bytes of 'x' read as a file is, noting whether each read runs on the thread that made it
// (the server's).
class ThreadNotingFile : public QIODevice {
public:
    ThreadNotingFile(Recorder& recorder, qint64 size) : recorder_(recorder), size_(size), madeOn_(QThread::currentThread())
    {
        open(QIODevice::ReadOnly);
    }
    // Random access makes QIODevice keep a real pos(); for a sequential device pos() stays 0 and
    // readData would never reach the end.
    bool isSequential() const override { return false; }
    qint64 size() const override { return size_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        recorder_.add(QThread::currentThread() == madeOn_ ? "file read on the server's thread"
                                                          : "file read elsewhere");
        // With size 10 and position 8, a request for 16 bytes gives 2; at the end it gives 0.
        const qint64 n = qMin(maxSize, size_ - pos());
        std::fill(data, data + n, 'x');
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    Recorder& recorder_;
    const qint64 size_;
    QThread* const madeOn_;
};

} // namespace

// The server's thread may have recorded last. Its end reaches this thread through Qt's own
// lock, which the race checker does not see, so the list is let go under ours.
Recorder::~Recorder()
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

void Recorder::add(const QString& event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    events_ << event;
}

QStringList Recorder::events() const
{
    // The copy is taken under the lock, so callers can search it while the server's thread goes on
    // adding.
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

int Recorder::count(const QString& event) const
{
    return events().count(event);
}

bool Recorder::waitFor(const QString& event, int timeoutMs) const
{
    return testenv::waitUntil([&] { return events().contains(event); }, timeoutMs);
}

bool Recorder::waitForGone(const QString& path, int timeoutMs) const
{
    return testenv::waitUntil(
        [&] {
            const QStringList all = events();
            return all.contains("request-gone " + path) && all.contains("response-gone " + path);
        },
        timeoutMs);
}

::testing::AssertionResult Recorder::inOrder(const QStringList& expected) const
{
    const QStringList all = events();
    // Starting at -1 makes a missing event fail even in first place, since indexOf gives -1 too.
    // For the events handler, end, reply, expecting end then reply finds 1 and 2 and passes; reply
    // then end finds 2 and 1 and fails. Naming an event twice fails as well, as both find the same
    // index.
    int previous = -1;
    for (const QString& event : expected) {
        const int at = all.indexOf(event);
        if (at <= previous)
            return ::testing::AssertionFailure() << "\"" << event.toStdString() << "\" out of order in: "
                                                 << all.join(", ").toStdString();
        previous = at;
    }
    return ::testing::AssertionSuccess();
}

namespace {

// Needs collectData() to have been called on the request earlier, as /echo does. The MD5 lets a
// test compare a large body without having it sent back.
QByteArray echoOf(HttpRequest* request)
{
    QJsonObject headers;
    for (auto it = request->headers().cbegin(); it != request->headers().cend(); ++it)
        headers.insert(QString::fromLatin1(it.key()), QString::fromLatin1(it.value()));
    const QByteArray& body = request->collectedData();
    QJsonObject echo{
        {"method", request->methodString()},
        {"path", request->url().path(QUrl::FullyDecoded)},
        {"query", request->url().query()},
        {"headers", headers},
        {"body_size", body.size()},
        {"body_md5", QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex())},
        {"remote", request->remoteAddress()},
        {"remote_port", request->remotePort()},
    };
    return QJsonDocument(echo).toJson(QJsonDocument::Compact);
}

} // namespace

tarvex::http::RequestHandler recordingHandler(Recorder& recorder)
{
    return [&recorder](HttpRequest* request, HttpResponse* response) {
        const QString path = request->url().path(QUrl::FullyDecoded);
        const QUrlQuery query(request->url());
        recorder.add("handler " + path);
        // The path is copied into these lambdas because the request can no longer be asked for it
        // while it is being destroyed. They are connected before any branch runs, so /throw has
        // its deletions recorded too.
        QObject::connect(request, &QObject::destroyed, [&recorder, path] { recorder.add("request-gone " + path); });
        QObject::connect(response, &QObject::destroyed, [&recorder, path] { recorder.add("response-gone " + path); });
        auto reply = [&recorder, path, response](const QByteArray& body, const HeaderList& headers = HeaderList()) {
            // Recorded before the response is ended, so a client that has seen the answer will
            // find this event in the list.
            recorder.add("reply " + path);
            for (const auto& h : headers)
                response->addHeader(h.first, h.second);
            response->end(body);
        };
        // Records "end" before running the continuation, so a reply made on end comes after it in
        // the list. Branches that have already answered pass an empty continuation just to have
        // the end recorded.
        auto onEnd = [&recorder, path, request](std::function<void()> then) {
            QObject::connect(request, &HttpRequest::end, [&recorder, path, then] {
                recorder.add("end " + path);
                then();
            });
        };

        if (path == "/early") {
            reply("early");
            onEnd([] {});
        } else if (path == "/big") {
            // A missing or malformed size reads as 0 and gives an empty body.
            reply(QByteArray(query.queryItemValue("size").toInt(), 'x'));
            onEnd([] {});
        } else if (path == "/file") {
            recorder.add("reply " + path);
            // The file is made here, inside the handler, so the thread it compares its reads with
            // is the one the handler runs on.
            response->endWithBodyFrom(
                std::make_shared<ThreadNotingFile>(recorder, query.queryItemValue("size").toLongLong()));
            onEnd([] {});
        } else if (path == "/throw") {
            throw std::runtime_error("handler failed on purpose");
        } else if (path == "/hold") {
            request->collectData();
            // Set after the "handler" event but before "end" can be recorded, so "end /hold" is
            // the event to wait for before using it. The pointer turns null if the response is
            // deleted.
            recorder.held = response;
            onEnd([] {});
        } else if (path == "/slow") {
            request->collectData();
            const int ms = query.queryItemValue("ms").toInt();
            // The response is the timer's context object: if it is deleted before the time is up,
            // the timer's call is dropped instead of answering through a dangling pointer.
            onEnd([response, reply, ms] { QTimer::singleShot(ms, response, [reply] { reply("slow"); }); });
        } else if (path == "/echo") {
            request->collectData();
            onEnd([reply, request] { reply(echoOf(request), {{"content-type", "application/json"}}); });
        } else {
            onEnd([reply, path] { reply(path.toUtf8()); });
        }
    };
}

ServerThread::ServerThread(Recorder& recorder, const http_server_settings& limits, const QHostAddress& address,
                           tarvex::http::HeadAdmission admission)
    : server_(new tarvex::http::HttpServer(limits))
{
    // Listening starts before the move to the other thread, so the port is known and a failure is
    // reported by the time the constructor returns.
    const bool listening = server_->listen(address, 0, recordingHandler(recorder), std::move(admission));
    EXPECT_TRUE(listening) << server_->errorString().toStdString();
    port_ = server_->serverPort();
    server_->moveToThread(&thread_);
    // The deferred delete runs as the thread finishes, so the server is destroyed on its own
    // thread, and the wait() in the destructor returns after that.
    QObject::connect(&thread_, &QThread::finished, server_, &QObject::deleteLater);
    thread_.start();
}

ServerThread::~ServerThread()
{
    thread_.quit();
    thread_.wait();
}

QString ServerThread::url(const QString& pathAndQuery) const
{
    // The path goes in last, so a percent escape in it, such as the %20 of "/a%20b", is not taken
    // for a place marker by a later arg().
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(pathAndQuery);
}

ProcessResult runProcess(const QString& program, const QStringList& args, int timeoutMs)
{
    QProcess process;
    process.start(program, args);
    ProcessResult r;
    if (!process.waitForStarted(timeoutMs)) {
        ADD_FAILURE() << "cannot start " << program.toStdString();
        return r;
    }
    // Gives the program end of file on its standard input, so one that reads it does not hang
    // until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        ADD_FAILURE() << program.toStdString() << " did not finish";
        process.kill();
        process.waitForFinished();
    }
    // A program that crashed or was killed after the timeout reports -1, whatever code the system
    // gave; the output it had written is still returned.
    r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    return r;
}

ProcessResult runCurl(const QStringList& args)
{
    // Curl's own limit of 20 s is shorter than runProcess's default 30 s, so a stuck transfer ends
    // with curl's error text rather than a kill.
    return runProcess(QStringLiteral("curl"), QStringList{"-sS", "--max-time", "20"} + args);
}

ProcessResult runPython(const char* script, quint16 port, const QStringList& args)
{
    const ProcessResult r = runProcess(QStringLiteral("/usr/bin/python3"),
                                       QStringList{"-c", QString::fromUtf8(script), QString::number(port)} + args);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return r;
}

RawClient::RawClient(quint16 port, const QHostAddress& to, const QHostAddress& from)
{
    if (!from.isNull()) {
        EXPECT_TRUE(socket_.bind(from)) << from.toString().toStdString();
    }
    socket_.connectToHost(to, port);
    EXPECT_TRUE(socket_.waitForConnected(5000));
}

void RawClient::send(const QByteArray& bytes)
{
    socket_.write(bytes);
    // One wait may write just part of the data, so it repeats until the buffer is empty. An error
    // or 5 s without progress ends it without failing the test, as the server may rightly cut the
    // connection midway.
    while (socket_.bytesToWrite() > 0 && socket_.waitForBytesWritten(5000)) {
    }
}

void RawClient::holdBackReading()
{
    // Both limits are needed: without the first, Qt would go on draining the kernel's buffer into
    // its own, and the server would see its reply being taken.
    socket_.setReadBufferSize(16 * 1024);
    socket_.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
}

QByteArray RawClient::readUntilClosed(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (socket_.state() == QAbstractSocket::ConnectedState && t.elapsed() < timeoutMs) {
        // At least 1 ms, because the time may run out between the loop's check and this call, and
        // -1 would mean waiting without limit.
        socket_.waitForReadyRead(static_cast<int>(qMax<qint64>(1, timeoutMs - t.elapsed())));
        received_ += socket_.readAll();
    }
    // Picks up bytes that arrived together with the close, after the loop's last read.
    received_ += socket_.readAll();
    return received_;
}

// `n` counts from the start of the connection, not from this call: with 300 bytes already
// received, asking for 301 waits for one more.
QByteArray RawClient::readAtLeast(int n, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    received_ += socket_.readAll();
    while (received_.size() < n && socket_.state() == QAbstractSocket::ConnectedState && t.elapsed() < timeoutMs) {
        socket_.waitForReadyRead(static_cast<int>(qMax<qint64>(1, timeoutMs - t.elapsed())));
        received_ += socket_.readAll();
    }
    return received_;
}

QList<QByteArray> splitReplies(const QByteArray& bytes)
{
    QList<QByteArray> replies;
    int pos = 0;
    while (pos < bytes.size()) {
        const int headEnd = bytes.indexOf("\r\n\r\n", pos);
        if (headEnd < 0) {
            replies << bytes.mid(pos);
            break;
        }
        // A reply without the header counts as having no body, so whatever follows its head starts
        // the next element.
        int length = 0;
        for (const QByteArray& line : bytes.mid(pos, headEnd - pos).split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toInt();
        }
        // With the head's blank line found at 40 and a length of 5, the reply ends at 49; a reply
        // cut short ends where the bytes do.
        const int end = qMin(bytes.size(), headEnd + 4 + length);
        replies << bytes.mid(pos, end - pos);
        pos = end;
    }
    return replies;
}

int statusOf(const QByteArray& reply)
{
    return reply.startsWith("HTTP/1.1 ") ? reply.mid(9, 3).toInt() : 0;
}

QByteArray bodyOf(const QByteArray& reply)
{
    // Takes everything after the first head, so several replies in a row must go through
    // splitReplies first.
    const int headEnd = reply.indexOf("\r\n\r\n");
    return headEnd < 0 ? QByteArray() : reply.mid(headEnd + 4);
}

QByteArray readReplyWhole(RawClient& client, int size)
{
    // This count includes the head, so the body may still be short: for 1000 body bytes behind a
    // 100-byte head, it can return at 1000 with 900 of the body. The loop then asks for one byte
    // more each time until the body is whole, the server closes, or 10 s bring nothing. The client
    // must not have received an earlier reply, whose bytes would be counted too.
    QByteArray reply = client.readAtLeast(size, 60000);
    while (bodyOf(reply).size() < size && !client.closedByServer()) {
        const int before = reply.size();
        reply = client.readAtLeast(before + 1, 10000);
        if (reply.size() == before)
            break;
    }
    return reply;
}

} // namespace httptest
