#include "http_connection.h"

#include "http_request.h"
#include "http_response.h"
#include "http_wire.h"
#include "logger.h"
#include "peer_address.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <cerrno>
#include <exception>
#include <limits>
#include <sys/socket.h>

namespace tarvex::http {

namespace {

// Bytes taken from the socket per read, and kept by Qt's socket buffer while no request is
// read (so a client that pipelines faster than it is served is held back by TCP).
constexpr qint64 kReadChunk = 64 * 1024;
// Replies waiting to go out above which no further request is read until the client reads.
constexpr qint64 kWriteHighWater = 1024 * 1024;
// After the last reply: how long the client may go on sending (read and dropped) before the
// socket is cut; closing with unread input would reset the connection under the reply.
constexpr int kLingerMs = 2000;

} // namespace

HttpConnection::HttpConnection(QTcpSocket* socket, const http_server_settings& limits,
                               std::shared_ptr<const RequestHandler> handler, std::shared_ptr<BodyBudget> bodyBudget,
                               QObject* parent)
    : QObject(parent), socket_(socket), limits_(limits), handler_(std::move(handler)),
      parser_(limits.max_header_bytes, limits.max_body_bytes), peerAddress_(peerAddressText(socket->peerAddress())),
      peerPort_(socket->peerPort()), bodyShare_(std::move(bodyBudget)),
      bodyDeadline_(limits.body_timeout_msec, limits.body_min_bytes_per_sec), idleTimer_(this), lingerTimer_(this)
{
    socket_->setParent(this);
    socket_->setReadBufferSize(kReadChunk);
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    parser_.setBodySink([this](const char* data, size_t length) { return takeBodyBytes(data, length); });

    idleTimer_.setSingleShot(true);
    lingerTimer_.setSingleShot(true);
    lingerTimer_.setInterval(kLingerMs);
    connect(&idleTimer_, &QTimer::timeout, this, &HttpConnection::onIdleTimeout);
    connect(&lingerTimer_, &QTimer::timeout, socket_, &QTcpSocket::abort);

    connect(socket_, &QTcpSocket::readyRead, this, &HttpConnection::readAvailable);
    connect(socket_, &QTcpSocket::bytesWritten, this, &HttpConnection::onBytesWritten);
    connect(socket_, &QTcpSocket::disconnected, this, &HttpConnection::teardown);
    connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            log_operator(_logger(), DEBUG) << "HTTP connection of " << peerAddress_ << ':' << peerPort_
                                           << " failed: " << socket_->errorString();
        if (socket_->state() != QAbstractSocket::ConnectedState)
            teardown();
    });

    // Bytes may have come with the connection already.
    noteProgress();
    idleTimer_.start(limits_.keep_alive_timeout_msec);
    scheduleParse();
}

HttpConnection::~HttpConnection()
{
    socket_->disconnect(this);
    state_ = State::Closed;
    discardExchange();
    socket_->abort();
}

// Code of the request's owner runs inside the server's slots; an exception must not leave them.
template <class F>
void HttpConnection::runHandlerCode(const char* what, F&& code)
{
    try {
        code();
        return;
    } catch (const std::exception& e) {
        log_operator(_logger(), ERROR) << "HTTP " << what << " for " << peerAddress_ << ':' << peerPort_
                                       << " failed: " << e.what();
    } catch (...) {
        log_operator(_logger(), ERROR) << "HTTP " << what << " for " << peerAddress_ << ':' << peerPort_
                                       << " failed with an unknown error";
    }
    if (response_ && !response_->isEnded()) {
        response_->setStatusCode(500);
        response_->end(reasonPhrase(500));
    }
}

// --- Reading ------------------------------------------------------------------------------

void HttpConnection::readAvailable()
{
    if (state_ == State::Closing || state_ == State::Closed) {
        socket_->readAll(); // the reply is out; what the client still sends is dropped
        return;
    }
    noteProgress();
    parse();
}

