#pragma once
// A file sent as a reply body that holds no descriptor between its pieces: each read opens the
// file, reads from where the device stands and closes it again, so a download that the client
// takes slowly costs its socket only, not a socket and a file. Random access, read only. It is
// the file it was made from to its end: a piece that finds another file under the path, or the
// file changed (size or time of change), reads nothing, which cuts the reply rather than mixing
// two files in one body. A read that failed because the process or the system had no
// descriptor free says so (lackedDescriptor): the same piece can be read again later. Read by
// one thread at a time, handed between threads as FilePieces does.
#include <QIODevice>
#include <QString>

#include <atomic>
#include <sys/stat.h>

namespace tarvex::http {

class PieceFile : public QIODevice {
public:
    // The file `path` as `openFile` (a descriptor of it, which stays the caller's) shows it now;
    // open for reading from the start.
    PieceFile(QString path, int openFile);

    bool isSequential() const override { return false; }
    qint64 size() const override { return qint64(made_.st_size); }
    // Whether the last read failed for want of a descriptor (EMFILE, ENFILE).
    bool lackedDescriptor() const { return lackedDescriptor_.load(std::memory_order_relaxed); }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    bool stillTheSame(int fd);

    const QString path_;
    struct stat made_ {};
    std::atomic<bool> lackedDescriptor_{false};
};

} // namespace tarvex::http
