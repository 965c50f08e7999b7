#include "http_connection.h"

#include "http_request.h"
#include "http_response.h"
#include "http_wire.h"
#include "logger.h"
#include "peer_address.h"
#include "queued_call.h"

#include <QHostAddress>
#include <QTcpSocket>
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
// A reply body up to this size goes out in one piece with its head; a larger one after it, as
// it is.
constexpr int kJoinedBodyBytes = 16 * 1024;
// After the last reply: how long the client may go on sending (read and dropped) before the
// socket is cut; closing with unread input would reset the connection under the reply.
constexpr int kLingerMs = 2000;
// A body waiting for room asks again at least this often.
constexpr qint64 kLookAgainMs = 250;

} // namespace

HttpConnection::HttpConnection(QTcpSocket* socket, const http_server_settings& limits, const ConnectionShared& shared,
                               QObject* parent)
    : QObject(parent), socket_(socket), limits_(limits), shared_(shared),
      parser_(limits.max_header_bytes, limits.max_body_bytes), peerAddress_(peerAddressText(socket->peerAddress())),
      peerPort_(socket->peerPort()), body_(shared.bodies, peerCapKey(socket->peerAddress()), limits),
      replies_(socket, shared.unsent, body_.addressKey(), shared.files, [this] { onBytesWritten(); }),
      drain_(limits.reply_timeout_msec, limits.reply_min_bytes_per_sec), idleTimer_(this), lingerTimer_(this)
{
    socket_->setParent(this);
    socket_->setReadBufferSize(kReadChunk);
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    parser_.setBodySink([this](const char* data, size_t length) { return takeBodyBytes(data, length); });
    // Told where the room was made (the replies' on any thread): acted on from the event loop.
    body_.onGaveWay([this] { tarvex::post_queued(this, [this] { bodyGaveWay(); }); });
    body_.onRoom([this] { tarvex::post_queued(this, [this] { bodyRoomFreed(); }); });
    replies_.onGaveWay([this] { tarvex::post_queued(this, [this] { repliesGaveWay(); }); });

    idleTimer_.setSingleShot(true);
    lingerTimer_.setSingleShot(true);
    lingerTimer_.setInterval(kLingerMs);
    connect(&idleTimer_, &QTimer::timeout, this, &HttpConnection::onIdleTimeout);
    connect(&lingerTimer_, &QTimer::timeout, socket_, &QTcpSocket::abort);

    connect(socket_, &QTcpSocket::readyRead, this, &HttpConnection::readAvailable);
    connect(socket_, &QTcpSocket::bytesWritten, this, &HttpConnection::onBytesWritten);
    connect(socket_, &QTcpSocket::disconnected, this, &HttpConnection::socketGone);
    connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            log_operator(_logger(), DEBUG) << "HTTP connection of " << peerAddress_ << ':' << peerPort_
                                           << " failed: " << socket_->errorString();
        if (socket_->state() != QAbstractSocket::ConnectedState)
            socketGone();
    });

    // Bytes may have come with the connection already.
    noteProgress();
    idleTimer_.start(limits_.keep_alive_timeout_msec);
    scheduleParse();
}

HttpConnection::~HttpConnection()
{
    replies_.onGaveWay({});
    socket_->disconnect(this);
    state_ = State::Closed;
    discardExchange();
    socket_->abort();
    replies_.drop();
}

// Code of the request's owner runs inside the server's slots; an exception must not leave them.
template <class F>
void HttpConnection::runHandlerCode(const char* what, F&& code)
{
    try {
        code();
        return;
    } catch (const std::exception& e) {
        log_operator(_logger(), ERROR) << "HTTP " << what << " for " << peer() << " failed: " << e.what();
    } catch (...) {
        log_operator(_logger(), ERROR) << "HTTP " << what << " for " << peer() << " failed with an unknown error";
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
        if (state_ == State::Closed || replies_.unsent() == 0)
            break;
        socket_->flush(); // may report bytesWritten, an error or the disconnect right here
        // A flush inside Qt's own bytesWritten (this road runs from there too) reports nothing:
        // whatever it drained is refilled here, or no later signal would ask for it.
        replies_.pump();
        if (!heldBack || state_ != State::Reading || replies_.unsent() > kWriteHighWater)
            break;
    }
    parsing_ = false;
    if (state_ != State::Reading)
        return;
    if (timingHead_ && !headDeadlineArmed_)
        armHeadDeadline();
    else if (body_.pacing() && !bodyDeadlineArmed_)
        armBodyDeadline();
}

