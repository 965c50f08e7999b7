// The two logs' line layout, level filter, destinations and whole lines under threads.
#include "environment.h"
#include "logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

// An unanchored pattern fragment, so the builders below can put it inside larger patterns. It
// covers exactly 23 characters, the width StampIsTheLocalTimeOfTheLine cuts off to parse.
const QString kStamp = QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})");

// An INFORM line: timestamp, blank, text. Any other: timestamp, 0x<thread>, blank, level.
QRegularExpression infoLine(const QString& text)
{
    // Both arguments go in one arg() call, which fills the places in a single pass, so a "%1"
    // inside the text would stay as it is. Callers pass the text with its leading ": ", and
    // escaping makes it match literally.
    return QRegularExpression(QStringLiteral("^%1 %2\r\n$").arg(kStamp, QRegularExpression::escape(text)));
}

QRegularExpression levelLine(const QString& level, const QString& text)
{
    // The stamp is joined on rather than given to arg(): "%1" directly followed by "0x" would be
    // read as place marker %10.
    return QRegularExpression(QStringLiteral("^") + kStamp
                              + QStringLiteral("0x[0-9a-f]+ %1 %2\r\n$").arg(level, QRegularExpression::escape(text)));
}

// Splits a log's content into lines, each keeping its "\r\n".
QStringList linesOf(const QByteArray& content)
{
    QStringList lines;
    const QString text = QString::fromLocal8Bit(content);
    int start = 0;
    while (start < text.size()) {
        int end = text.indexOf(QLatin1Char('\n'), start);
        // Content that ends without a newline still yields its tail as a last line. With end left
        // at -1, start would go back to 0 and the loop would not finish.
        if (end < 0)
            end = text.size() - 1;
        lines << text.mid(start, end - start + 1);
        start = end + 1;
    }
    return lines;
}

// A file that cannot be opened reads as empty, so callers see "never created" and "created but
// nothing written" alike; LevelFilter relies on that.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Redirects standard output or error into a file for the life of the object.
class FdCapture {
public:
    // Keeps a duplicate of the original descriptor in saved_ and points fd_ at the file. Declare
    // it before the logger under test, so that whatever the logger prints from its construction on
    // is captured.
    FdCapture(int fd, const QString& path) : fd_(fd), path_(path)
    {
        // Text still buffered in stdio from earlier output would otherwise be flushed into the
        // captured file.
        std::fflush(nullptr);
        saved_ = ::dup(fd_);
        // After dup2 the captured descriptor keeps the file open by itself, so the extra number
        // from open() can be closed at once.
        const int target = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(target, fd_);
        ::close(target);
    }
    // Puts the original stream back, then returns what was captured. Call it before checking
    // anything, so that failure messages go to the real stream and not into the file.
    QByteArray finish()
    {
        if (saved_ >= 0) {
            // Must come before the descriptor is restored: buffered output belongs to the capture
            // and would otherwise appear on the real stream.
            std::fflush(nullptr);
            ::dup2(saved_, fd_);
            ::close(saved_);
            // Marks the stream as restored, so the destructor's call after an explicit finish()
            // does not restore from a closed descriptor.
            saved_ = -1;
        }
        return readAll(path_);
    }
    ~FdCapture() { finish(); }

private:
    int fd_;
    int saved_ = -1;
    QString path_;
};

// Runs each test with a fresh temporary directory as the current one, so relative log names such
// as "Stdout" or "main.log" are created there and files of one test cannot be appended to by
// another.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        previous_ = QDir::currentPath();
        QDir::setCurrent(dir_.path());
    }
    // Leaves the directory before dir_ is destroyed and removes it; member destructors run only
    // after TearDown.
    void TearDown() override { QDir::setCurrent(previous_); }
    QString path(const QString& name) const { return dir_.filePath(name); }

    QTemporaryDir dir_;
    QString previous_;
};

} // namespace

