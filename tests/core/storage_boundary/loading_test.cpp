// Finding, version-checking and opening the storage plugin through the settings object,
// with test plugins copied into temporary plugin directories, and with the real plugin.
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <functional>

#include <gtest/gtest.h>

#include "environment.h"
#include "exceptions.h"
#include "fake_database.h"
#include "idatabase.h"
#include "idlapp_repository.h"
#include "plugin_errors.h"
#include "test_env.h"

namespace {

// At namespace scope because a Qt message handler is a plain function pointer and cannot carry the
// fixture; emptied before each test.
QStringList debug_lines;

// Keeps the text and drops type and context. While installed, messages go here instead of to the
// previous handler.
void collect(QtMsgType, const QMessageLogContext&, const QString& text)
{
    debug_lines << text;
}

// The kind picks a prebuilt library: "good" gives test_plugins/storax_test_good.so under the
// binary directory.
QString test_plugin(const char* kind)
{
    return testenv::binaryDir() + "/test_plugins/storax_test_" + kind + ".so";
}

// Gives each test its own temporary directory holding the plugin directory, the settings file and
// the main log. A test places libraries, builds an environment from settings, then asks it for a
// database, usually through failure_of.
class PluginLoading : public ::testing::Test {
protected:
    void SetUp() override
    {
        // If either assertion fails, the test body is skipped but TearDown still runs. The saved
        // handler is then null, which makes Qt restore its default one.
        ASSERT_TRUE(work.isValid());
        ASSERT_TRUE(QDir(work.path()).mkpath("plugins"));
        debug_lines.clear();
        previous_handler = qInstallMessageHandler(collect);
    }
    void TearDown() override { qInstallMessageHandler(previous_handler); }

    // With no name this is the plugin directory itself, with a trailing slash.
    QString plugins(const QString& name = QString()) const { return work.filePath("plugins/" + name); }
    // QFile::copy does not overwrite, so placing a second file under a taken name fails the test.
    void place(const char* kind, const QString& name) { ASSERT_TRUE(QFile::copy(test_plugin(kind), plugins(name))); }

    // A settings object whose DBMAN section points at the plugin directory.
    environment* settings(const QString& plugin_path, const QString& plugin = QString(),
                          const QString& database = QString())
    {
        // The inner scope matters: the QSettings destructor writes the file, so the contents are
        // on disk before init is given the path.
        const QString ini = work.filePath("tarvex.ini");
        {
            QSettings s(ini, QSettings::IniFormat);
            // The same path is reused within a test, so keys from an earlier call are dropped
            // first.
            s.clear();
            s.setValue("GENERAL_SETTINGS/LOG_FILE_PATH", work.filePath("main.log"));
            s.setValue("DBMAN/PLUGIN_PATH", plugin_path);
            // An absent plugin name is left out rather than stored empty; the search then looks
            // for storax_sqlite, as the expected messages show.
            if (!plugin.isEmpty())
                s.setValue("DBMAN/PLUGIN", plugin);
            if (!database.isEmpty())
                s.setValue("SQLITE_CONNECTION/DATABASE", database);
        }
        return environment::init(ini, 1, 0);
    }

    // Flattens the outcome into one comparable string, the exception's type followed by its text.
    // Other exception types pass through and fail the test, and a database that did open is
    // released at once.
    static std::string failure_of(environment* env)
    {
        try {
            env->create_database();
        } catch (const interfaces::errors::plugin_not_exists& e) {
            return std::string("plugin_not_exists: ") + e.what();
        } catch (const interfaces::errors::archaic_plugin& e) {
            return std::string("archaic_plugin: ") + e.what();
        } catch (const interfaces::errors::plugin_not_loaded& e) {
            return std::string("plugin_not_loaded: ") + e.what();
        }
        return "loaded";
    }

    QTemporaryDir work;
    QtMessageHandler previous_handler = nullptr;
};

} // namespace