// Returns true when it stopped because too many replies wait to go out.
bool HttpConnection::readRequests()
{
    while (state_ == State::Reading) {
        if (!parser_.inMessage() && replies_.unsent() > kWriteHighWater)
            return true; // onBytesWritten reads on
        if (inboxPos_ == inbox_.size() && !refillInbox())
            return false;
        if (!body_.waiting() && body_.behind()) {
            cut(body_.lateReason());
            return false;
        }
        if (!timingHead_ && parser_.readingHead())
            timeHead();
        if (!admitBodyBytes())
            return false;
        size_t used = 0;
        const auto event = parser_.feed(inbox_.constData() + inboxPos_, inbox_.size() - inboxPos_, &used);
        inboxPos_ += static_cast<int>(used);
        body_.settle();
        switch (event) {
        case HttpRequestParser::Event::NeedMoreData:
            break;
        case HttpRequestParser::Event::HeadReady:
            timingHead_ = false;
            headDeadlineArmed_ = false;
            if (!finishHandshake())
                return false;
            discardExchange(); // the previous request and response go when the next request begins
            beginExchange();
            break;
        case HttpRequestParser::Event::MessageComplete:
            completeRequest();
            break;
        case HttpRequestParser::Event::Failed:
            refuse(parser_.failureStatus(), parser_.failureStatus() == 503 && !body_.noRoom().isEmpty()
                                                ? body_.noRoom()
                                                : parser_.failureReason());
            break;
        }
    }
    return false;
}

// Until its first request head is whole the connection counts among those in their
// handshakes; from then on it holds a finished connection's room at the gate, or is closed at
// once, unanswered, when it finds none (the gate's line says why).
bool HttpConnection::finishHandshake()
{
    if (handshakeDone_)
        return true;
    handshakeDone_ = true;
    if (!shared_.gate || shared_.gate->finish(socket_))
        return true;
    abortHere();
    teardown();
    return false;
}

bool HttpConnection::refillInbox()
{
    inbox_ = socket_->read(kReadChunk);
    inboxPos_ = 0;
    return !inbox_.isEmpty();
}

void HttpConnection::beginExchange()
{
    const HttpRequestHead& head = parser_.head();
    request_.reset(new HttpRequest(head, peerAddress_, peerPort_, shared_.unsent, replies_.addressKey()));
    response_.reset(new HttpResponse(this));
    requestComplete_ = false;
    replySent_ = false;
    headOnly_ = head.method == "HEAD";
    const bool http10 = head.versionMajor == 1 && head.versionMinor == 0;
    closeAfterReply_ = http10 || !head.keepAlive || head.upgrade;
    body_.begin(head.contentLength);
    bodyDeadlineArmed_ = false;
    if (!admitHead())
        return;
    if (head.hasBody)
        body_.startPace();
    if (head.expectsContinue)
        sendOut(continueReply());

    HttpRequest* request = request_.get();
    HttpResponse* response = response_.get();
    runHandlerCode("request handler", [&] { (*shared_.handler)(request, response); });
}

