// The server's own state on a real file: none until stored, the last value stored read back by
// another connection, and a file of an older server gains the place for it, empty.
#include "iserver_state_repository.h"
#include "plugin_fixture.h"

using ServerStateRepository = PluginFixture;

TEST_F(ServerStateRepository, TheTimeSyncLockIsNoneUntilStoredThenTheLastOneStored)
{
    auto storage = open();
    EXPECT_FALSE(storage->CreateServerStateRepository()->TimeSyncLocked().has_value());
    for (bool locked : {true, false, true}) {
        storage->CreateServerStateRepository()->SetTimeSyncLocked(locked);
        auto other = open();
        EXPECT_EQ(other->CreateServerStateRepository()->TimeSyncLocked(), std::optional<bool>(locked));
    }
    EXPECT_EQ(rows_on(*storage, "SELECT count(*) FROM server_state"), QStringList{"1"});
}

TEST_F(ServerStateRepository, AnOlderFileGainsAnEmptyPlaceForIt)
{
    {
        RawDb old(path("main.db3"));
        old.exec("CREATE TABLE radiomodems ('id' INTEGER, PRIMARY KEY('id'))");
    }
    auto storage = open();
    EXPECT_FALSE(storage->CreateServerStateRepository()->TimeSyncLocked().has_value());
    storage->CreateServerStateRepository()->SetTimeSyncLocked(true);
    EXPECT_EQ(storage->CreateServerStateRepository()->TimeSyncLocked(), std::optional<bool>(true));
}
