// The list queries read no row past their limit: a list command asks for one row more than
// its reply can hold and refuses when it gets it, so the rows behind that one must never be
// read, whatever the store holds. Counted as the engine hands the rows out.
#include <functional>

#include "database.h"
#include "ibs_repository.h"
#include "idev_repository.h"
#include "idlapp_repository.h"
#include "istation_history_repository.h"
#include "istation_stats_repository.h"
#include "plugin_fixture.h"

namespace {

const qint64 kNow = 1700000000;
// Limits 1 and 11 below fall short of this count and kStored + 5 = 35 goes past it, so the queries
// are checked both when they must stop early and when they run out of rows.
const int kStored = 30;

class ListReadLimits : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        storage = open();
        for (int i = 1; i <= kStored; ++i) {
            vantri_dev_model d;
            d.modem_id = quint32(i);
            // Each device gets a hardware type of its own, so that the hardware type list has as
            // many entries to stop in as the device list.
            d.hw_type = QStringLiteral("type%1").arg(i);
            d.protocol = QStringLiteral("protocol%1").arg(i);
            storage->CreateDevRepository(admin())->CreateDevice(d);

            bs_model s;
            s.bs_id = quint32(i);
            // The times run from kNow - 1 down to kNow - 30, 1699999999 to 1699999970, and so lie
            // inside the range from 0 to kNow that the queries ask for.
            s.last_hb_time = QDateTime::fromSecsSinceEpoch(kNow - i, Qt::UTC);
            storage->CreateBSRepository(admin())->CreateStation(s);
            storage->CreateStationHistoryRepository(admin())->AddHistory(s);

            bs_stats r;
            r.bs_id = quint32(i);
            r.ts = s.last_hb_time;
            storage->CreateStationStatsRepository(admin())->AddStats({r});

            dlapp_model dl;
            dl.tag_id = QStringLiteral("d%1").arg(i);
            dl.modem_id = quint32(i);
            dl.payload = QByteArray("\x01", 1);
            dl.status = dlapp_model::dl_queued;
            dl.posted_time = s.last_hb_time;
            storage->CreateDlappRepository(admin())->AddMessage(dl);
        }
        // The trace starts once the store is filled. SQLite reports SQLITE_TRACE_ROW for each row
        // a statement on this connection hands out, whichever statement it is, and not for rows it
        // visits inside to filter or sort.
        sqlite3_trace_v2(
            storage->connection()->handle, SQLITE_TRACE_ROW,
            [](unsigned, void* count, void*, void*) {
                ++*static_cast<int*>(count);
                return 0;
            },
            &rowsRead);
    }
    // rowsRead is declared after storage and so destroyed before it; with the trace off, a row
    // stepped while the connection closes can't write to the dead counter.
    void TearDown() override { sqlite3_trace_v2(storage->connection()->handle, 0, nullptr, nullptr); }

    std::shared_ptr<SqliteDatabaseDirect> storage;
    int rowsRead = 0;
};

} // namespace

TEST_F(ListReadLimits, EveryListQueryStopsAtItsLimit)
{
    const QDateTime from = QDateTime::fromSecsSinceEpoch(0, Qt::UTC), to = QDateTime::fromSecsSinceEpoch(kNow, Qt::UTC);
    // Each query returns the rows it was asked for, at most `limit` (0 lifts the limit of the
    // device and station lists).
    using query = std::function<int(int limit)>;
    struct Case {
        const char* name;
        query run;
    };
    const Case cases[] = {
        {"downlinks",
         [&](int limit) {
             return int(storage->CreateDlappRepository(admin())
                            ->GetMessages(from, to, {}, {}, {dlapp_model::dl_queued}, limit)
                            .size());
         }},
        {"devices",
         [&](int limit) {
             return int(storage->CreateDevRepository(admin())
                            ->GetDevices({}, {}, {}, {}, {}, {}, 0, 0, 0, limit, 0, nullptr, nullptr, nullptr)
                            .size());
         }},
        {"hardware types",
         [&](int limit) {
             QList<QString> types;
             // The types come back through the pointer and the returned devices are dropped, yet
             // the count of rows read must still match the types alone.
             storage->CreateDevRepository(admin())->GetDevices({}, {}, {}, {}, {}, {}, 0, 0, 0, limit, 0, nullptr,
                                                               &types, nullptr);
             return int(types.size());
         }},
        {"stations",
         [&](int limit) {
             return int(storage->CreateBSRepository(admin())->GetStations({}, OnlineStatusType(0), limit, 0, nullptr).size());
         }},
        {"station history",
         [&](int limit) {
             return int(storage->CreateStationHistoryRepository(admin())->GetHistory({}, from, to, limit).size());
         }},
        {"station statistics",
         [&](int limit) {
             return int(storage->CreateStationStatsRepository(admin())->GetStats({}, from, to, limit, 0).size());
         }},
    };
    for (const Case& c : cases) {
        for (int limit : {1, 11, kStored + 5}) {
            rowsRead = 0;
            // For limits 1, 11 and 35 this gives 1, 11 and 30.
            const int expected = std::min(limit, kStored);
            EXPECT_EQ(c.run(limit), expected) << c.name << ", limit " << limit;
            // A query that returned 11 rows after stepping to a twelfth would pass the check above
            // and fail here.
            EXPECT_EQ(rowsRead, expected) << c.name << ", limit " << limit << ": rows read";
        }
    }
}