// Before a byte of the body is read, given room or answered 100 Continue, and before the
// handler runs: the owner's say, then a declared length that no room could ever hold. Any other
// body takes its room as it arrives.
bool HttpConnection::admitHead()
{
    if (shared_.admission) {
        std::optional<HeadRefusal> refusal;
        try {
            refusal = (*shared_.admission)(*request_);
        } catch (const std::exception& e) {
            refusal = HeadRefusal{500, QByteArray("head admission failed: ") + e.what()};
        } catch (...) {
            refusal = HeadRefusal{500, QByteArrayLiteral("head admission failed")};
        }
        if (refusal) {
            refuse(refusal->status, refusal->reason);
            return false;
        }
    }
    if (const std::optional<QByteArray> refusal = body_.neverFits(parser_.head().contentLength)) {
        refuse(503, *refusal);
        return false;
    }
    return true;
}

// Body bytes read take their room before they are handed on; without room the body waits,
// unread, and the client is held back by TCP, until there is room (bodyRoomFreed) or its wait
// ends in a refusal. False: nothing more is read now.
bool HttpConnection::admitBodyBytes()
{
    if (parser_.readingHead() || !parser_.inMessage())
        return true;
    switch (body_.admit(inbox_.size() - inboxPos_)) {
    case IncomingBody::Admission::Go:
        return true;
    case IncomingBody::Admission::Wait:
        armBodyWait();
        return false;
    case IncomingBody::Admission::Refuse:
        refuse(503, body_.noRoom());
        return false;
    }
    return false;
}

// False refuses the bytes: there is no room for them (the reason is the body's).
bool HttpConnection::takeBodyBytes(const char* data, size_t length)
{
    if (!body_.take(static_cast<qint64>(length)))
        return false;
    if (request_)
        request_->appendBody(data, length);
    return true;
}

void HttpConnection::completeRequest()
{
    requestComplete_ = true;
    body_.complete();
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
    body_.release();
}

// --- Writing ------------------------------------------------------------------------------

void HttpConnection::deliver(HttpResponse* response, const QByteArray& body)
{
    if (!answers(response))
        return;
    const ReplyHead reply = headOf(response, body.size());
    const bool withBody = reply.carriesBody && !body.isEmpty();
    const qint64 bytes = reply.head.size() + (withBody ? body.size() : 0);
    // A reply made under a claim has its room already, up to what it claimed.
    const UnsentReplies::Room room = replies_.roomFor(bytes, request_ ? request_->claimedReplyBytes() : 0);
    if (room != UnsentReplies::Room::Granted)
        return withholdReply(response, bytes, room);
    if (withBody && body.size() <= kJoinedBodyBytes) {
        sendOut(reply.head + body);
    } else {
        sendOut(reply.head);
        if (withBody)
            sendOut(body); // shared with the handler's copy, not copied
    }
    replyWritten(response, reply);
}

// The body is read as the socket drains: the reply holds at most a piece of it in memory, and
// counts as unsent by that piece, not by the whole file. A small one goes out with its head.
void HttpConnection::deliverFile(HttpResponse* response, std::shared_ptr<QIODevice> body, qint64 bytes)
{
    if (bytes <= kJoinedBodyBytes)
        return deliver(response, body->read(bytes));
    if (!answers(response))
        return;
    const ReplyHead reply = headOf(response, bytes);
    sendOut(reply.head);
    if (reply.carriesBody)
        replies_.sendFile(std::move(body), bytes);
    replyWritten(response, reply);
}

bool HttpConnection::answers(const HttpResponse* response) const
{
    return state_ != State::Closed && state_ != State::Closing && response == response_.get();
}

HttpConnection::ReplyHead HttpConnection::headOf(const HttpResponse* response, qint64 bodyBytes)
{
    if (response->asksToClose())
        closeAfterReply_ = true;
    const ReplyFraming framing{headOnly_, closeAfterReply_};
    ReplyHead reply;
    reply.head = encodeReplyHead(response->statusCode(), response->headers(), bodyBytes, framing, &reply.unsafeHeaders);
    reply.carriesBody = replyCarriesBody(response->statusCode(), framing);
    return reply;
}

