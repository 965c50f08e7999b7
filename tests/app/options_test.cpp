// The program's command line and start-up failures, on the real binary: what it reads,
// what it refuses, and that a failed start never exits with status 0.
#include "tarvex_run.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

QString uniqueName(const char* prefix)
{
    static int n = 0;
    return QStringLiteral("%1_%2_%3").arg(QLatin1String(prefix)).arg(QCoreApplication::applicationPid()).arg(++n);
}

QStringList brokerQueues()
{
    return testenv::rabbitmqctl({"list_queues", "-q", "name"}).split('\n', Qt::SkipEmptyParts);
}

struct FailureCase {
    const char* name;
    QStringList args;
    TarvexRun::Ini extra; // merged over the base INI (tarvex.ini in the working directory)
    int expectedExit;     // -2: any non-zero status
    const char* critical; // the one "Critical error" line, or null for none
};

class StartFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartFailures, EndsWithTheRightStatusAndOneLine)
{
    const FailureCase& c = GetParam();
    TarvexRun run;
    TarvexRun::Ini ini = run.baseIni(QStringLiteral("amq.topic"), uniqueName("fail"));
    for (auto s = c.extra.constBegin(); s != c.extra.constEnd(); ++s)
        for (auto k = s.value().constBegin(); k != s.value().constEnd(); ++k)
            ini[s.key()][k.key()] = k.value();
    run.writeIni(ini);

    const int status = run.runToEnd(c.args);
    if (c.expectedExit == -2)
        EXPECT_NE(status, 0);
    else
        EXPECT_EQ(status, c.expectedExit);
    if (c.critical) {
        EXPECT_EQ(run.countInLog(QStringLiteral("Critical error: ")), 1) << run.mainLog().toStdString();
        EXPECT_EQ(run.countInLog(QStringLiteral("Critical error: ") + QLatin1String(c.critical)), 1)
            << run.mainLog().toStdString();
        EXPECT_TRUE(run.stdErr().contains(QStringLiteral("Critical error: ") + QLatin1String(c.critical)));
    } else {
        // Refused before anything was built: no log file at all.
        EXPECT_FALSE(QFile::exists(run.path("main.log")));
        EXPECT_FALSE(QFile::exists(run.path("log_default.txt")));
    }
}

const TarvexRun::Ini emptyPluginDir{{"DBMAN", {{"PLUGIN_PATH", "/nonexistent-plugin-dir"}}}};
const TarvexRun::Ini otherPlugin{{"DBMAN", {{"PLUGIN", "storax_nosuch"}}}};
const TarvexRun::Ini unopenableDatabase{{"SQLITE_CONNECTION", {{"DATABASE", "/nonexistent-dir/tarvex.db3"}}}};