// The one road of incoming bytes: feed the parser until it needs more data than there is, or
// until a complete request waits for its reply; then push the replies out. The handler and the
// request's `end` are only ever called from here, so no reply written from inside them
// re-enters this loop.
void HttpConnection::parse()
{
    if (parsing_)
        return;
    parsing_ = true;
    for (;;) {
        const bool heldBack = readRequests();
        if (state_ == State::Closed || socket_->bytesToWrite() == 0)
            break;
        socket_->flush(); // may report bytesWritten, an error or the disconnect right here
        if (!heldBack || state_ != State::Reading || socket_->bytesToWrite() > kWriteHighWater)
            break;
    }
    parsing_ = false;
    if (state_ != State::Reading)
        return;
    if (timingHead_ && !headDeadlineArmed_)
        armHeadDeadline();
    else if (bodyDeadline_.running() && !bodyDeadlineArmed_)
        armBodyDeadline();
}

// Returns true when it stopped because too many replies wait to go out.
bool HttpConnection::readRequests()
{
    while (state_ == State::Reading) {
        if (!parser_.inMessage() && socket_->bytesToWrite() > kWriteHighWater)
            return true; // onBytesWritten reads on
        if (inboxPos_ == inbox_.size() && !refillInbox())
            return false;
        if (bodyDeadlinePassed()) {
            closeForLateBody();
            return false;
        }
        if (!timingHead_ && parser_.readingHead())
            timeHead();
        size_t used = 0;
        const auto event = parser_.feed(inbox_.constData() + inboxPos_, inbox_.size() - inboxPos_, &used);
        inboxPos_ += static_cast<int>(used);
        switch (event) {
        case HttpRequestParser::Event::NeedMoreData:
            break;
        case HttpRequestParser::Event::HeadReady:
            timingHead_ = false;
            headDeadlineArmed_ = false;
            discardExchange(); // the previous request and response go when the next request begins
            if (admitBody())
                beginExchange();
            break;
        case HttpRequestParser::Event::MessageComplete:
            completeRequest();
            break;
        case HttpRequestParser::Event::Failed:
            refuse(parser_.failureStatus(), parser_.failureReason());
            break;
        }
    }
    return false;
}

bool HttpConnection::refillInbox()
{
    inbox_ = socket_->read(kReadChunk);
    inboxPos_ = 0;
    return !inbox_.isEmpty();
}

// A body takes its room from its declared length at its head: before a byte of it is read, before
// the handler runs or a 100 Continue goes out. A chunked body takes its room as its bytes come.
bool HttpConnection::admitBody()
{
    const HttpRequestHead& head = parser_.head();
    bodyBytes_ = 0;
    bodyDeadlineArmed_ = false;
    if (!head.hasBody)
        return true;
    if (!bodyShare_.growTo(head.contentLength)) {
        const BodyBudget& budget = bodyShare_.budget();
        refuse(503, "no room to hold a body of " + QByteArray::number(head.contentLength) + " bytes: "
                        + QByteArray::number(budget.held()) + " of the " + QByteArray::number(budget.cap())
                        + " bytes of HTTP_MAX_BUFFERED_BODIES_SIZE are held");
        return false;
    }
    bodyDeadline_.start(head.contentLength);
    return true;
}

// False refuses the bytes: only a chunked body grows past the room it took at its head.
bool HttpConnection::takeBodyBytes(const char* data, size_t length)
{
    bodyBytes_ += static_cast<qint64>(length);
    if (!bodyShare_.growTo(bodyBytes_))
        return false;
    if (request_)
        request_->appendBody(data, length);
    return true;
}

void HttpConnection::beginExchange()
{
    const HttpRequestHead& head = parser_.head();
    request_.reset(new HttpRequest(head, peerAddress_, peerPort_));
    response_.reset(new HttpResponse(this));
    requestComplete_ = false;
    replySent_ = false;
    headOnly_ = head.method == "HEAD";
    const bool http10 = head.versionMajor == 1 && head.versionMinor == 0;
    closeAfterReply_ = http10 || !head.keepAlive || head.upgrade;
    if (head.expectsContinue)
        sendOut(continueReply());

    HttpRequest* request = request_.get();
    HttpResponse* response = response_.get();
    runHandlerCode("request handler", [&] { (*handler_)(request, response); });
}

void HttpConnection::completeRequest()
{
    requestComplete_ = true;
    bodyDeadline_.stop();
    if (!replySent_)
        state_ = State::AwaitingReply; // no time-out while the handler works
    if (request_)
        runHandlerCode("request end", [this] { request_->markComplete(); });
    letBodyGoWhenAnswered();
}

