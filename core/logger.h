#pragma once
// The server's two logs (main and radio-protocol) and the line builder that writes to them.
// A line is built by streaming into a short-lived log_operator and written whole, under the
// log's own mutex, when the builder ends:
//
//     log_operator(_logger(), DEBUG) << "Saved " << n << " messages for the " << ms << "ms";
//
// Line layout (every line flushed at once, ending with CR LF):
//   INFORM:       "yyyy-MM-dd hh:mm:ss,zzz <name>: <text>"
//   other levels: "yyyy-MM-dd hh:mm:ss,zzz0x<thread id, hex> <Level> <name>: <text>"
// Logging never throws and never fails for the caller; a destination that cannot be opened
// is reported once on standard error and its lines are lost. A line that would not be written
// (its level is filtered, or the destination is the null device) is not even built.
// A file log rotates at a size (set_rotation): the line that would take the file past it goes
// to a fresh file, the full one kept as "<path>.1" and the older ones shifted up to the number
// kept, the oldest going; so a log never fills the disk however long the server runs.
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <type_traits>

class QByteArray;

// The names are also the accepted values of LOG_LEVEL.
enum LogLevel : int { OFF = 0, ERROR = 1, WARNING = 2, INFORM = 3, DEBUG = 4 };

class logger {
public:
    // destination: "stdout", "stderr" (exact case) or a file path, opened for appending.
    // A new log is at level ERROR with an empty name.
    explicit logger(const QString& destination, const QString& name = QString());
    ~logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    // Writes one line when the log's level admits `level` (OFF lines are never written).
    void log(const QString& text, LogLevel level);
    // Whether a line at `level` would reach the destination: the level admits it and the
    // destination is not the null device.
    bool enabled(LogLevel level) const
    {
        return level != OFF && !discards_ && level_.load(std::memory_order_relaxed) >= level;
    }

    void set_level(LogLevel level);
    // A file log's largest size in bytes (0: it grows for ever) and how many full files are kept
    // beside it (at least one). Standard streams and the null device never rotate.
    void set_rotation(qint64 max_bytes, int files_kept);
    LogLevel level() const { return static_cast<LogLevel>(level_.load(std::memory_order_relaxed)); }
    const QString& destination() const { return destination_; }
    const QString& name() const { return name_; }

    // "Off", "Error", "Warning", "Info", "Debug".
    static QString levelToString(LogLevel level);

private:
    // "yyyy-MM-dd hh:mm:ss,zzz" in local time; call with the mutex held.
    void appendStamp(QByteArray& out);
    // Opens the destination file for appending; the bytes it holds count towards the rotation.
    void openFile();
    // Before a line of `bytes`: moves the full file aside when the line would take it past the
    // rotation size (the mutex held).
    void rotateIfFull(qint64 bytes);

    std::mutex mutex_; // pthread-based, so thread checkers see the ordering it gives
    std::FILE* file_ = nullptr; // file destinations only
    qint64 file_bytes_ = 0;     // what the file holds, as far as this log knows
    qint64 max_bytes_ = 0;      // rotation size; 0: none
    int files_kept_ = 1;
    bool rotation_failed_ = false; // said once on standard error
    bool discards_ = false;     // the destination is the null device
    long long stamp_second_ = -1;   // the second that stamp_prefix_ shows
    char stamp_prefix_[64] = {};     // "yyyy-MM-dd hh:mm:ss" of that second
    std::atomic<int> level_{ERROR};
    QString destination_;
    QString name_;
};

// One line being built; it belongs to the thread that creates it.
class log_operator {
public:
    log_operator(logger& log, LogLevel level);
    ~log_operator();
    log_operator(const log_operator&) = delete;
    log_operator& operator=(const log_operator&) = delete;

    log_operator& operator<<(const QString& text);
    log_operator& operator<<(const char* latin1);
    log_operator& operator<<(const std::string& utf8);
    log_operator& operator<<(const QByteArray& latin1);
    log_operator& operator<<(char c);
    log_operator& operator<<(bool b) { return *this << static_cast<int>(b); }
    log_operator& operator<<(double d);

    // Integers (and enumerations, as their number) in plain decimal.
    template <class T, std::enable_if_t<std::is_integral<T>::value || std::is_enum<T>::value, int> = 0>
    log_operator& operator<<(T value)
    {
        using U = std::conditional_t<std::is_enum<T>::value, std::underlying_type<T>, std::common_type<T>>;
        using V = typename U::type;
        if (!active_)
            return *this;
        if (std::is_signed<V>::value)
            text_ += QString::number(static_cast<long long>(value));
        else
            text_ += QString::number(static_cast<unsigned long long>(value));
        return *this;
    }

private:
    QString text_;
    logger& log_;
    LogLevel level_;
    bool active_; // the line will be written: only then is it built
};

// The main log of the settings object. Before the settings object exists (and in tests
// that never create one) this is a stand-in log on standard error at level ERROR.
logger& _logger();
// The radio-protocol log, used by the radio engine only; the same stand-in before the
// settings object exists.
logger& _vantrilogger();
