#include "upgrade_head.h"

#include <QTcpSocket>
#include <cstring>

upgrade_head_scan::progress upgrade_head_scan::feed(const char* data, qint64 length)
{
    const char* const end = data + length;
    while (state_ == progress::more && data < end) {
        const char* lineFeed = static_cast<const char*>(std::memchr(data, '\n', size_t(end - data)));
        const qint64 taken = (lineFeed ? lineFeed : end) - data;
        // Looked at up to the first byte past a bound, and no further.
        const qint64 lineRoom = kMaxLineBytes - lineBytes_;
        const qint64 headRoom = kMaxHeadBytes - bytes_;
        if (taken > lineRoom || taken > headRoom) {
            const bool line = lineRoom <= headRoom;
            bytes_ += (line ? lineRoom : headRoom) + 1;
            state_ = line ? progress::line_too_long : progress::head_too_long;
            break;
        }
        if (taken > 0) {
            lineBytes_ += taken;
            lineEndsInReturn_ = data[taken - 1] == '\r';
        }
        bytes_ += taken;
        if (!lineFeed)
            break;
        bytes_ += 1;
        data = lineFeed + 1;
        if (bytes_ > kMaxHeadBytes)
            state_ = progress::head_too_long;
        else if (lineBytes_ == 0 || (lineBytes_ == 1 && lineEndsInReturn_))
            state_ = progress::whole;
        lineBytes_ = 0;
        lineEndsInReturn_ = false;
    }
    return state_;
}

QString upgrade_head_scan::why(progress p)
{
    if (p == progress::line_too_long)
        return QStringLiteral("a line of its WebSocket request head passed %1 bytes").arg(kMaxLineBytes);
    return QStringLiteral("its WebSocket request head passed %1 bytes").arg(kMaxHeadBytes);
}

namespace {

// Read at once: a head as large as it may be, and one byte more to tell it is past its bound.
constexpr qint64 kHeldAtMost = upgrade_head_scan::kMaxHeadBytes + 1;

} // namespace

void upgrade_head_reader::read(QTcpSocket* socket, Whole whole, TooLong tooLong)
{
    auto* reader = new upgrade_head_reader(socket, std::move(whole), std::move(tooLong));
    reader->readAvailable(); // the head may have come with the end of the TLS handshake
}

upgrade_head_reader::upgrade_head_reader(QTcpSocket* socket, Whole whole, TooLong tooLong)
    : QObject(socket), socket_(socket), whole_(std::move(whole)), tooLong_(std::move(tooLong))
{
    // What the socket takes from the kernel while the head is read stays within the bound; the
    // transaction keeps every byte read for Qt's handshake code.
    socket_->setReadBufferSize(kHeldAtMost);
    socket_->startTransaction();
    connect(socket_, &QIODevice::readyRead, this, &upgrade_head_reader::readAvailable);
}

void upgrade_head_reader::readAvailable()
{
    char chunk[4096];
    while (!done_) {
        const qint64 got = socket_->read(chunk, sizeof chunk);
        if (got <= 0)
            return;
        const upgrade_head_scan::progress p = scan_.feed(chunk, got);
        if (p == upgrade_head_scan::progress::more)
            continue;
        finish();
        if (p == upgrade_head_scan::progress::whole) {
            socket_->rollbackTransaction();
            socket_->setReadBufferSize(0);
            whole_();
        } else {
            socket_->commitTransaction();
            tooLong_(upgrade_head_scan::why(p));
        }
        return;
    }
}

void upgrade_head_reader::finish()
{
    done_ = true;
    disconnect(socket_, nullptr, this, nullptr);
    deleteLater();
}