// Once the request is complete and its reply written, nothing reads its body any more: the
// body and its room go, while a kept-alive connection waits for its next request.
void HttpConnection::letBodyGoWhenAnswered()
{
    if (!requestComplete_ || !replySent_)
        return;
    if (request_)
        request_->releaseBody();
    bodyShare_.release();
}

// --- Writing ------------------------------------------------------------------------------

void HttpConnection::deliver(HttpResponse* response, const QByteArray& body)
{
    if (state_ == State::Closed || state_ == State::Closing || response != response_.get())
        return;
    if (response->asksToClose())
        closeAfterReply_ = true;
    int unsafeHeaders = 0;
    sendOut(encodeReply(response->statusCode(), response->headers(), body, {headOnly_, closeAfterReply_},
                        &unsafeHeaders));
    if (unsafeHeaders > 0)
        log_operator(_logger(), WARNING) << "HTTP reply to " << peerAddress_ << ':' << peerPort_ << " went out without "
                                         << unsafeHeaders << " header(s) holding line breaks or bad names";
    replySent_ = true;
    response->detach();
    letBodyGoWhenAnswered();
    afterReply();
}

// Bytes go straight to the kernel when nothing waits before them: a buffered write would arm
// and disarm Qt's write notifier, two wake-ups of the event loop for every reply. What the
// kernel does not take waits in the socket's buffer, in order.
void HttpConnection::sendOut(const QByteArray& bytes)
{
    qint64 sent = 0;
    const qintptr descriptor = socket_->socketDescriptor();
    if (socket_->bytesToWrite() == 0 && descriptor >= 0) {
        const ssize_t n = ::send(static_cast<int>(descriptor), bytes.constData(), static_cast<size_t>(bytes.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent = n;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // The peer is gone. The socket is cut from the event loop, never from inside a
            // reply, which may be running in a handler that still holds its request.
            QMetaObject::invokeMethod(socket_, &QTcpSocket::abort, Qt::QueuedConnection);
            return;
        }
    }
    if (sent < bytes.size())
        socket_->write(bytes.constData() + sent, bytes.size() - sent);
    noteProgress();
}

void HttpConnection::afterReply()
{
    if (closeAfterReply_) {
        beginClose();
        return;
    }
    if (!requestComplete_)
        return; // answered early: the rest of the body is still read, then the next request
    state_ = State::Reading;
    // Requests that came meanwhile are read on; otherwise the next readyRead brings them.
    if (!parsing_ && (inboxPos_ < inbox_.size() || socket_->bytesAvailable() > 0))
        scheduleParse();
}

void HttpConnection::refuse(int status, const QByteArray& reason)
{
    log_operator(_logger(), WARNING) << "HTTP request of " << peerAddress_ << ':' << peerPort_ << " refused with "
                                     << status << ": " << reason;
    const bool midRequest = request_ && !requestComplete_;
    if (midRequest && response_)
        response_->detach();
    // A request that already has its reply gets no second one.
    if (!midRequest || !replySent_)
        sendOut(encodeReply(status, HeaderList(), reasonPhrase(status), {false, true}));
    beginClose();
}

void HttpConnection::beginClose()
{
    state_ = State::Closing;
    inbox_.clear();
    inboxPos_ = 0;
    noteProgress();
    halfCloseWhenFlushed();
}

// Once the last reply has left, send FIN but keep reading (and dropping) until the client
// closes or the linger time is up.
void HttpConnection::halfCloseWhenFlushed()
{
    if (halfClosed_ || state_ != State::Closing || socket_->bytesToWrite() > 0)
        return;
    halfClosed_ = true;
    idleTimer_.stop();
    const qintptr descriptor = socket_->socketDescriptor();
    if (descriptor >= 0)
        ::shutdown(static_cast<int>(descriptor), SHUT_WR);
    lingerTimer_.start();
    socket_->readAll();
}

void HttpConnection::onBytesWritten()
{
    if (state_ == State::Closed)
        return;
    noteProgress();
    if (state_ == State::Closing)
        halfCloseWhenFlushed();
    else if (state_ == State::Reading && !parsing_)
        parse(); // reading may have stopped for replies the client had not read yet
}

// --- Time-out and teardown ----------------------------------------------------------------

// Restarting a timer for every read and write would cost more than the requests themselves:
// progress is a time stamp, and the timer, when it fires, looks at how old it is.
void HttpConnection::noteProgress()
{
    sinceProgress_.start();
}

// The first byte of a head is being read now.
void HttpConnection::timeHead()
{
    timingHead_ = true;
    headDeadlineArmed_ = false;
    sinceHeadBegan_.start();
}

// The head did not come whole in one read: the idle timer wakes at its deadline if that comes
// before the idle time-out.
void HttpConnection::armHeadDeadline()
{
    headDeadlineArmed_ = true;
    const qint64 left = qMax<qint64>(0, headTimeLeft());
    if (!idleTimer_.isActive() || idleTimer_.remainingTime() > left)
        idleTimer_.start(static_cast<int>(left));
}

qint64 HttpConnection::headTimeLeft() const
{
    return limits_.head_timeout_msec - sinceHeadBegan_.elapsed();
}

// The body did not come whole in one read: the idle timer wakes at its deadline if that comes
// before the idle time-out.
void HttpConnection::armBodyDeadline()
{
    bodyDeadlineArmed_ = true;
    const qint64 left = qBound<qint64>(0, bodyDeadline_.msLeft(bodyBytes_), std::numeric_limits<int>::max());
    if (!idleTimer_.isActive() || idleTimer_.remainingTime() > left)
        idleTimer_.start(static_cast<int>(left));
}

bool HttpConnection::bodyDeadlinePassed() const
{
    return bodyDeadline_.running() && bodyDeadline_.msLeft(bodyBytes_) <= 0;
}

void HttpConnection::closeForLateBody()
{
    log_operator(_logger(), WARNING) << "HTTP connection of " << peerAddress_ << ':' << peerPort_
                                     << " closed: request body incomplete " << bodyDeadline_.elapsedMs()
                                     << " ms after its head, with " << bodyBytes_
                                     << " bytes in (allowed: HTTP_BODY_TIMEOUT_MSEC " << limits_.body_timeout_msec
                                     << " plus a second per HTTP_BODY_MIN_BYTES_PER_SEC "
                                     << limits_.body_min_bytes_per_sec << " bytes)";
    socket_->abort();
    teardown();
}

void HttpConnection::onIdleTimeout()
{
    const int timeout = limits_.keep_alive_timeout_msec;
    const bool waitingForClient = state_ == State::Reading || (state_ == State::Closing && !halfClosed_);
    if (state_ == State::Closed || halfClosed_)
        return;
    if (!waitingForClient) { // a handler is at work: no time-out, look again later
        idleTimer_.start(timeout);
        return;
    }
    const bool headPending = state_ == State::Reading && timingHead_;
    if (headPending && headTimeLeft() <= 0) {
        log_operator(_logger(), WARNING) << "HTTP connection of " << peerAddress_ << ':' << peerPort_
                                         << " closed: request head incomplete " << limits_.head_timeout_msec
                                         << " ms after its first byte";
        socket_->abort();
        teardown();
        return;
    }
    const bool bodyPending = state_ == State::Reading && bodyDeadline_.running();
    if (bodyPending && bodyDeadlinePassed()) {
        closeForLateBody();
        return;
    }
    qint64 left = timeout - sinceProgress_.elapsed();
    if (left > 0) {
        if (headPending)
            left = qMin(left, headTimeLeft());
        if (bodyPending)
            left = qMin(left, bodyDeadline_.msLeft(bodyBytes_));
        idleTimer_.start(static_cast<int>(left));
        return;
    }
    if (parser_.inMessage())
        log_operator(_logger(), WARNING) << "HTTP connection of " << peerAddress_ << ':' << peerPort_
                                         << " closed: request incomplete after " << limits_.keep_alive_timeout_msec
                                         << " ms without progress";
    socket_->abort();
    teardown();
}

void HttpConnection::teardown()
{
    if (state_ == State::Closed)
        return;
    state_ = State::Closed;
    idleTimer_.stop();
    lingerTimer_.stop();
    inbox_.clear();
    discardExchange();
    deleteLater();
}

void HttpConnection::discardExchange()
{
    if (response_)
        response_->detach();
    response_.reset();
    request_.reset();
    bodyShare_.release();
    bodyDeadline_.stop();
}

void HttpConnection::scheduleParse()
{
    if (parseQueued_)
        return;
    parseQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            parseQueued_ = false;
            parse();
        },
        Qt::QueuedConnection);
}

} // namespace tarvex::http
