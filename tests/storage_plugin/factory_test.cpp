// The built plugin file, loaded the way the program loads it.
#include <QPluginLoader>

#include "exceptions.h"
#include "idatabase.h"
#include "idatabase_factory.h"
#include "idlapp_repository.h"
#include "plugin_fixture.h"
#include "test_env.h"

namespace {

// The static loader is created on the first call and lives until the process ends, so the tests
// share one loaded plugin and one root object. A failed load makes instance() return null and
// qobject_cast passes the null on, which is why each test asserts the pointer before using it.
IDatabaseFactory* load_factory()
{
    static QPluginLoader loader(testenv::binaryDir() + "/storax_sqlite.so");
    return qobject_cast<IDatabaseFactory*>(loader.instance());
}

} // namespace

using Factory = PluginFixture;

TEST_F(Factory, PluginFileAnswersWithItsVersion)
{
    IDatabaseFactory* factory = load_factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->GetVersion(), "1.4_1539");
}

TEST_F(Factory, EachCallOpensAnIndependentInstance)
{
    IDatabaseFactory* factory = load_factory();
    ASSERT_NE(factory, nullptr);
    QSettings ini(path("tarvex.ini"), QSettings::IniFormat);
    ini.setValue("SQLITE_CONNECTION/DATABASE", path("main.db3"));
    auto a = factory->CreateDatabaseInst(ini);
    auto b = factory->CreateDatabaseInst(ini);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);

    a->BeginTransaction();
    dlapp_model d;
    d.tag_id = "t";
    d.posted_time = QDateTime::fromSecsSinceEpoch(1000);
    a->CreateDlappRepository({})->AddMessage(d);
    // The row written through a is still inside its open transaction, so b finds no such tag and
    // GetMessage throws. The same read succeeds after the commit below.
    EXPECT_THROW(b->CreateDlappRepository({})->GetMessage("t"), db_general_error) << "not visible before commit";
    a->CommitTransaction();
    EXPECT_EQ(b->CreateDlappRepository({})->GetMessage("t").tag_id, "t");
}

TEST_F(Factory, PluginErrorsAreCaughtByTypeInTheProgram)
{
    IDatabaseFactory* factory = load_factory();
    ASSERT_NE(factory, nullptr);
    QSettings ini(path("tarvex.ini"), QSettings::IniFormat);
    // SQLite can create a missing database file but not a missing directory, and nothing here
    // creates "missing", so the opening fails.
    ini.setValue("SQLITE_CONNECTION/DATABASE", path("missing/main.db3"));
    // The exception is thrown inside the loaded library and caught here by its own type, so both
    // sides must agree on that type's identity.
    try {
        factory->CreateDatabaseInst(ini);
        FAIL() << "no exception";
    } catch (const db_create_error& e) {
        EXPECT_STREQ(e.what(), "unable to open database file");
    }
}
