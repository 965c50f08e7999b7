#include "file_pieces.h"

#include <QIODevice>
#include <QObject>

#include "pool_start.h"
#include "queued_call.h"

namespace tarvex::http {

FilePieces::FilePieces()
{
    threads_.setMaxThreadCount(kThreads);
}

FilePieces::~FilePieces()
{
    threads_.waitForDone();
}

FilePieces::Reader::Reader(std::shared_ptr<FilePieces> pieces, QObject* context)
    : pieces_(std::move(pieces)), target_(std::make_shared<Target>())
{
    target_->context = context;
}

FilePieces::Reader::~Reader()
{
    std::lock_guard<std::mutex> lock(target_->mutex);
    target_->context = nullptr;
}

void FilePieces::Reader::read(std::shared_ptr<QIODevice> file, qint64 bytes,
                              std::function<void(const QByteArray&)> done)
{
    // Out to a reading thread and back by hand-overs the race checker sees: a file read on one
    // thread for a piece and on another for the next is ordered through this thread between.
    start_on_pool(&pieces_->threads_, [target = target_, file = std::move(file), bytes, done = std::move(done)]() mutable {
        const QByteArray piece = file->read(bytes);
        // Posted under the lock: the context cannot go away before the call is queued to it, and
        // a call queued to a context that goes away afterwards is dropped with it.
        std::lock_guard<std::mutex> lock(target->mutex);
        if (target->context)
            post_queued(target->context, [target, file = std::move(file), piece, done = std::move(done)] {
                if (target->context) // still there when the call comes
                    done(piece);
            });
    });
}

} // namespace tarvex::http