// Runs before anything in this binary creates the settings object.
TEST(LoggingFallback, LogsBeforeTheSettingsObjectGoToStandardError)
{
    // Fatal on purpose: the fallback exists only while there is no settings object, so the two
    // checks mean nothing once environment::init has run, as it does in the settings tests further
    // down. This test has to stay ahead of them.
    ASSERT_EQ(environment::instance(), nullptr);
    EXPECT_EQ(_logger().destination(), QStringLiteral("stderr"));
    EXPECT_EQ(_vantrilogger().destination(), QStringLiteral("stderr"));
}

TEST_F(LoggingTest, LineLayoutPerLevel)
{
    {
        // The inner scope closes the log before the file is read. Each log_operator is a temporary
        // that stands for one line, complete when its statement ends, which is why the last one
        // gives a line with nothing after ": ".
        logger log(path("main.log"));
        log.set_level(DEBUG);
        log_operator(log, ERROR) << "db failed";
        log_operator(log, WARNING) << "slow";
        log_operator(log, INFORM) << "station " << 42 << " online";
        log_operator(log, DEBUG) << "Saved " << 3 << " messages for the " << 17LL << "ms";
        log_operator(log, INFORM); // empty message
    }
    const QStringList lines = linesOf(readAll(path("main.log")));
    // Fatal, because the loop below indexes lines by row number.
    ASSERT_EQ(lines.size(), 5);
    struct Row { const char* name; QRegularExpression re; };
    const Row rows[] = {
        {"error", levelLine("Error", ": db failed")},
        {"warning", levelLine("Warning", ": slow")},
        {"inform_has_no_thread_or_level", infoLine(": station 42 online")},
        {"timing_line", levelLine("Debug", ": Saved 3 messages for the 17ms")},
        {"empty_inform", infoLine(": ")},
    };
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_TRUE(rows[i].re.match(lines[i]).hasMatch()) << lines[i].toStdString();
    }
}

TEST_F(LoggingTest, ThreadIdentifierIsTheCallingThreads)
{
    {
        logger log(path("t.log"));
        log_operator(log, ERROR) << "x";
    }
    // Rebuilds the identifier from Qt's handle for this thread as lowercase hexadecimal. The line
    // is logged at ERROR, which a new log writes without set_level.
    const QString expected =
        QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()), 16) + " Error";
    EXPECT_TRUE(QString::fromLocal8Bit(readAll(path("t.log"))).contains(expected));
}

TEST_F(LoggingTest, LevelFilter)
{
    // A line is written when its level is no more detailed than the log's: at INFORM, WARNING
    // passes and DEBUG does not. OFF works both ways, silencing a log set to it and never being
    // written as a line's own level.
    struct Row { const char* name; LogLevel logLevel; LogLevel line; bool written; };
    const Row rows[] = {
        {"inform_drops_debug", INFORM, DEBUG, false},
        {"inform_writes_inform", INFORM, INFORM, true},
        {"inform_writes_warning", INFORM, WARNING, true},
        {"inform_writes_error", INFORM, ERROR, true},
        {"new_log_is_error_level", ERROR, WARNING, false},
        {"off_drops_error", OFF, ERROR, false},
        {"debug_writes_debug", DEBUG, DEBUG, true},
        {"no_line_at_off", DEBUG, OFF, false},
    };
    // Logs append, so a file shared between rows would still hold an earlier row's line and make a
    // dropped one look written.
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString file = path(QStringLiteral("level%1.log").arg(n++));
        {
            logger log(file);
            log.set_level(r.logLevel);
            EXPECT_EQ(log.level(), r.logLevel);
            log_operator(log, r.line) << "line";
        }
        EXPECT_EQ(!readAll(file).isEmpty(), r.written);
    }
}

TEST_F(LoggingTest, LevelNames)
{
    EXPECT_EQ(logger::levelToString(OFF), "Off");
    EXPECT_EQ(logger::levelToString(ERROR), "Error");
    EXPECT_EQ(logger::levelToString(WARNING), "Warning");
    EXPECT_EQ(logger::levelToString(INFORM), "Info");
    EXPECT_EQ(logger::levelToString(DEBUG), "Debug");
}