void HttpConnection::replyWritten(HttpResponse* response, const ReplyHead& reply)
{
    if (request_)
        request_->releaseReplyClaim(); // the reply counts itself now
    if (reply.unsafeHeaders > 0)
        log_operator(_logger(), WARNING) << "HTTP reply to " << peer() << " went out without " << reply.unsafeHeaders
                                         << " header(s) holding line breaks or bad names";
    replySent_ = true;
    response->detach();
    letBodyGoWhenAnswered();
    afterReply();
}

// The peer's address, or all clients together, hold too many reply bytes not read yet: this one
// is dropped, answered 503 in its place, and the connection closes.
void HttpConnection::withholdReply(HttpResponse* response, qint64 bytes, UnsentReplies::Room room)
{
    response->detach();
    if (request_)
        request_->releaseReplyClaim();
    const QByteArray held = replies_.ledger().heldUnder(room, replies_.addressKey()).toUtf8();
    refuse(503, "reply of " + QByteArray::number(bytes) + " bytes withheld: " + held + " are held");
    replySent_ = true;
    letBodyGoWhenAnswered();
}

void HttpConnection::sendOut(const QByteArray& bytes)
{
    replies_.send(bytes);
    noteProgress();
    watchDrain();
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
    shared_.refusals->refused(peer(), status, reason);
    const bool midRequest = request_ && !requestComplete_;
    if (midRequest && response_)
        response_->detach();
    // A request that already has its reply gets no second one.
    if (!midRequest || !replySent_)
        sendOut(encodeReply(status, HeaderList(), reasonPhrase(status), {false, true}));
    beginClose();
}

// Closed without a reply (too slow, left incomplete): counted with the refusals.
void HttpConnection::cut(const QByteArray& why)
{
    shared_.refusals->cut(peer(), why);
    abortHere();
    teardown();
}

