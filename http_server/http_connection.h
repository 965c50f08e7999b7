#pragma once
// One client connection of the HTTP server: reads requests with the request parser and serves
// them one at a time, in order. After a request head the server's head admission (when it has
// one) may refuse the request at once; otherwise the handler is called with a new request and
// response. Reading stops once a request is complete and goes on only when its reply has been
// written, so pipelined requests are answered in order and an earlier request and response are
// never deleted before their reply. Keep-alive for HTTP/1.1; HTTP/1.0, a client's "close" and
// every refused request (400, 401, 413, 431, 503) close the connection after the reply.
//
// Time: a connection that shows no progress for the idle time-out while it waits for the
// client is closed, and so is one whose request head is not complete within the head deadline
// from its first byte, whose body falls behind its minimum rate, or whose client takes the
// replies waiting for it slower than theirs (bytes trickling in or out keep a connection from
// being idle, not from these rules). What the client takes is read from the kernel's send queue
// draining, not only from the socket's write notices, which a large kernel buffer holds back.
// Room: until its first request head is whole the connection counts among those in their
// handshakes at the server's gate; then it holds a finished connection's room there, or is
// closed at once, unanswered, when none is left for it.
// Memory: a body takes its room in the server's BodyBudget for the bytes read before they are
// handed on (IncomingBody); one that finds the room full waits, unread, for a bounded time, and
// is refused with 503 when it does not free (at once past its address's share, at its head when
// its declared length could never fit). Replies go out through the ReplyPump as the socket drains and count as unsent for the
// peer's address and for all clients (UnsentReplies) until the kernel has them; a reply made
// elsewhere under its request's claim has the room it claimed, and a large reply without room
// is withheld: 503, and the connection closes. The room and the body are let go once the
// request is complete and answered. A body still arriving, or replies waiting for a stalled
// client, may have to give way to another address's (see BodyBudget and UnsentReplies): the
// body is answered 503, the replies cut, and the connection closes.
// Refusals and cuts are counted in the server's RequestRefusals line, not logged one by one.
// On disconnect the request and response are deleted at once and nothing more is written.
// Lives in the server's thread; deletes itself when its socket is gone.
#include "body_budget.h"
#include "connection_gate.h"
#include "http_request_parser.h"
#include "incoming_body.h"
#include "minimum_rate.h"
#include "reply_pump.h"
#include "request_refusals.h"
#include "settings_records.h"
#include "unsent_replies.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class QIODevice;
class QTcpSocket;

namespace tarvex::http {

class HttpRequest;
class HttpResponse;

using RequestHandler = std::function<void(HttpRequest*, HttpResponse*)>;

// A request refused at its head by the server's owner: answered `status` (its reason phrase as
// the body), nothing of its body read or held, the connection closed. `reason` is for the log.
struct HeadRefusal {
    int status;
    QByteArray reason;
};
// Asked once for every request head, before any byte of its body is read or given room and
// before the request handler: the owner's narrow say over what may take the server's room.
using HeadAdmission = std::function<std::optional<HeadRefusal>(const HttpRequest&)>;

// What the connections of one server share.
struct ConnectionShared {
    // The server's door: a connection holds a finished connection's room there from its first
    // complete request head on (null: no door counts it).
    QPointer<ConnectionGate> gate;
    std::shared_ptr<const RequestHandler> handler;
    std::shared_ptr<const HeadAdmission> admission; // null: every head is admitted
    std::shared_ptr<BodyBudget> bodies;
    std::shared_ptr<UnsentReplies> unsent;
    std::shared_ptr<RequestRefusals> refusals;
    std::shared_ptr<FilePieces> files;
};

class HttpConnection : public QObject {
    Q_OBJECT
public:
    // Takes the socket over (as a child).
    HttpConnection(QTcpSocket* socket, const http_server_settings& limits, const ConnectionShared& shared,
                   QObject* parent);
    ~HttpConnection() override;

