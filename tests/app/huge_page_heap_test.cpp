// The restart that backs the heap with huge pages: when it is wanted, and that the restarted
// program is the same process under its own name, with the operator's tunables kept.
#include "huge_page_heap.h"
#include "tarvex_run.h"
#include "test_env.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {

struct TunablesCase {
    const char* name;
    const char* current; // GLIBC_TUNABLES as started, or null when unset
    const char* modes;   // the kernel's transparent huge page modes
    const char* wanted;  // the value to restart with, or null for no restart
};

class HugePageHeapTunables : public ::testing::TestWithParam<TunablesCase> {};

TEST_P(HugePageHeapTunables, RestartsOnlyWhenItGainsSomething)
{
    const TunablesCase& c = GetParam();
    const std::optional<std::string> wanted = huge_page_heap_tunables(c.current, c.modes);
    if (c.wanted)
        EXPECT_EQ(wanted.value_or("<none>"), c.wanted);
    else
        EXPECT_FALSE(wanted) << *wanted;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HugePageHeapTunables,
    ::testing::Values(
        TunablesCase{"Unset", nullptr, "always [madvise] never", "glibc.malloc.hugetlb=1"},
        TunablesCase{"Empty", "", "always [madvise] never", "glibc.malloc.hugetlb=1"},
        TunablesCase{"OthersKept", "glibc.malloc.tcache_count=0", "always [madvise] never",
                     "glibc.malloc.tcache_count=0:glibc.malloc.hugetlb=1"},
        TunablesCase{"OperatorSaysNo", "glibc.malloc.hugetlb=0", "always [madvise] never", nullptr},
        TunablesCase{"AlreadyRestarted", "glibc.malloc.check=0:glibc.malloc.hugetlb=1", "always [madvise] never",
                     nullptr},
        TunablesCase{"KernelGivesThemToAll", nullptr, "[always] madvise never", nullptr},
        TunablesCase{"KernelGivesNone", nullptr, "always madvise [never]", nullptr},
        TunablesCase{"NoHugePagesInTheKernel", nullptr, "", nullptr}),
    [](const ::testing::TestParamInfo<TunablesCase>& info) { return info.param.name; });

QByteArray thpModes()
{
    QFile f(QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled"));
    return f.open(QIODevice::ReadOnly) ? f.readLine().trimmed() : QByteArray();
}

QByteArray procEntry(qint64 pid, const char* name)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(HugePageHeapRestart, TheRunningProgramIsTheSameProcessWithTheTunableAdded)
{
    const bool restarts = thpModes().contains("[madvise]");
    const QByteArray operatorTunables = "glibc.malloc.tcache_count=0";
    const QByteArray saved = qgetenv("GLIBC_TUNABLES");
    qputenv("GLIBC_TUNABLES", operatorTunables);
    TarvexRun run;
    run.writeIni(run.baseIni(QStringLiteral("amq.topic"),
                             QStringLiteral("huge_heap_%1").arg(QCoreApplication::applicationPid())));
    run.start();
    qputenv("GLIBC_TUNABLES", saved);

    // The process the starter knows is the one that serves: it consumes from the broker.
    ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();
    const qint64 pid = run.processId();
    EXPECT_EQ(procEntry(pid, "comm").trimmed(), "tarvex");
    // Read raw: glibc cuts the value into its tunables in place once it has read it.
    const QByteArray environment = procEntry(pid, "environ");
    EXPECT_TRUE(environment.contains("GLIBC_TUNABLES=" + operatorTunables));
    EXPECT_EQ(environment.contains("glibc.malloc.hugetlb=1"), restarts) << "kernel modes: " << thpModes().constData();
    EXPECT_EQ(run.terminate(), 0);
}

} // namespace