TEST_F(PluginLoading, FileNamesThatAreAndAreNotThePlugin)
{
    struct Case {
        const char* name;
        const char* file;
        const char* outcome;
    };
    const Case cases[] = {
        {"plain library name", "storax_sqlite.so", "loaded"},
        {"further dots after the base name", "storax_sqlite.1.so", "loaded"},
        {"characters before the prefix", "xstorax_sqlite.so", "plugin_not_exists: plugin: storax_sqlite not exists"},
        {"longer base name", "storax_sqlite2.so", "plugin_not_exists: plugin: storax_sqlite not exists"},
        {"library prefix", "libstorax_sqlite.so", "plugin_not_exists: plugin: storax_sqlite not exists"},
    };
    for (const Case& c : cases) {
        // Starts from an empty directory, so a file left by the previous case cannot decide this
        // one.
        QDir(plugins()).removeRecursively();
        QDir().mkpath(plugins());
        place("good", c.file);
        EXPECT_EQ(failure_of(settings(plugins())), c.outcome) << c.name;
    }
}

TEST_F(PluginLoading, SymbolicLinkIsSkipped)
{
    // The target is a good plugin kept outside the plugin directory, so the link is the only
    // candidate and its being a link is the only reason to refuse it.
    ASSERT_TRUE(QFile::copy(test_plugin("good"), work.filePath("real_plugin.so")));
    ASSERT_TRUE(QFile::link(work.filePath("real_plugin.so"), plugins("storax_sqlite.so")));
    EXPECT_EQ(failure_of(settings(plugins())), "plugin_not_exists: plugin: storax_sqlite not exists");
}

TEST_F(PluginLoading, OtherPluginNameFromTheSettings)
{
    place("good", "storax_other.so");
    // A decoy under the default name: if the setting were ignored, the result would be
    // archaic_plugin instead of loaded.
    place("archaic", "storax_sqlite.so");
    EXPECT_EQ(failure_of(settings(plugins(), "storax_other")), "loaded");
}

TEST_F(PluginLoading, ArchaicPluginIsRefusedOnEveryCall)
{
    place("archaic", "storax_sqlite.so");
    environment* env = settings(plugins());
    const std::string refused =
        "archaic_plugin: archaic plugin detected, version: 1.4_1536 (this program needs 1.4_1539)";
    EXPECT_EQ(failure_of(env), refused);
    // The second call uses the same environment, so the first refusal must not leave behind a
    // state that lets the old plugin through.
    EXPECT_EQ(failure_of(env), refused);
}

// A file in the plugin's place that is not a plugin: the failure and the main log say that the
// file exists and is not a storage plug-in of this program, with the loader's reason.
TEST_F(PluginLoading, AFileThatIsNoPluginIsNamedWithTheLoadersReason)
{
    struct Case {
        const char* name;
        // A std::function, since the first maker captures and so cannot be a plain function
        // pointer.
        std::function<void(const QString&)> make;
        const char* reason; // a part of the loader's reason
    };
    const Case cases[] = {
        {"a library that is no plugin", [&](const QString& file) { QFile::copy(test_plugin("not_plugin"), file); },
         "Failed to extract plugin meta data"},
        {"an empty file", [](const QString& file) { QFile(file).open(QIODevice::WriteOnly); }, "is not an ELF object"},
    };
    for (const Case& c : cases) {
        QDir(plugins()).removeRecursively();
        QDir().mkpath(plugins());
        c.make(plugins("storax_sqlite.so"));
        const std::string failure = failure_of(settings(plugins()));
        // This part of the text is fixed and compared exactly as a prefix. The loader's own reason
        // follows it and is only searched for a fragment.
        const std::string said = "plugin_not_loaded: plugin: storax_sqlite: " + plugins("storax_sqlite.so").toStdString()
            + " exists and is not a storage plug-in of this program: ";
        EXPECT_EQ(failure.substr(0, said.size()), said) << c.name;
        EXPECT_NE(failure.find(c.reason), std::string::npos) << c.name << ": " << failure;
        QFile log(work.filePath("main.log"));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << c.name;
        const QString logged = QString::fromUtf8(log.readAll());
        EXPECT_TRUE(logged.contains(plugins("storax_sqlite.so") + " exists and is not a storage plug-in of this program: "))
            << c.name << ": " << logged.toStdString();
    }
}

