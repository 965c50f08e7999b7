#include "logger.h"

#include "environment.h"

#include <QByteArray>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Compared case-sensitively: "Stdout" is a file of that name.
const QLatin1String kStdout("stdout");
const QLatin1String kStderr("stderr");

// Whether an open descriptor is the null device (by device number, whatever the path).
bool isNullDevice(int fd)
{
    struct stat opened = {};
    struct stat null_device = {};
    return ::fstat(fd, &opened) == 0 && S_ISCHR(opened.st_mode) && ::stat("/dev/null", &null_device) == 0
        && S_ISCHR(null_device.st_mode) && opened.st_rdev == null_device.st_rdev;
}

} // namespace

logger::logger(const QString& destination, const QString& name)
    : destination_(destination), name_(name)
{
    if (destination_ == kStdout || destination_ == kStderr)
        return;
    openFile();
    if (!file_ && !discards_) {
        // The server goes on without this log; say so once where an operator looks.
        const QByteArray line = QStringLiteral("Cannot open log file %1: %2\n")
                                    .arg(destination_, QString::fromLocal8Bit(std::strerror(errno)))
                                    .toLocal8Bit();
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fflush(stderr);
    }
}

void logger::openFile()
{
    // Append mode: created when missing, never truncated, and fine for devices such as
    // /dev/null, which cannot seek. A new file is readable by the owner's group only (0640):
    // log lines name devices, stations and clients.
    const int fd = ::open(QFile::encodeName(destination_).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                          S_IRUSR | S_IWUSR | S_IRGRP);
    if (fd >= 0 && isNullDevice(fd)) {
        discards_ = true; // nothing is ever read back: no line is built or written
        ::close(fd);
        return;
    }
    struct stat opened = {};
    file_bytes_ = fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) ? qint64(opened.st_size) : 0;
    if (fd >= 0) {
        file_ = ::fdopen(fd, "ab");
        if (!file_)
            ::close(fd);
    }
}

void logger::set_rotation(qint64 max_bytes, int files_kept)
{
    std::lock_guard<std::mutex> lock(mutex_);
    max_bytes_ = std::max<qint64>(0, max_bytes);
    files_kept_ = std::max(1, files_kept);
}

void logger::rotateIfFull(qint64 bytes)
{
    // A line alone larger than the size still goes into a file of its own.
    if (!file_ || max_bytes_ <= 0 || file_bytes_ == 0 || file_bytes_ + bytes <= max_bytes_)
        return;
    const QByteArray path = QFile::encodeName(destination_);
    auto aside = [&path](int n) { return path + '.' + QByteArray::number(n); };
    std::fclose(file_);
    file_ = nullptr;
    ::unlink(aside(files_kept_).constData());
    for (int n = files_kept_ - 1; n >= 1; --n)
        ::rename(aside(n).constData(), aside(n + 1).constData()); // a gap in the names is fine
    const bool moved = ::rename(path.constData(), aside(1).constData()) == 0;
    const int error = errno;
    openFile();
    if (moved)
        return;
    // The file stays where it is and grows; the next try comes once it has grown by the size again.
    file_bytes_ = 0;
    if (rotation_failed_)
        return;
    rotation_failed_ = true;
    const QByteArray line = QStringLiteral("Cannot rotate log file %1: %2\n")
                                .arg(destination_, QString::fromLocal8Bit(std::strerror(error)))
                                .toLocal8Bit();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

logger::~logger()
{
    if (file_)
        std::fclose(file_);
}

void logger::set_level(LogLevel level)
{
    std::lock_guard<std::mutex> lock(mutex_);
    level_.store(level, std::memory_order_relaxed);
}

QString logger::levelToString(LogLevel level)
{
    static const char* const levels[] = {"Off", "Error", "Warning", "Info", "Debug"};
    const int index = static_cast<int>(level);
    if (index < 0 || index > DEBUG)
        return QString();
    return QLatin1String(levels[index]);
}

void logger::appendStamp(QByteArray& out)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The calendar part changes once a second. localtime_r reads the time-zone rules once
    // per process, not per call as the library's current-time conversions do.
    if (now.tv_sec != stamp_second_) {
        const time_t seconds = now.tv_sec;
        tm local{};
        ::localtime_r(&seconds, &local);
        std::snprintf(stamp_prefix_, sizeof stamp_prefix_, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        stamp_second_ = now.tv_sec;
    }
    char millis[16];
    std::snprintf(millis, sizeof millis, ",%03d", static_cast<int>(now.tv_nsec / 1000000));
    out += stamp_prefix_;
    out += millis;
}

void logger::log(const QString& text, LogLevel level)
{
    // The level test takes no lock: the level is fixed before other threads log.
    if (!enabled(level))
        return;
    try {
        const QByteArray body = text.toLocal8Bit();
        std::lock_guard<std::mutex> lock(mutex_);
        QByteArray bytes;
        bytes.reserve(body.size() + 64);
        appendStamp(bytes);
        if (level == INFORM) {
            bytes += ' ';
        } else {
            const auto thread = reinterpret_cast<quintptr>(QThread::currentThreadId());
            bytes += "0x";
            bytes += QByteArray::number(static_cast<qulonglong>(thread), 16);
            bytes += ' ';
            bytes += levelToString(level).toLatin1();
            bytes += ' ';
        }
        bytes += body;
        bytes += "\r\n";
        if (file_)
            rotateIfFull(bytes.size());
        std::FILE* out = destination_ == kStdout ? stdout : destination_ == kStderr ? stderr : file_;
        if (out) {
            std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), out);
            std::fflush(out);
            if (out == file_)
                file_bytes_ += bytes.size();
        }
    } catch (...) {
        // Logging must never fail for the caller (e.g. out of memory): the line is lost.
    }
}

log_operator::log_operator(logger& log, LogLevel level)
    : log_(log), level_(level), active_(log.enabled(level))
{
    if (active_)
        text_ = log_.name() + QLatin1String(": ");
}

log_operator::~log_operator()
{
    if (active_)
        log_.log(text_, level_);
}

log_operator& log_operator::operator<<(const QString& text)
{
    if (active_)
        text_ += text;
    return *this;
}

log_operator& log_operator::operator<<(const char* latin1)
{
    if (active_ && latin1)
        text_ += QLatin1String(latin1);
    return *this;
}

log_operator& log_operator::operator<<(const std::string& utf8)
{
    if (active_)
        text_ += QString::fromStdString(utf8);
    return *this;
}

log_operator& log_operator::operator<<(const QByteArray& latin1)
{
    if (active_)
        text_ += QString::fromLatin1(latin1);
    return *this;
}

log_operator& log_operator::operator<<(char c)
{
    if (active_)
        text_ += QLatin1Char(c);
    return *this;
}

log_operator& log_operator::operator<<(double d)
{
    if (active_)
        text_ += QString::number(d);
    return *this;
}

namespace {

// Stand-in for code that logs before the settings object exists (or in tests without one).
logger& fallback_log()
{
    static logger log(QStringLiteral("stderr"));
    return log;
}

} // namespace

logger& _logger()
{
    environment* env = environment::instance();
    return env ? env->get_logger() : fallback_log();
}

logger& _vantrilogger()
{
    environment* env = environment::instance();
    return env ? env->get_vantrilogger() : fallback_log();
}