QString HttpConnection::peer() const
{
    return peerAddress_ + QLatin1Char(':') + QString::number(peerPort_);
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
    if (halfClosed_ || state_ != State::Closing || !replies_.flushed())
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
    replies_.pump();
    if (drainBehind())
        return cut(slowReaderReason());
    watchDrain();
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

// Bytes the client took out of the kernel's send queue since the last look are progress, though
// the socket may not have reported a write for long.
void HttpConnection::noteClientTook()
{
    const qint64 took = replies_.takenByClient();
    if (took > clientTook_)
        noteProgress();
    clientTook_ = took;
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

// The body did not come whole in one read: the idle timer wakes when it would fall behind its
// rate, if that comes before the idle time-out (bytes that come meanwhile move that moment on:
// the timer then looks again).
void HttpConnection::armBodyDeadline()
{
    bodyDeadlineArmed_ = true;
    const qint64 left = qBound<qint64>(0, body_.msLeft(), std::numeric_limits<int>::max());
    if (!idleTimer_.isActive() || idleTimer_.remainingTime() > left)
        idleTimer_.start(static_cast<int>(left));
}

// The body waits for room: the idle timer wakes to ask again now and then (holdings fall below
// their rate as they age, and may give way then) and at the end of its wait, if that comes first.
void HttpConnection::armBodyWait()
{
    const qint64 left = qBound<qint64>(1, qMin(body_.waitMsLeft(), kLookAgainMs), std::numeric_limits<int>::max());
    if (!idleTimer_.isActive() || idleTimer_.remainingTime() > left)
        idleTimer_.start(static_cast<int>(left));
}

void HttpConnection::bodyRoomFreed()
{
    if (state_ == State::Reading && body_.waiting())
        parse();
}

// Replies wait unsent: the client must take them at the minimum rate from now until none wait.
// The idle timer wakes when it would fall behind, if that comes first (bytes taken meanwhile
// move that moment on: the timer then looks again).
void HttpConnection::watchDrain()
{
    if (replies_.flushed()) {
        drain_.stop();
        return;
    }
    if (!drain_.running()) {
        drain_.start();
        drainBase_ = replies_.takenByClient();
        drainDeadlineArmed_ = false;
    }
    if (drainDeadlineArmed_ || state_ == State::Closed)
        return;
    drainDeadlineArmed_ = true;
    const qint64 left = qBound<qint64>(1, drain_.msLeft(drained()), std::numeric_limits<int>::max());
    if (!idleTimer_.isActive() || idleTimer_.remainingTime() > left)
        idleTimer_.start(static_cast<int>(left));
}

QByteArray HttpConnection::slowReaderReason() const
{
    return "replies not taken at their minimum rate: " + QByteArray::number(drained()) + " bytes taken in "
        + QByteArray::number(drain_.elapsedMs()) + " ms while " + QByteArray::number(replies_.unsent())
        + " waited (HTTP_REPLY_MIN_BYTES_PER_SEC " + QByteArray::number(drain_.minBytesPerSec())
        + " after HTTP_REPLY_TIMEOUT_MSEC " + QByteArray::number(drain_.graceMs()) + ")";
}

// The body still arriving gave its room to another address's: answered 503, and closed.
void HttpConnection::bodyGaveWay()
{
    if (state_ != State::Reading || !body_.gaveWay())
        return;
    refuse(503, body_.gaveWayReason());
}

// The replies waiting for this client gave their room to another address's: nothing more can
// go out as it should.
void HttpConnection::repliesGaveWay()
{
    if (state_ == State::Closed)
        return;
    cut("replies of " + QByteArray::number(replies_.unsent())
        + " bytes cut: their address held the most of HTTP_MAX_UNSENT_REPLY_BYTES, stalled, when another address "
          "found it full");
}

void HttpConnection::onIdleTimeout()
{
    const int timeout = limits_.keep_alive_timeout_msec;
    const bool waitingForClient = state_ == State::Reading || (state_ == State::Closing && !halfClosed_);
    if (state_ == State::Closed || halfClosed_)
        return;
    noteClientTook();
    if (drainBehind())
        return cut(slowReaderReason());
    const qint64 drainLeft = drain_.running() ? drain_.msLeft(drained()) : timeout;
    if (!waitingForClient) { // a handler is at work: no time-out, look again later
        idleTimer_.start(static_cast<int>(qBound<qint64>(1, drainLeft, timeout)));
        return;
    }
    if (state_ == State::Reading && body_.waiting()) {
        parse(); // asks again, and refuses the body once its wait is over
        if (state_ == State::Reading && body_.waiting())
            idleTimer_.start(
                static_cast<int>(qBound<qint64>(1, qMin(qMin(body_.waitMsLeft(), kLookAgainMs), drainLeft), timeout)));
        return;
    }
    const bool headPending = state_ == State::Reading && timingHead_;
    if (headPending && headTimeLeft() <= 0)
        return cut("request head incomplete " + QByteArray::number(limits_.head_timeout_msec)
                   + " ms after its first byte");
    const bool bodyPending = state_ == State::Reading && body_.pacing();
    if (bodyPending && body_.behind())
        return cut(body_.lateReason());
    qint64 left = timeout - sinceProgress_.elapsed();
    if (left > 0) {
        if (headPending)
            left = qMin(left, headTimeLeft());
        if (bodyPending)
            left = qMin(left, body_.msLeft());
        idleTimer_.start(static_cast<int>(qMax<qint64>(1, qMin(left, drainLeft))));
        return;
    }
    if (parser_.inMessage())
        return cut("request incomplete after " + QByteArray::number(limits_.keep_alive_timeout_msec)
                   + " ms without progress");
    abortHere();
    teardown();
}

void HttpConnection::abortHere()
{
    abortedHere_ = true;
    socket_->abort();
}

// The socket closed or failed under us: when the client left a body unfinished, its address
// churns (a client that drops its bodies and starts them anew must not look young and fast).
void HttpConnection::socketGone()
{
    if (state_ == State::Reading && !abortedHere_)
        body_.closedEarly();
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
    replies_.drop();
    deleteLater();
}

void HttpConnection::discardExchange()
{
    if (response_)
        response_->detach();
    response_.reset();
    request_.reset();
    body_.release();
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
