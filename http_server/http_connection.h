#pragma once
// One client connection of the HTTP server: reads requests with the request parser and serves
// them one at a time, in order. After a request head the handler is called with a new request
// and response; reading stops once a request is complete and goes on only when its reply has
// been written, so pipelined requests are answered in order and an earlier request and
// response are never deleted before their reply. Keep-alive for HTTP/1.1; HTTP/1.0, a client's
// "close" and every refused request (400, 413, 431, 503) close the connection after the reply.
// A connection that shows no progress for the idle time-out while it waits for the client is
// closed, and so is one whose request head is not complete within the head deadline from its
// first byte, or whose body is not complete within its BodyDeadline (bytes trickling in keep a
// connection from being idle, not from these deadlines). A body takes its room in the server's
// BodyBudget before it is read (a chunked one as it comes); one that finds no room is refused
// with 503. The room and the body are let go once the request is complete and answered.
// On disconnect the request and response are deleted at once and nothing more is written.
// Lives in the server's thread; deletes itself when its socket is gone.
#include "body_budget.h"
#include "body_deadline.h"
#include "http_request_parser.h"
#include "settings_records.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

class QTcpSocket;

namespace tarvex::http {

class HttpRequest;
class HttpResponse;

using RequestHandler = std::function<void(HttpRequest*, HttpResponse*)>;

class HttpConnection : public QObject {
    Q_OBJECT
public:
    // Takes the socket over (as a child).
    HttpConnection(QTcpSocket* socket, const http_server_settings& limits,
                   std::shared_ptr<const RequestHandler> handler, std::shared_ptr<BodyBudget> bodyBudget,
                   QObject* parent);
    ~HttpConnection() override;

    // The response's end(): writes its reply, then reads on when the request is complete.
    void deliver(HttpResponse* response, const QByteArray& body);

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
    bool admitBody();
    bool takeBodyBytes(const char* data, size_t length);
    void beginExchange();
    void completeRequest();
    void letBodyGoWhenAnswered();
    void sendOut(const QByteArray& bytes);
    void afterReply();
    void refuse(int status, const QByteArray& reason);
    void beginClose();
    void halfCloseWhenFlushed();
    void onBytesWritten();
    void onIdleTimeout();
    void timeHead();
    void armHeadDeadline();
    qint64 headTimeLeft() const;
    void armBodyDeadline();
    bool bodyDeadlinePassed() const;
    void closeForLateBody();
    void teardown();
    void discardExchange();
    void scheduleParse();
    void noteProgress();
    template <class F>
    void runHandlerCode(const char* what, F&& code);

    QTcpSocket* socket_;
    const http_server_settings limits_;
    const std::shared_ptr<const RequestHandler> handler_;
    HttpRequestParser parser_;
    QString peerAddress_;
    quint16 peerPort_ = 0;

    State state_ = State::Reading;
    QByteArray inbox_; // read from the socket, not parsed yet from inboxPos_ on
    int inboxPos_ = 0;
    bool parsing_ = false;
    bool parseQueued_ = false;
    bool halfClosed_ = false;

    // The request being served; both deleted when the next one begins or the socket goes.
    std::unique_ptr<HttpRequest> request_;
    std::unique_ptr<HttpResponse> response_;
    bool requestComplete_ = false;
    bool replySent_ = false;
    bool headOnly_ = false;
    bool closeAfterReply_ = false;

    // The body being read: its room in the budget and its deadline.
    BodyBudget::Share bodyShare_;
    BodyDeadline bodyDeadline_;
    qint64 bodyBytes_ = 0;
    bool bodyDeadlineArmed_ = false;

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
