#include "reply_pump.h"

#include <QTcpSocket>
#include <cerrno>
#include <sys/socket.h>

namespace tarvex::http {

ReplyPump::ReplyPump(QTcpSocket* socket, std::shared_ptr<UnsentReplies> ledger, QString addressKey)
    : socket_(socket), addressKey_(std::move(addressKey)), unsent_(std::move(ledger), addressKey_)
{
}

void ReplyPump::send(const QByteArray& bytes)
{
    if (bytes.isEmpty() || dropped_)
        return;
    outgoing_.push_back(bytes);
    outgoingBytes_ += bytes.size();
    pump();
}

// Bytes go straight to the kernel when nothing waits before them: a buffered write would arm and
// disarm Qt's write notifier, two wake-ups of the event loop for every reply.
void ReplyPump::pump()
{
    while (!dropped_ && socket_->bytesToWrite() < kFeedBytes && !outgoing_.empty()) {
        const QByteArray& front = outgoing_.front();
        const qint64 taken = handToSocket(front.constData() + frontSent_, front.size() - frontSent_);
        if (taken < 0)
            break;
        frontSent_ += taken;
        outgoingBytes_ -= taken;
        if (frontSent_ == front.size()) {
            outgoing_.pop_front();
            frontSent_ = 0;
        }
    }
    unsent_.setTo(dropped_ ? 0 : unsent());
}

// What of `length` bytes the kernel or, for the rest, the socket's buffer took (up to its feed);
// -1 when the peer is gone.
qint64 ReplyPump::handToSocket(const char* data, qint64 length)
{
    const qint64 buffered = socket_->bytesToWrite();
    qint64 taken = 0;
    const qintptr descriptor = socket_->socketDescriptor();
    if (buffered == 0 && descriptor >= 0) {
        const ssize_t n =
            ::send(static_cast<int>(descriptor), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            taken = n;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            cutConnection();
            return -1;
        }
    }
    if (taken < length) {
        const qint64 piece = qMin(length - taken, kFeedBytes - buffered);
        socket_->write(data + taken, piece);
        taken += piece;
    }
    return taken;
}

// Nothing more can go out as it should: what waits is dropped, and the socket is cut from the
// event loop, never from inside a reply, which may be running in a handler that still holds its
// request.
void ReplyPump::cutConnection()
{
    drop();
    QMetaObject::invokeMethod(socket_, &QTcpSocket::abort, Qt::QueuedConnection);
}

qint64 ReplyPump::unsent() const
{
    return outgoingBytes_ + socket_->bytesToWrite();
}

void ReplyPump::drop()
{
    dropped_ = true;
    outgoing_.clear();
    outgoingBytes_ = 0;
    frontSent_ = 0;
    unsent_.setTo(0);
}

} // namespace tarvex::http
