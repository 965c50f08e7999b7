// The lines about refused requests and cut connections count every one: six cuts in a burst are
// told in two lines, the first at once and the five folded after it once the interval ends,
// though no seventh cut comes to carry them. Timed on the injected monotonic clock; the lines
// read from the main log (standard error before the settings object exists).
#include "request_refusals.h"

#include "clock.h"
#include "logger.h"
#include "test_env.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using tarvex::Clock;
using tarvex::http::RequestRefusals;

namespace {

// Standard error into a file for the life of the object.
class StderrToFile {
public:
    explicit StderrToFile(const QString& path) : path_(path)
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int target = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(target, 2);
        ::close(target);
    }
    ~StderrToFile()
    {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    QByteArray text() const
    {
        std::fflush(stderr);
        QFile f(path_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    QString path_;
    int saved_ = -1;
};

// The counts the lines matching `what` tell ("; N cut so since the last such line").
QList<int> counts(const QByteArray& log, const QString& what)
{
    QList<int> out;
    const QRegularExpression told("; (\\d+) " + what + "[^\\n]* so since the last such line");
    for (auto m = told.globalMatch(QString::fromUtf8(log)); m.hasNext();)
        out << m.next().captured(1).toInt();
    return out;
}

} // namespace

TEST(RefusalLines, SixCutsAreToldInTwoLinesThoughNoSeventhComes)
{
    QTemporaryDir dir;
    const LogLevel level = _logger().level();
    _logger().set_level(WARNING);
    tarvex::FixedMonotonicScope clock(1000);
    {
        StderrToFile log(dir.filePath("stderr"));
        constexpr qint64 kIntervalMs = 100;
        RequestRefusals refusals(kIntervalMs);
        for (int i = 0; i < 6; ++i)
            refusals.cut(QStringLiteral("127.0.0.%1:4000").arg(i + 2), "request body incomplete and behind its minimum rate");
        refusals.refused(QStringLiteral("127.0.0.9:4000"), 503, "no room");
        refusals.refused(QStringLiteral("127.0.0.9:4001"), 400, "bad request");
        EXPECT_EQ(counts(log.text(), "cut"), QList<int>{1});
        EXPECT_EQ(counts(log.text(), "refused"), QList<int>{1});

        Clock::advanceMonotonicMs(kIntervalMs);
        EXPECT_TRUE(testenv::waitUntil([&] { return counts(log.text(), "cut").size() == 2; }, 5000));
        EXPECT_TRUE(testenv::waitUntil([&] { return counts(log.text(), "refused").size() == 2; }, 5000));
        EXPECT_EQ(counts(log.text(), "cut"), (QList<int>{1, 5}));
        EXPECT_EQ(counts(log.text(), "refused"), (QList<int>{1, 1}));
        EXPECT_TRUE(log.text().contains("HTTP connection of 127.0.0.7:4000 closed: request body incomplete"))
            << "the folded line names the latest";
        EXPECT_TRUE(log.text().contains("refused with 400: bad request; 1 refused (400: 1)"));
        EXPECT_EQ(refusals.total(), 8);
    }
    _logger().set_level(level);
}
