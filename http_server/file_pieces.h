#pragma once
// Reads the bodies of replies that come from files (static files) a piece at a time on threads
// of their own, so a large file or a slow disk never holds the HTTP thread. Each piece is handed
// back in the thread of the Reader that asked for it; a Reader gone by then gets nothing, and
// the file is let go wherever its last read ends. At most kThreads pieces are read at once. One
// per server, shared by its connections (which may outlive the server). Both hand-overs, of a
// read to its thread and of its piece back, are told to the race checker.
#include <QByteArray>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <mutex>

class QIODevice;
class QObject;

namespace tarvex::http {

class FilePieces {
public:
    static constexpr int kThreads = 2;

    FilePieces();
    ~FilePieces(); // waits for the reads running
    FilePieces(const FilePieces&) = delete;
    FilePieces& operator=(const FilePieces&) = delete;

    // Where the pieces of one connection's files go: `context`'s thread, while the Reader lives.
    class Reader {
    public:
        Reader(std::shared_ptr<FilePieces> pieces, QObject* context);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // Reads up to `bytes` of `file` from where it stands, then calls `done` with them in the
        // context's thread (an empty piece: the file ended early or failed).
        void read(std::shared_ptr<QIODevice> file, qint64 bytes, std::function<void(const QByteArray&)> done);

    private:
        // The context, while the Reader lives: a read that ends after it posts nothing.
        struct Target {
            std::mutex mutex;
            QObject* context;
        };
        std::shared_ptr<FilePieces> pieces_;
        std::shared_ptr<Target> target_;
    };

private:
    QThreadPool threads_;
};

} // namespace tarvex::http
