// The restart that backs the heap with huge pages: when it is wanted, and that the restarted
// program is the same process under its own name, with the operator's tunables kept, however
// it was started.
#include "huge_page_heap.h"
#include "tarvex_run.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// A start of the server other than by its own path. In `command`, `args` and `argv`,
// "{program}" is the server's own file, "{links}" a directory holding the symbolic link
// "tarvex-prod" to it (not the working directory, so a bare name does not lead there by
// chance) and "{PATH}" the test's own search path.
struct StartCase {
    const char* name;
    const char* command;
    QStringList args;
    const char* comm;  // the name the process is listed by, as the start gave it
    QStringList argv;  // its command line, as the start gave it
    bool restarts;     // whether the restart is for it (on a kernel that leaves huge pages to madvise)
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class HugePageHeapStartedName : public ::testing::TestWithParam<StartCase> {};

constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

TEST_P(HugePageHeapStartedName, ServesUnderTheNameItWasStartedWith)
{
    const StartCase& c = GetParam();
    const bool throughTheLoader = QByteArray(c.command) == kLoader;
    if (throughTheLoader && !QFileInfo::exists(QLatin1String(kLoader)))
        GTEST_SKIP() << "no dynamic loader at " << kLoader;
    TarvexRun run;
    const QString links = run.path(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(links));
    ASSERT_TRUE(QFile::link(TarvexRun::program(), links + QStringLiteral("/tarvex-prod")));
    const auto filled = [&](QString text) {
        return text.replace(QLatin1String("{program}"), TarvexRun::program())
            .replace(QLatin1String("{links}"), links)
            .replace(QLatin1String("{PATH}"), QString::fromLocal8Bit(qgetenv("PATH")));
    };
    QStringList args;
    for (const QString& a : c.args)
        args << filled(a);
    QByteArrayList argv;
    for (const QString& a : c.argv)
        argv << filled(a).toLocal8Bit();
    const QString queue = QStringLiteral("huge_heap_%1_%2").arg(QCoreApplication::applicationPid()).arg(c.name);
    TarvexRun::Ini ini = run.baseIni(QStringLiteral("amq.topic"), queue);
    run.writeIni(ini);

    const QByteArray saved = qgetenv("GLIBC_TUNABLES");
    qunsetenv("GLIBC_TUNABLES");
    run.startAs(filled(QLatin1String(c.command)), args);
    if (!saved.isNull())
        qputenv("GLIBC_TUNABLES", saved);

    ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume")))
        << run.mainLog().toStdString() << run.stdErr().toStdString();
    const qint64 pid = run.processId();
    EXPECT_EQ(procEntry(pid, "comm").trimmed(), QByteArray(c.comm));
    EXPECT_EQ(procEntry(pid, "cmdline"), argv.join('\0') + '\0');
    const bool restarts = c.restarts && thpModes().contains("[madvise]");
    EXPECT_EQ(procEntry(pid, "environ").contains("glibc.malloc.hugetlb=1"), restarts)
        << "kernel modes: " << thpModes().constData();
    EXPECT_EQ(run.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HugePageHeapStartedName,
    ::testing::Values(
        StartCase{"ThroughSymbolicLink", "{links}/tarvex-prod", {}, "tarvex-prod", {"{links}/tarvex-prod"}, true},
        // A shell or execvp finds the bare name in the search path: the kernel is given the
        // path, the program only the name.
        StartCase{"ByBareNameThroughTheSearchPath", "/usr/bin/env", {"PATH={links}:{PATH}", "tarvex-prod"},
                  "tarvex-prod", {"tarvex-prod"}, true},
        // The kernel runs the loader, which then loads the server: the process is the loader's.
        StartCase{"ThroughTheDynamicLoader", kLoader, {"{program}"}, "ld-linux-x86-64", {kLoader, "{program}"},
                  false}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

} // namespace
