// The thread run must see races where this server hands work between threads: run under the
// run's own options and suppressions, the race checker reports each deliberate race of
// race_probe (exit status 66, both writers in the report) and stays silent on each ordered
// twin. A suppression that matches a frame above our code, or an annotation that orders more
// than the hand-over it stands for, fails here.
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

namespace {

struct probe_run {
    const char* name;
    const char* order;          // "race" or "ordered"
    const char* receiver_frame; // the main thread's write, named in the report of a race
};

std::ostream& operator<<(std::ostream& out, const probe_run& run)
{
    return out << run.name << ' ' << run.order;
}

const probe_run kRuns[] = {
    {"raw_queued_lambda", "race", "written_by_queued_lambda"},
    {"timer_event", "race", "written_by_timer_event"},
    {"timer_callback", "race", "written_by_timer_callback"},
    {"queued_call", "race", "written_by_queued_call"},
    {"queued_call", "ordered", nullptr},
    {"engine_mailbox", "race", "written_by_engine_task"},
    {"engine_mailbox", "ordered", nullptr},
    {"promise", "race", "written_by_continuation"},
    {"promise", "ordered", nullptr},
    {"pool_start", "race", "written_by_pool_job"},
    {"pool_start", "ordered", nullptr},
};

// The status the thread run's options give a program the checker reported on.
constexpr int kReportedStatus = 66;

struct probe_result {
    int status = -1;
    QString report;
};

probe_result runProbe(const probe_run& run)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TSAN_OPTIONS"), qEnvironmentVariable("TARVEX_THREAD_RUN_OPTIONS"));
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(qEnvironmentVariable("TARVEX_RACE_PROBE"), {QString::fromLatin1(run.name), QString::fromLatin1(run.order)});
    probe_result result;
    // A bound against a hung child, not a rule on its speed.
    if (!probe.waitForFinished(300000) || probe.exitStatus() != QProcess::NormalExit)
        return result;
    result.status = probe.exitCode();
    result.report = QString::fromLocal8Bit(probe.readAllStandardError());
    return result;
}

// Whether one of the checker's reports (each is framed by lines of '=') names both frames.
bool oneReportNames(const QString& output, const QString& first, const QString& second)
{
    for (const QString& report : output.split(QStringLiteral("=================="))) {
        if (report.contains(QStringLiteral("WARNING: ThreadSanitizer: data race")) && report.contains(first) &&
            report.contains(second))
            return true;
    }
    return false;
}

class RaceChecker : public testing::TestWithParam<probe_run> {};

TEST_P(RaceChecker, ReportsTheRaceOrNothing)
{
    ASSERT_FALSE(qEnvironmentVariable("TARVEX_THREAD_RUN_OPTIONS").isEmpty());
    const probe_run& run = GetParam();
    const probe_result result = runProbe(run);
    if (run.receiver_frame) {
        EXPECT_EQ(result.status, kReportedStatus) << result.report.toStdString();
        EXPECT_TRUE(oneReportNames(result.report, QLatin1String(run.receiver_frame),
                                   QStringLiteral("written_by_plain_thread")))
            << result.report.toStdString();
    } else {
        EXPECT_EQ(result.status, 0) << result.report.toStdString();
        EXPECT_FALSE(result.report.contains(QStringLiteral("ThreadSanitizer"))) << result.report.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(ProbeRuns, RaceChecker, testing::ValuesIn(kRuns),
                         [](const testing::TestParamInfo<probe_run>& info) {
                             return std::string(info.param.name) + "_" + info.param.order;
                         });

} // namespace