INSTANTIATE_TEST_SUITE_P(
    App, StartFailures,
    ::testing::Values(
        FailureCase{"unknown_option", {"-x"}, {}, 1, nullptr},
        FailureCase{"option_without_value", {"-c"}, {}, 1, nullptr},
        FailureCase{"long_form_is_unknown", {"--config", "tarvex.ini"}, {}, 1, nullptr},
        FailureCase{"instance_count_not_a_number", {"-i", "x"}, {}, -2, "instance count 0 is below 1"},
        FailureCase{"instance_number_outside_count", {"-i", "2", "-n", "2"}, {}, -2,
                    "instance number 2 is outside 0..1"},
        FailureCase{"instance_id_from_file_outside_count", {}, {{"GENERAL_SETTINGS", {{"INSTANCE_ID", "4"}}}}, -2,
                    "instance number 4 is outside 0..0"},
        FailureCase{"plugin_directory_without_plugin", {}, emptyPluginDir, -2, "plugin: storax_sqlite not exists"},
        FailureCase{"plugin_name_not_found", {}, otherPlugin, -2, "plugin: storax_nosuch not exists"},
        FailureCase{"database_cannot_be_opened", {}, unopenableDatabase, -2, "unable to open database file"}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

struct InstanceCase {
    const char* name;
    QStringList args;          // %1 in an argument: the INI file's path
    const char* instanceNum;   // INSTANCE_NUM in the file, or null
    const char* fileName;      // the INI file's name in the working directory
    const char* queueSuffix;   // expected suffix of the station queue's name
};

class InstanceOptions : public ::testing::TestWithParam<InstanceCase> {};

// The instance count and number show in the name of the station queue on the broker.
TEST_P(InstanceOptions, NameTheStationQueue)
{
    const InstanceCase& c = GetParam();
    TarvexRun run;
    const QString queue = uniqueName("inst");
    TarvexRun::Ini ini = run.baseIni(QStringLiteral("amq.topic"), queue);
    if (c.instanceNum)
        ini["GENERAL_SETTINGS"]["INSTANCE_NUM"] = c.instanceNum;
    run.writeIni(ini, c.fileName);

    run.start(c.args);
    ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();
    const QString expected = queue + QLatin1String(c.queueSuffix);
    EXPECT_TRUE(testenv::waitUntil([&] { return brokerQueues().contains(expected); }, 10000))
        << expected.toStdString() << " not in " << brokerQueues().join(',').toStdString();
    EXPECT_EQ(run.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    App, InstanceOptions,
    ::testing::Values(
        InstanceCase{"no_options_reads_tarvex_ini", {}, nullptr, "tarvex.ini", ""},
        InstanceCase{"count_from_file_replaces_option", {"-i", "2"}, "3", "tarvex.ini", "_0_from_3"},
        InstanceCase{"config_option_and_position", {"-c", "other.ini", "-i", "2", "-n", "1"}, nullptr, "other.ini",
                     "_1_from_2"}),
    [](const ::testing::TestParamInfo<InstanceCase>& i) { return std::string(i.param.name); });

struct ShutdownCase {
    const char* name;
    TarvexRun::Ini extra; // optional components
};

class AppShutdown : public ::testing::TestWithParam<ShutdownCase> {};

// A termination signal stops the server in order: the worker threads finish before they
// are destroyed (the device publisher's thread too, when there is one), and the status is 0.
TEST_P(AppShutdown, TerminationSignalEndsCleanlyWithStatusZero)
{
    TarvexRun run;
    TarvexRun::Ini ini = run.baseIni(QStringLiteral("amq.topic"), uniqueName("term"));
    for (auto s = GetParam().extra.constBegin(); s != GetParam().extra.constEnd(); ++s)
        for (auto k = s.value().constBegin(); k != s.value().constEnd(); ++k)
            ini[s.key()][k.key()] = QString(k.value()).replace(QLatin1String("%URL%"), testenv::amqpUrl());
    run.writeIni(ini);
    run.start();
    ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();
    testenv::processEventsFor(500);
    EXPECT_EQ(run.terminate(), 0);
    const QString err = run.stdErr();
    EXPECT_FALSE(err.contains(QStringLiteral("QThread: Destroyed"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("Timers cannot be stopped"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("ERROR: AddressSanitizer"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("LeakSanitizer"))) << err.toStdString();
    EXPECT_EQ(run.countInLog(QStringLiteral("TARVEX: worker threads finished")), 1);
    EXPECT_EQ(run.countInLog(QStringLiteral(" Error ")), 0) << run.mainLog().toStdString();
}

// A stop signal while the server is still being built (its broker threads already started)
// waits for the main loop and stops the server in order; it never kills the process.
TEST(AppStartShutdown, ATerminationSignalDuringStartUpStopsInOrder)
{
    TarvexRun run;
    run.writeIni(run.baseIni(QStringLiteral("amq.topic"), uniqueName("early_term")));
    run.start();
    ASSERT_TRUE(run.waitForLog(QStringLiteral("Open-file limit"))) << run.mainLog().toStdString();
    EXPECT_EQ(run.terminate(), 0) << run.mainLog().toStdString();
    EXPECT_EQ(run.countInLog(QStringLiteral("Termination signal: stopping")), 1) << run.mainLog().toStdString();
    EXPECT_EQ(run.countInLog(QStringLiteral("TARVEX: worker threads finished")), 1);
}

INSTANTIATE_TEST_SUITE_P(
    App, AppShutdown,
    ::testing::Values(
        ShutdownCase{"station_link_only", {}},
        ShutdownCase{"with_device_publisher_and_caller",
                     {{"DEV_PUBLISHER_AMQP_SETTINGS", {{"R_LOGIN", "%URL%"}, {"R_EXCHANGE", "amq.topic"}}},
                      {"CALLER_AMQP_SETTINGS",
                       {{"R_LOGIN", "%URL%"}, {"R_EXCHANGE", "amq.topic"}, {"R_QUEUE_NAME", "app_term_caller"}}}}}),
    [](const ::testing::TestParamInfo<ShutdownCase>& i) { return std::string(i.param.name); });

} // namespace
