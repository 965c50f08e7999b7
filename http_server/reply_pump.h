#pragma once
// The replies of one connection on their way to its socket, in order. Bytes go straight to the
// kernel while nothing waits before them; what the kernel does not take goes to the socket's own
// buffer a piece at a time (at most kFeedBytes wait there), the rest waits here, as it is, until
// the socket drains, so a reply is never copied whole into the socket's buffer. Everything not
// taken by the kernel yet counts as unsent for the peer's address (UnsentReplies) until it is, or
// until the connection is gone. One per connection, in the connection's thread.
#include "unsent_replies.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <memory>

class QTcpSocket;

namespace tarvex::http {

class ReplyPump {
public:
    // What the socket's own buffer is given of the replies at a time: more follows as it drains.
    static constexpr qint64 kFeedBytes = 256 * 1024;

    ReplyPump(QTcpSocket* socket, std::shared_ptr<UnsentReplies> ledger, QString addressKey);
    ReplyPump(const ReplyPump&) = delete;
    ReplyPump& operator=(const ReplyPump&) = delete;

    // Whether a reply of `bytes` may be queued now (UnsentReplies::mayTake).
    bool mayTake(qint64 bytes) const { return unsent_.mayTake(bytes); }
    const UnsentReplies& ledger() const { return unsent_.ledger(); }
    const QString& addressKey() const { return addressKey_; }

    // Queues `bytes` (shared, not copied) behind what waits and hands what it can to the socket.
    void send(const QByteArray& bytes);
    // Hands what waits to the socket as far as its buffer takes it; call it when the socket has
    // written some of its buffer.
    void pump();
    // Bytes the kernel has not taken yet: waiting here and in the socket's buffer.
    qint64 unsent() const;
    // The socket is gone: what waits is dropped and counts no more; nothing goes out from now on.
    void drop();

private:
    qint64 handToSocket(const char* data, qint64 length);
    void cutConnection();

    QTcpSocket* socket_;
    const QString addressKey_;
    bool dropped_ = false;
    // Replies not handed to the socket yet, in order; the first one sent up to frontSent_.
    std::deque<QByteArray> outgoing_;
    qint64 outgoingBytes_ = 0;
    qint64 frontSent_ = 0;
    UnsentReplies::Entry unsent_;
};

} // namespace tarvex::http
