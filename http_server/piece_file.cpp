/*
 * Serves a file by path in pieces, checking each freshly opened descriptor against the stat taken
 * at construction before any byte is read.
 */
#include "piece_file.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarvex::http {

PieceFile::PieceFile(QString path, int openFile) : path_(std::move(path))
{
    // With no stat the size stays 0, so readData returns 0 before it opens the path.
    if (::fstat(openFile, &made_) != 0)
        made_.st_size = 0;
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 PieceFile::readData(char* data, qint64 maxSize)
{
    const qint64 wanted = qMin(maxSize, size() - pos());
    if (wanted <= 0)
        return 0;
    const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // Set before returning -1, so the caller can tell a shortage of descriptors from any other
        // failure to open.
        lackedDescriptor_.store(error == EMFILE || error == ENFILE, std::memory_order_relaxed);
        setErrorString(QString::fromLocal8Bit(std::strerror(error)));
        return -1;
    }
    lackedDescriptor_.store(false, std::memory_order_relaxed);
    ssize_t n = -1;
    // Checked on the open descriptor, not the path: a rename after this cannot change which file
    // is read.
    if (stillTheSame(fd)) {
        // A fresh descriptor stands at 0, so the offset comes from pos().
        do
            n = ::pread(fd, data, size_t(wanted), off_t(pos()));
        while (n < 0 && errno == EINTR);
        if (n < 0)
            setErrorString(QString::fromLocal8Bit(std::strerror(errno)));
    }
    ::close(fd);
    return n < 0 ? -1 : qint64(n);
}

bool PieceFile::stillTheSame(int fd)
{
    struct stat now {};
    const bool same = ::fstat(fd, &now) == 0 && now.st_dev == made_.st_dev && now.st_ino == made_.st_ino
        && now.st_size == made_.st_size && now.st_mtim.tv_sec == made_.st_mtim.tv_sec
        && now.st_mtim.tv_nsec == made_.st_mtim.tv_nsec;
    if (!same)
        setErrorString(QStringLiteral("the file changed while it was sent"));
    return same;
}

} // namespace tarvex::http