TEST_F(LoggingTest, StandardStreamsAndCaseSensitiveNames)
{
    {
        FdCapture out(STDOUT_FILENO, path("captured_out"));
        logger log(QStringLiteral("stdout"));
        log_operator(log, ERROR) << "to stdout";
        // finish() runs while the logger is still alive, so the line has to be out of the logger,
        // or at least in a stdio buffer that finish() flushes, by the end of the logging
        // statement.
        const QStringList lines = linesOf(out.finish());
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(levelLine("Error", ": to stdout").match(lines[0]).hasMatch());
    }
    {
        FdCapture err(STDERR_FILENO, path("captured_err"));
        logger log(QStringLiteral("stderr"));
        log.set_level(INFORM);
        log_operator(log, INFORM) << "to stderr";
        const QStringList lines = linesOf(err.finish());
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(infoLine(": to stderr").match(lines[0]).hasMatch());
    }
    {
        logger log(QStringLiteral("Stdout")); // not the stream: a file of that name
        log_operator(log, ERROR) << "to a file";
    }
    EXPECT_TRUE(QString::fromLocal8Bit(readAll(path("Stdout"))).endsWith(": to a file\r\n"));
}

TEST_F(LoggingTest, FileIsAppendedNeverTruncated)
{
    QFile existing(path("a.log"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    // A bare LF, unlike the CR LF the log writes, so the prefix check also shows that the existing
    // bytes were left unaltered.
    existing.write("earlier line\n");
    existing.close();
    {
        logger log(path("a.log"));
        log_operator(log, ERROR) << "later";
    }
    const QByteArray content = readAll(path("a.log"));
    EXPECT_TRUE(content.startsWith("earlier line\n"));
    EXPECT_TRUE(content.endsWith(": later\r\n"));
}

TEST_F(LoggingTest, NewFileIsReadableByOwnerAndGroupOnly)
{
    // Even under a permissive umask; a file that exists keeps the mode it has.
    const mode_t previous = ::umask(0);
    {
        // With the umask at 0 the mode asked for at creation reaches the disk whole. Under 022 a
        // file asked for with 0660 would end as 0640 too, and the check below could not tell the
        // difference.
        logger log(path("new.log"));
        log_operator(log, ERROR) << "first";
    }
    // Given 0600, which differs from the mode of a new log, so a logger that reset the mode on
    // opening would be noticed.
    QFile existing(path("old.log"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    ::chmod(path("old.log").toLocal8Bit().constData(), 0600);
    {
        logger log(path("old.log"));
        log_operator(log, ERROR) << "appended";
    }
    ::umask(previous);

    struct stat created {}, kept {};
    ASSERT_EQ(::stat(path("new.log").toLocal8Bit().constData(), &created), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(created.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat(path("old.log").toLocal8Bit().constData(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 0777, 0600u);
    EXPECT_TRUE(readAll(path("new.log")).endsWith(": first\r\n"));
    EXPECT_TRUE(readAll(path("old.log")).endsWith(": appended\r\n"));
}

TEST_F(LoggingTest, UnopenableFileIsReportedOnceAndLoggingGoesOn)
{
    const QString bad = path("missing_dir/x.log");
    // Installed before the logger exists, and finished after it is gone, so the report is caught
    // whether it comes on opening, on the first line or at the end.
    FdCapture err(STDERR_FILENO, path("captured_err"));
    {
        logger log(bad);
        log_operator(log, ERROR) << "lost line";
        log_operator(log, ERROR) << "another";
    }
    const QString reported = QString::fromLocal8Bit(err.finish());
    // Two lines were logged, so a count of 1 shows the report is not repeated per line. The line's
    // own text must not be diverted to standard error either.
    EXPECT_EQ(reported.count(QStringLiteral("Cannot open log file")), 1) << reported.toStdString();
    EXPECT_TRUE(reported.contains(bad));
    EXPECT_FALSE(reported.contains(QStringLiteral("lost line")));
}

TEST_F(LoggingTest, DevNullAcceptsEverything)
{
    logger log(QStringLiteral("/dev/null"));
    log.set_level(DEBUG);
    for (int i = 0; i < 100; ++i)
        log_operator(log, DEBUG) << "dropped " << i;
    // Nothing can be read back from the null device; the test passes if all hundred lines can be
    // logged without trouble.
    SUCCEED();
}

TEST_F(LoggingTest, LinesThatWouldNotBeWrittenAreNotBuilt)
{
    // A link with an ordinary name, so recognising the null device by comparing the path with
    // "/dev/null" would not be enough.
    ASSERT_EQ(::symlink("/dev/null", path("quiet.log").toLocal8Bit().constData()), 0);
    struct Row { const char* name; QString destination; LogLevel set; LogLevel asked; bool enabled; };
    // Rows may share a.log because only enabled() is asked and no line is logged. For the null
    // device enabled() is false at every level tried, while level() still reports what was set.
    const Row rows[] = {
        {"file_at_its_level", path("a.log"), INFORM, INFORM, true},
        {"file_below_its_level", path("a.log"), INFORM, WARNING, true},
        {"file_above_its_level", path("a.log"), INFORM, DEBUG, false},
        {"off_line_never", path("a.log"), DEBUG, OFF, false},
        {"log_off", path("a.log"), OFF, ERROR, false},
        {"null_device", QStringLiteral("/dev/null"), DEBUG, ERROR, false},
        {"link_to_the_null_device", path("quiet.log"), DEBUG, ERROR, false},
        {"standard_error", QStringLiteral("stderr"), DEBUG, DEBUG, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        logger log(r.destination);
        log.set_level(r.set);
        EXPECT_EQ(log.enabled(r.asked), r.enabled);
        EXPECT_EQ(log.level(), r.set) << "the level itself is what was set";
    }
}

TEST_F(LoggingTest, StampIsTheLocalTimeOfTheLine)
{
    const QString file = path("stamp.log");
    // A second of slack on either side keeps clock granularity from failing the comparison, yet is
    // far too small to hide a stamp written in another time zone's hours.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    {
        logger log(file);
        log.set_level(INFORM);
        log_operator(log, INFORM) << "now";
    }
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    const QString line = QString::fromLocal8Bit(readAll(file));
    // Text without a zone is parsed as local time, so a stamp in UTC would miss the window
    // wherever local time differs from it.
    const QDateTime stamp = QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-dd hh:mm:ss,zzz"));
    ASSERT_TRUE(stamp.isValid()) << line.toStdString();
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

TEST_F(LoggingTest, StreamedValues)
{
    struct Row { const char* name; std::function<void(log_operator&)> stream; QString text; };
    // Values are picked to expose a wrong conversion: 4294967295 would show as -1 if narrowed to
    // int, 9000000000 needs more than 32 bits, the byte e9 is an accented letter only when read as
    // Latin-1, and quint8(200) would come out as a character if taken for a char type.
    const std::vector<Row> rows = {
        {"int", [](log_operator& l) { l << -42; }, ": -42"},
        {"long_long", [](log_operator& l) { l << 9000000000LL; }, ": 9000000000"},
        {"unsigned_above_int", [](log_operator& l) { l << 4294967295u; }, ": 4294967295"},
        {"latin1_literal", [](log_operator& l) { l << "caf\xe9"; }, QStringLiteral(": caf\u00e9")},
        {"qstring", [](log_operator& l) { l << QStringLiteral("a") << QStringLiteral("b"); }, ": ab"},
        {"timing", [](log_operator& l) { l << "for the " << 12 << "ms"; }, ": for the 12ms"},
        {"enum_as_number", [](log_operator& l) { l << WARNING; }, ": 2"},
        {"small_integers_as_numbers", [](log_operator& l) { l << quint8(200) << ' ' << qint8(-5); }, ": 200 -5"},
    };
    const QString file = path("values.log");
    {
        logger log(file);
        log.set_level(INFORM);
        for (const Row& r : rows) {
            // A named object this time, so the row's lambda can stream several values into it; its
            // line is complete when the iteration ends.
            log_operator line(log, INFORM);
            r.stream(line);
        }
    }
    const QStringList lines = linesOf(readAll(file));
    ASSERT_EQ(lines.size(), static_cast<int>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_TRUE(infoLine(rows[i].text).match(lines[static_cast<int>(i)]).hasMatch())
            << lines[static_cast<int>(i)].toStdString();
    }
}

TEST_F(LoggingTest, WholeLinesUnderEightThreads)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    const QString file = path("threads.log");
    {
        logger log(file);
        log.set_level(DEBUG);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The log is shared by reference and so must outlive the threads, which the joins
            // below ensure. The thread number is copied because the loop goes on changing it. Odd
            // lines are DEBUG and even ones INFORM, so both layouts interleave.
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i)
                    log_operator(log, i % 2 ? DEBUG : INFORM)
                        << "thread " << t << " line " << i << " " << QString(40, QLatin1Char('x'));
            });
        }
        for (auto& th : threads)
            th.join();
    }
    const QStringList lines = linesOf(readAll(file));
    ASSERT_EQ(lines.size(), kThreads * kLines);
    // The thread and level part is optional, to match both layouts. A single digit is enough for
    // thread numbers 0 to 7, and the run of exactly 40 x before CR LF fails on a line cut short or
    // mixed with another.
    const QRegularExpression whole(QStringLiteral("^%1(0x[0-9a-f]+ Debug)? : thread (\\d) line (\\d+) x{40}\r\n$").arg(kStamp));
    // The line number expected next from each thread. Lines of different threads may interleave
    // freely, but a lost, doubled or swapped line within one thread breaks its count.
    std::vector<int> next(kThreads, 0);
    for (const QString& line : lines) {
        const auto m = whole.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        const int t = m.captured(2).toInt();
        EXPECT_EQ(m.captured(3).toInt(), next[t]++) << "lines of one thread keep their order";
    }
}

TEST_F(LoggingTest, SettingsObjectOwnsBothLogs)
{
    QFile ini(path("log.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[GENERAL_SETTINGS]\nLOG_FILE_PATH=main.log\nVANTRI_LOG_FILE_PATH=radio.log\nLOG_LEVEL=INFORM\n");
    // Closed first so that the settings are on disk when init reads them.
    ini.close();
    environment::init(path("log.ini"), 1, 0);
    log_operator(_logger(), DEBUG) << "dropped at INFORM";
    log_operator(_logger(), INFORM) << "main line";
    log_operator(_vantrilogger(), DEBUG) << "radio debug dropped";
    log_operator(_vantrilogger(), INFORM) << "radio line";
    // Addresses are compared, so the free functions must hand out the settings object's own
    // loggers and not the standard error fallback or copies.
    EXPECT_EQ(&_logger(), &environment::instance()->get_logger());
    EXPECT_EQ(&_vantrilogger(), &environment::instance()->get_vantrilogger());
    // Unlike in the tests above, the logs are still open here, since the settings object lives on;
    // each line must therefore have reached its file once its statement is done.
    const QStringList main = linesOf(readAll(path("main.log")));
    ASSERT_EQ(main.size(), 1);
    EXPECT_TRUE(infoLine(": main line").match(main[0]).hasMatch());
    const QStringList radio = linesOf(readAll(path("radio.log")));
    ASSERT_EQ(radio.size(), 1);
    EXPECT_TRUE(infoLine(": radio line").match(radio[0]).hasMatch());
}

// A file log moves to a fresh file at its size: no file passes it (but a line larger than the
// size, alone in its file), lines are neither lost nor split while within the files kept, and
// the oldest go beyond them. What the file held before the log opened it counts.
TEST_F(LoggingTest, FileRotatesAtItsSizeKeepingTheNewestFiles)
{
    // Each line written below is 60 bytes with its stamp and CR LF.
    constexpr int kLine = 60;
    struct Row {
        const char* name;
        qint64 max_bytes;
        int kept;
        int lines;
        int held_before;              // bytes the file holds before the log opens it
        std::vector<int> lines_in;    // the current file, then .1, .2, ...
        bool first_file_gone;         // the rotation dropped the oldest lines
    };
    const std::vector<Row> rows = {
        {"never_when_no_size", 0, 4, 10, 0, {10}, false},
        {"two_lines_a_file", 2 * kLine, 3, 5, 0, {1, 2, 2}, false},
        {"oldest_file_goes", 2 * kLine, 2, 7, 0, {1, 2, 2}, true},
        {"size_not_a_multiple", 3 * kLine - 1, 4, 5, 0, {1, 2, 2}, false},
        {"line_larger_than_the_size_alone", kLine / 2, 8, 3, 0, {1, 1, 1}, false},
        {"what_was_there_counts", 2 * kLine, 4, 2, kLine + 1, {2, 0}, false},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString file = path(QStringLiteral("rot%1.log").arg(n++));
        if (r.held_before > 0) {
            QFile before(file);
            ASSERT_TRUE(before.open(QIODevice::WriteOnly));
            // Padding plus CR LF comes to held_before bytes. It has no ": line " in it, so the
            // count below gives 0 for the file it ends up in.
            before.write(QByteArray(r.held_before - 2, 'p') + "\r\n");
        }
        {
            logger log(file);
            log.set_level(INFORM);
            log.set_rotation(r.max_bytes, r.kept);
            for (int i = 0; i < r.lines; ++i)
                log_operator(log, INFORM) << QStringLiteral("line %1 ").arg(i, 3, 10, QLatin1Char('0'))
                                          << QString(kLine - 37, QLatin1Char('x'));
        }
        std::vector<int> found;
        QStringList all; // oldest first
        // Stops at the first missing number, so a gap in the numbering shows up as too few entries
        // in found.
        for (int k = 0;; ++k) {
            const QString name = k == 0 ? file : file + QStringLiteral(".%1").arg(k);
            if (!QFile::exists(name))
                break;
            const QByteArray content = readAll(name);
            if (r.max_bytes > 0 && content.size() > r.max_bytes) {
                EXPECT_EQ(linesOf(content).size(), 1) << "only a line larger than the size passes it";
            }
            QStringList lines;
            for (const QString& line : linesOf(content))
                if (line.contains(QLatin1String(": line ")))
                    lines << line;
            found.push_back(lines.size());
            // A higher number means an older file, so each file's lines go in front of those
            // gathered so far.
            all = lines + all;
        }
        EXPECT_EQ(found, r.lines_in);
        EXPECT_FALSE(QFile::exists(file + QStringLiteral(".%1").arg(r.kept + 1))) << "no more files than kept";
        // The lines kept are the newest, whole and in order.
        const int first = r.lines - all.size();
        EXPECT_EQ(first > 0, r.first_file_gone);
        for (int i = 0; i < all.size(); ++i)
            EXPECT_TRUE(infoLine(QStringLiteral(": line %1 %2").arg(first + i, 3, 10, QLatin1Char('0')).arg(QString(kLine - 37, QLatin1Char('x'))))
                            .match(all[i])
                            .hasMatch())
                << all[i].toStdString();
    }
}

// The settings name the size and the files kept, for both logs alike; the shipped size is
// 100 MB with four files kept.
TEST_F(LoggingTest, SettingsRotateBothLogs)
{
    QFile ini(path("rot.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[GENERAL_SETTINGS]\nLOG_FILE_PATH=main.log\nVANTRI_LOG_FILE_PATH=radio.log\nLOG_LEVEL=INFORM\n"
              "LOG_MAX_BYTES=200\nLOG_FILES_KEPT=2\n");
    ini.close();
    environment::init(path("rot.ini"), 1, 0);
    // A main line is 80 or 81 bytes and a radio line one more, so two fit in 200 and a third does
    // not. Twenty lines fill ten files for each log, far more than the current one and the two
    // kept.
    for (int i = 0; i < 20; ++i) {
        log_operator(_logger(), INFORM) << "main line " << i << " " << QString(40, QLatin1Char('m'));
        log_operator(_vantrilogger(), INFORM) << "radio line " << i << " " << QString(40, QLatin1Char('r'));
    }
    for (const char* name : {"main.log", "radio.log"}) {
        SCOPED_TRACE(name);
        EXPECT_LE(QFileInfo(path(name)).size(), 200);
        EXPECT_TRUE(QFile::exists(path(name) + ".1"));
        EXPECT_TRUE(QFile::exists(path(name) + ".2"));
        EXPECT_FALSE(QFile::exists(path(name) + ".3"));
    }
    // Checks the built-in defaults directly, as the settings file above overrides both.
    EXPECT_EQ(environment::kDefaultLogMaxBytes, 100 * 1024 * 1024);
    EXPECT_EQ(environment::kDefaultLogFilesKept, 4);
}
