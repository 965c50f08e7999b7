#include "reply_pump.h"

#include "piece_file.h"

#include "heap_release.h"

#include <QIODevice>
#include <QTcpSocket>
#include <QTimer>
#include <cerrno>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tarvex::http {

ReplyPump::ReplyPump(QTcpSocket* socket, std::shared_ptr<UnsentReplies> ledger, QString addressKey,
                     std::shared_ptr<FilePieces> files, std::function<void()> pieceHandedOn)
    : socket_(socket), addressKey_(std::move(addressKey)), files_(std::move(files), socket),
      pieceHandedOn_(std::move(pieceHandedOn)), unsent_(std::move(ledger), addressKey_)
{
}

ReplyPump::~ReplyPump() = default;

void ReplyPump::send(const QByteArray& bytes)
{
    if (bytes.isEmpty() || dropped_)
        return;
    outgoing_.push_back({bytes, nullptr, 0});
    outgoingBytes_ += bytes.size();
    queued_ += bytes.size();
    pump();
}

void ReplyPump::sendFile(std::shared_ptr<QIODevice> file, qint64 bytes)
{
    if (bytes <= 0 || dropped_)
        return;
    outgoing_.push_back({QByteArray(), std::move(file), bytes});
    pump();
}

// Bytes go straight to the kernel when nothing waits before them: a buffered write would arm and
// disarm Qt's write notifier, two wake-ups of the event loop for every reply.
void ReplyPump::pump()
{
    qint64 straight = 0; // this turn
    while (!dropped_ && socket_->bytesToWrite() < kFeedBytes && frontReady()) {
        Outgoing& front = outgoing_.front();
        const qint64 taken =
            handToSocket(front.bytes.constData() + frontSent_, front.bytes.size() - frontSent_, straight < kTurnBytes);
        if (taken < 0)
            break;
        straight += taken;
        frontSent_ += taken;
        outgoingBytes_ -= taken;
        if (frontSent_ < front.bytes.size())
            continue;
        frontSent_ = 0;
        if (front.file) {
            front.bytes = QByteArray(); // the next piece is read once the kernel wants more
        } else {
            heap_release::process().let_go(front.bytes.size());
            outgoing_.pop_front();
        }
    }
    unsent_.setTo(dropped_ ? 0 : unsent(), dropped_ ? 0 : inMemory());
}

// Whether the front reply has bytes to hand on now. A file's next piece is asked for only while
// the socket's buffer is empty: its bytes never wait in memory beyond the piece the kernel
// refused.
bool ReplyPump::frontReady()
{
    while (!outgoing_.empty()) {
        Outgoing& front = outgoing_.front();
        if (frontSent_ < front.bytes.size())
            return true;
        if (!front.file || front.fileLeft == 0) {
            outgoing_.pop_front();
            continue;
        }
        if (!front.reading && socket_->bytesToWrite() == 0)
            readPiece(front);
        return false; // the piece, or bytesWritten, brings the pump back
    }
    return false;
}

void ReplyPump::readPiece(Outgoing& out)
{
    out.reading = true;
    files_.read(out.file, qMin(kFilePiece, out.fileLeft), [this](const QByteArray& piece) { takePiece(piece); });
}

// The piece the front reply's file was read for.
void ReplyPump::takePiece(const QByteArray& piece)
{
    if (dropped_)
        return;
    Outgoing& out = outgoing_.front();
    out.reading = false;
    if (piece.isEmpty() && lackedDescriptor(out))
        return readAgainLater();
    if (piece.isEmpty()) { // cut short, or unreadable now
        cutConnection();
        return;
    }
    out.bytes = piece;
    out.fileLeft -= piece.size();
    if (out.fileLeft == 0)
        out.file.reset(); // closed as soon as the last piece is read
    outgoingBytes_ += out.bytes.size();
    queued_ += out.bytes.size();
    pump();
    pieceHandedOn_();
}

bool ReplyPump::lackedDescriptor(const Outgoing& out)
{
    const auto* file = dynamic_cast<const PieceFile*>(out.file.get());
    return file && file->lackedDescriptor();
}

// The process had no descriptor free to open the file for this piece: the reply waits for one
// a little, and the piece is read again from where it stood.
void ReplyPump::readAgainLater()
{
    outgoing_.front().reading = true;
    QTimer::singleShot(kDescriptorWaitMs, socket_, [this] {
        if (dropped_ || outgoing_.empty() || !outgoing_.front().file)
            return;
        readPiece(outgoing_.front());
    });
}

// What of `length` bytes the kernel (when `straight`) or, for the rest, the socket's buffer took
// (up to its feed); -1 when the peer is gone.
qint64 ReplyPump::handToSocket(const char* data, qint64 length, bool straight)
{
    const qint64 buffered = socket_->bytesToWrite();
    qint64 taken = 0;
    const qintptr descriptor = socket_->socketDescriptor();
    if (straight && buffered == 0 && descriptor >= 0) {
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

// The front's bytes the kernel took are freed only with the whole front.
qint64 ReplyPump::inMemory() const
{
    return outgoingBytes_ + frontSent_ + socket_->bytesToWrite();
}

qint64 ReplyPump::takenByClient() const
{
    const qintptr descriptor = socket_->socketDescriptor();
    int inKernel = 0;
    if (descriptor < 0 || ::ioctl(static_cast<int>(descriptor), SIOCOUTQ, &inKernel) != 0)
        inKernel = 0;
    return qMax<qint64>(0, taken() - inKernel);
}

bool ReplyPump::flushed() const
{
    return outgoing_.empty() && socket_->bytesToWrite() == 0;
}

void ReplyPump::drop()
{
    if (!dropped_)
        heap_release::process().let_go(inMemory());
    dropped_ = true;
    outgoing_.clear();
    outgoingBytes_ = 0;
    frontSent_ = 0;
    unsent_.setTo(0);
}

} // namespace tarvex::http