TEST_F(PluginLoading, AGoodPluginBesideAFileThatIsNoneIsUsed)
{
    place("not_plugin", "storax_sqlite.so");
    environment* env = settings(plugins());
    bool reported = false;
    // An rfind limited to position 0 is a starts-with test; the rest of the message is left open
    // here.
    EXPECT_EQ(failure_of(env).rfind("plugin_not_loaded: ", 0), 0u);
    for (const QString& line : debug_lines)
        reported = reported || line.startsWith("Error loading plugin:   ");
    EXPECT_TRUE(reported) << debug_lines.join('\n').toStdString();

    // Whatever the listing order, the good one is used.
    place("good", "storax_sqlite.1.so");
    // Same environment as the failed call above, so a failed search must not be remembered: the
    // directory is looked at again and the new file found.
    EXPECT_EQ(failure_of(env), "loaded");
    EXPECT_TRUE(debug_lines.contains("loading plugin: storax_sqlite")) << debug_lines.join('\n').toStdString();
}

TEST_F(PluginLoading, DirectoryIsSearchedOnceAndEveryCallGivesANewInstance)
{
    place("good", "storax_sqlite.so");
    environment* env = settings(plugins());
    std::shared_ptr<IDatabase> first = env->create_database();
    // With the file gone, a fresh search would find nothing. The next two calls can succeed only
    // because the plugin found by the first is kept.
    ASSERT_TRUE(QFile::remove(plugins("storax_sqlite.so")));
    std::shared_ptr<IDatabase> second = env->create_database();
    std::shared_ptr<IDatabase> third = env->create_database();
    ASSERT_TRUE(first && second && third);
    // The pointers are held together, so differing addresses mean separate instances rather than a
    // reused allocation.
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);
    // The object was made inside the plugin, so this cast works only if the runtime treats the
    // type information on both sides as the same type.
    EXPECT_NE(dynamic_cast<FakeDatabase*>(first.get()), nullptr) << "the fake's type is shared by name";
}

TEST_F(PluginLoading, RealPluginOpensTwoInstancesOnOneFile)
{
    // The plugin directory is now the binary directory itself, with the default plugin name.
    environment* env = settings(testenv::binaryDir(), QString(), work.filePath("main.db3"));
    std::shared_ptr<IDatabase> a = env->create_database();
    std::shared_ptr<IDatabase> b = env->create_database();
    ASSERT_TRUE(a && b);
    dlapp_model d;
    d.tag_id = "t";
    d.posted_time = QDateTime::fromSecsSinceEpoch(1000);
    a->CreateDlappRepository({})->AddMessage(d);
    // Written through one instance and read through the other, which shows that both work on the
    // same file and that the write is visible without further steps by the caller.
    EXPECT_EQ(b->CreateDlappRepository({})->GetMessage("t").tag_id, "t");
    // Written out instead of using EXPECT_THROW because the exception's statement is checked too.
    try {
        b->CreateDlappRepository({})->GetMessage("none");
        FAIL() << "no exception";
    } catch (const db_general_error& e) {
        EXPECT_EQ(e.statement(), "DL_APP message id not exists: none");
    }
}

TEST_F(PluginLoading, RealPluginFailureReachesTheCallerByType)
{
    // The "missing" directory is never created, and SQLite creates a database file but not its
    // parent directory, so opening fails.
    environment* env = settings(testenv::binaryDir(), QString(), work.filePath("missing/main.db3"));
    EXPECT_THROW(env->create_database(), db_create_error);
}
