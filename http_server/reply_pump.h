#pragma once
// The replies of one connection on their way to its socket, in order. Bytes go straight to the
// kernel while nothing waits before them; what the kernel does not take goes to the socket's own
// buffer a piece at a time (at most kFeedBytes wait there), the rest waits here, as it is, until
// the socket drains, so a reply is never copied whole into the socket's buffer; one turn hands
// at most kTurnBytes straight to the kernel. A body read from a file (a static file) is read a
// piece of kFilePiece at a time off this thread (FilePieces), and only once the kernel has taken
// everything before it: it never waits in memory beyond one piece; a piece that found no
// descriptor free to open its file (PieceFile) is read again a little later. Everything not
// taken by the kernel yet counts as unsent for the peer's address (UnsentReplies) until it is, or
// until the connection is gone; and what the kernel took of a reply still waiting in part stays
// counted with it, as it stays in memory until the whole reply has gone. One per connection, in
// the connection's thread.
#include "file_pieces.h"
#include "unsent_replies.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

class QIODevice;
class QTcpSocket;

namespace tarvex::http {

class ReplyPump {
public:
    // What the socket's own buffer is given of the replies at a time: more follows as it drains.
    static constexpr qint64 kFeedBytes = 256 * 1024;
    // What one turn of the pump hands straight to the kernel: the rest of a large reply goes on
    // through the socket's buffer, a turn at a time, so the thread serves other connections in
    // between (a client that reads as fast as loopback would otherwise hold it for the whole
    // reply).
    static constexpr qint64 kTurnBytes = 256 * 1024;
    // What is read of a file body at a time.
    static constexpr qint64 kFilePiece = 64 * 1024;
    // How long a file's piece waits before it is read again when no descriptor was free to read it.
    static constexpr int kDescriptorWaitMs = 100;

    // `pieceHandedOn` is called once a piece of a file, read off this thread, has been handed
    // to the socket as far as it takes it (a write the socket's bytesWritten may never report).
    ReplyPump(QTcpSocket* socket, std::shared_ptr<UnsentReplies> ledger, QString addressKey,
              std::shared_ptr<FilePieces> files, std::function<void()> pieceHandedOn);
    ~ReplyPump();
    ReplyPump(const ReplyPump&) = delete;
    ReplyPump& operator=(const ReplyPump&) = delete;

    // Whether a reply of `bytes`, `own` of them held already under a claim, may be queued now.
    UnsentReplies::Room roomFor(qint64 bytes, qint64 own) const
    {
        return unsent_.ledger().roomFor(addressKey_, bytes, own);
    }
    const UnsentReplies& ledger() const { return unsent_.ledger(); }
    const QString& addressKey() const { return addressKey_; }

    // Queues `bytes` (shared, not copied) behind what waits and hands what it can to the socket.
    void send(const QByteArray& bytes);
    // Queues `bytes` bytes of `file` from where it stands, read as the socket drains. A file
    // that ends before them cuts the connection: the reply's length cannot be kept.
    void sendFile(std::shared_ptr<QIODevice> file, qint64 bytes);
    // Hands what waits to the socket as far as its buffer takes it; call it when the socket has
    // written some of its buffer.
    void pump();
    // Bytes the kernel has not taken yet: waiting here and in the socket's buffer.
    qint64 unsent() const;
    // Bytes of replies held in memory: the unsent ones, and what the kernel took of the reply
    // going out now (freed with it).
    qint64 inMemory() const;
    // Bytes the kernel has taken of all queued so far.
    qint64 taken() const { return queued_ - unsent(); }
    // Bytes the client has taken of all queued so far: what the kernel took less what still waits
    // in its send queue. A socket is not writable again until a third of the kernel's buffer is
    // free, which may take a reader at a steady pace a minute with a buffer of megabytes: its
    // progress is read here, not from the socket's write notices.
    qint64 takenByClient() const;
    // Called (on any thread) once the replies waiting here gave way to another address's: they
    // count no more (UnsentReplies::Entry::onGaveWay).
    void onGaveWay(std::function<void()> told) { unsent_.onGaveWay(std::move(told)); }
    // Nothing more to go: no reply waits or is being read, the socket's buffer is empty.
    bool flushed() const;
    // The socket is gone: what waits is dropped and counts no more; nothing goes out from now on.
    void drop();

private:
    // One reply, or a part of one: bytes, or a file whose last piece read is `bytes`.
    struct Outgoing {
        QByteArray bytes;
        std::shared_ptr<QIODevice> file;
        qint64 fileLeft = 0; // not read yet
        bool reading = false; // its next piece is being read
    };

    bool frontReady();
    void readPiece(Outgoing& out);
    void takePiece(const QByteArray& piece);
    static bool lackedDescriptor(const Outgoing& out);
    void readAgainLater();
    qint64 handToSocket(const char* data, qint64 length, bool straight);
    void cutConnection();

    QTcpSocket* socket_;
    const QString addressKey_;
    FilePieces::Reader files_;
    std::function<void()> pieceHandedOn_;
    bool dropped_ = false;
    // Replies not handed to the socket yet, in order; the front's bytes sent up to frontSent_.
    std::deque<Outgoing> outgoing_;
    qint64 outgoingBytes_ = 0;
    qint64 queued_ = 0; // ever
    qint64 frontSent_ = 0;
    UnsentReplies::Entry unsent_;
};

} // namespace tarvex::http
