#pragma once
// The WebSocket upgrade head of a relay connection, read by the relay itself before Qt's
// handshake code sees any of it: a line may hold kMaxLineBytes, the whole head kMaxHeadBytes
// (like the HTTP API's head limit, far above what a browser sends with its cookies and a token),
// and a connection past either is closed at once. So a connection sending junk costs the relay
// its TLS handshake and those few KiB, each byte looked at once, however fast and long it
// sends. A whole head is left in the socket as it came (read in a transaction that is rolled
// back), so that Qt's WebSocket server reads the same bytes and does the handshake itself.
#include <QObject>
#include <QString>
#include <functional>

class QTcpSocket;

// Where a head ends, bytes fed as they come; plain data.
class upgrade_head_scan {
public:
    static constexpr qint64 kMaxLineBytes = 8 * 1024;
    static constexpr qint64 kMaxHeadBytes = 32 * 1024;

    enum class progress {
        more,          // no empty line yet, within both bounds
        whole,         // an empty line ended the head within both bounds
        line_too_long, // a line passed kMaxLineBytes before its end
        head_too_long, // the head passed kMaxHeadBytes before its empty line
    };

    // Looks at `length` more bytes of the head; once it is whole or too long, nothing more.
    progress feed(const char* data, qint64 length);
    // Bytes of the head looked at so far.
    qint64 bytes() const { return bytes_; }
    // What is wrong with a head that is too long, for the log.
    static QString why(progress p);

private:
    progress state_ = progress::more;
    qint64 bytes_ = 0;
    qint64 lineBytes_ = 0; // of the line being read, its line feed not counted
    bool lineEndsInReturn_ = false;
};

// Reads the head of `socket` (TLS done, if any) as it comes, within upgrade_head_scan's bounds.
// Once it is whole, `whole` is called with the head's bytes still unread in the socket; once it
// is too long, `tooLong` is called with why, and its caller closes the socket. Neither is called
// when the socket goes first. A child of the socket, gone with it or once it has called either.
class upgrade_head_reader : public QObject {
public:
    using Whole = std::function<void()>;
    using TooLong = std::function<void(const QString& why)>;

    static void read(QTcpSocket* socket, Whole whole, TooLong tooLong);

private:
    upgrade_head_reader(QTcpSocket* socket, Whole whole, TooLong tooLong);
    void readAvailable();
    void finish();

    QTcpSocket* const socket_;
    const Whole whole_;
    const TooLong tooLong_;
    upgrade_head_scan scan_;
    bool done_ = false;
};
