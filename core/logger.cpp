#include "logger.h"

#include "environment.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QThread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Compared case-sensitively: "Stdout" is a file of that name.
const QLatin1String kStdout("stdout");
const QLatin1String kStderr("stderr");

} // namespace

logger::logger(const QString& destination, const QString& name)
    : destination_(destination), name_(name)
{
    if (destination_ == kStdout || destination_ == kStderr)
        return;
    // Append mode: created when missing, never truncated, and fine for devices such as
    // /dev/null, which cannot seek. A new file is readable by the owner's group only (0640):
    // log lines name devices, stations and clients.
    const int fd = ::open(QFile::encodeName(destination_).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                          S_IRUSR | S_IWUSR | S_IRGRP);
    if (fd >= 0) {
        file_ = ::fdopen(fd, "ab");
        if (!file_)
            ::close(fd);
    }
    if (!file_) {
        // The server goes on without this log; say so once where an operator looks.
        const QByteArray line = QStringLiteral("Cannot open log file %1: %2\n")
                                    .arg(destination_, QString::fromLocal8Bit(std::strerror(errno)))
                                    .toLocal8Bit();
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fflush(stderr);
    }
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

void logger::log(const QString& text, LogLevel level)
{
    // The level test takes no lock: the level is fixed before other threads log.
    if (level == OFF || level_.load(std::memory_order_relaxed) < level)
        return;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        const QString stamp =
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss,zzz"));
        QString line;
        if (level == INFORM) {
            line = stamp + QLatin1Char(' ') + text + QLatin1String("\r\n");
        } else {
            const auto thread = reinterpret_cast<quintptr>(QThread::currentThreadId());
            line = stamp + QLatin1String("0x") + QString::number(thread, 16) + QLatin1Char(' ')
                + levelToString(level) + QLatin1Char(' ') + text + QLatin1String("\r\n");
        }
        const QByteArray bytes = line.toLocal8Bit();
        std::FILE* out = destination_ == kStdout ? stdout : destination_ == kStderr ? stderr : file_;
        if (out) {
            std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), out);
            std::fflush(out);
        }
    } catch (...) {
        // Logging must never fail for the caller (e.g. out of memory): the line is lost.
    }
}

log_operator::log_operator(logger& log, LogLevel level) : log_(log), level_(level)
{
    text_ = log_.name() + QLatin1String(": ");
}

log_operator::~log_operator()
{
    log_.log(text_, level_);
}

log_operator& log_operator::operator<<(const QString& text)
{
    text_ += text;
    return *this;
}

log_operator& log_operator::operator<<(const char* latin1)
{
    if (latin1)
        text_ += QLatin1String(latin1);
    return *this;
}

log_operator& log_operator::operator<<(const std::string& utf8)
{
    text_ += QString::fromStdString(utf8);
    return *this;
}

log_operator& log_operator::operator<<(const QByteArray& latin1)
{
    text_ += QString::fromLatin1(latin1);
    return *this;
}

log_operator& log_operator::operator<<(char c)
{
    text_ += QLatin1Char(c);
    return *this;
}

log_operator& log_operator::operator<<(double d)
{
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