    // The response's end(): writes its reply, then reads on when the request is complete.
    void deliver(HttpResponse* response, const QByteArray& body);
    // The same with a body of `bytes` read from `body` as the socket drains.
    void deliverFile(HttpResponse* response, std::shared_ptr<QIODevice> body, qint64 bytes);

private:
    enum class State {
        Reading,       // reading a request head or body, or waiting for the next request
        AwaitingReply, // the request is complete; its reply is not written yet
        Closing,       // the last reply is going out; input is discarded
        Closed,        // the socket is gone
    };

    void readAvailable();
    void parse();
    bool readRequests();
    bool refillInbox();
    bool finishHandshake();
    void beginExchange();
    bool admitHead();
    bool admitBodyBytes();
    bool takeBodyBytes(const char* data, size_t length);
    void completeRequest();
    void letBodyGoWhenAnswered();
    struct ReplyHead {
        QByteArray head;
        bool carriesBody = false;
        int unsafeHeaders = 0;
    };
    bool answers(const HttpResponse* response) const;
    ReplyHead headOf(const HttpResponse* response, qint64 bodyBytes);
    void replyWritten(HttpResponse* response, const ReplyHead& reply);
    void withholdReply(HttpResponse* response, qint64 bytes, UnsentReplies::Room room);
    void sendOut(const QByteArray& bytes);
    void afterReply();
    void refuse(int status, const QByteArray& reason);
    void cut(const QByteArray& why);
    void beginClose();
    void halfCloseWhenFlushed();
    void onBytesWritten();
    void onIdleTimeout();
    void timeHead();
    void armHeadDeadline();
    qint64 headTimeLeft() const;
    void armBodyDeadline();
    void armBodyWait();
    void bodyRoomFreed();
    void watchDrain();
    qint64 drained() const { return replies_.takenByClient() - drainBase_; }
    void noteClientTook();
    bool drainBehind() const { return drain_.running() && drain_.behind(drained()); }
    QByteArray slowReaderReason() const;
    void bodyGaveWay();
    void repliesGaveWay();
    void abortHere();
    void socketGone();
    void teardown();
    void discardExchange();
    void scheduleParse();
    void noteProgress();
    QString peer() const;
    template <class F>
    void runHandlerCode(const char* what, F&& code);

    QTcpSocket* socket_;
    const http_server_settings limits_;
    const ConnectionShared shared_;
    HttpRequestParser parser_;
    QString peerAddress_;
    quint16 peerPort_ = 0;

    State state_ = State::Reading;
    QByteArray inbox_; // read from the socket, not parsed yet from inboxPos_ on
    int inboxPos_ = 0;
    bool parsing_ = false;
    bool parseQueued_ = false;
    bool halfClosed_ = false;
    bool handshakeDone_ = false; // its first request head came whole
    bool abortedHere_ = false;   // the server closed it, not the client

    // The request being served; both deleted when the next one begins or the socket goes.
    std::unique_ptr<HttpRequest> request_;
    std::unique_ptr<HttpResponse> response_;
    bool requestComplete_ = false;
    bool replySent_ = false;
    bool headOnly_ = false;
    bool closeAfterReply_ = false;

    // The body being read, and the replies on their way out; both counted under the peer's
    // address key (its peerCapKey).
    IncomingBody body_;
    bool bodyDeadlineArmed_ = false;
    ReplyPump replies_;
    // The pace the client must take its replies at, from when some wait unsent until none do.
    MinimumRate drain_;
    qint64 drainBase_ = 0; // taken by the client when the pace began
    qint64 clientTook_ = 0; // taken by the client when last looked at
    bool drainDeadlineArmed_ = false;

    QElapsedTimer sinceProgress_; // since the last byte read or written
    // The head being read: since its first byte; the idle timer is armed for its deadline once
    // it did not come complete in one read (the usual case costs no timer restart).
    QElapsedTimer sinceHeadBegan_;
    bool timingHead_ = false;
    bool headDeadlineArmed_ = false;
    QTimer idleTimer_; // the idle time-out and the head or body deadline, whichever is due first
    QTimer lingerTimer_;
};

} // namespace tarvex::http
