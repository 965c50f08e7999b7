// History pages of the message repository on a real file: (detection time, row id) order,
// paging inside one second, the filters and the client scope.
#include "database.h"
#include "iultr_repository.h"
#include "plugin_fixture.h"

namespace {

const qint64 t0 = 1700000000;

// The payload is the detection time in decimal digits, so a row read back can be matched to its
// second by content alone.
ultr_model message(quint32 modem, qint64 detected, EntryType type = EntryType::ULAPP, quint32 station = 7)
{
    ultr_model m = sample_message(modem, detected, type, QByteArray::number(detected), station);
    m.comment = QStringLiteral("c");
    return m;
}

QDateTime at(qint64 s) { return QDateTime::fromSecsSinceEpoch(s); }

class HistoryPage : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        storage = open();
        repo = storage->CreateUltrRepository(admin());
        // Rows 1..9: five in one second, then one a second; kinds and stations vary at the end.
        std::list<ultr_model> rows;
        // Row ids follow the order of insertion: 1 to 5 share the second t0, 6 is modem 200 at t0
        // + 1, 7 is the UL_Uniq row at t0 + 2, and 8 is station 8 at t0 + 3. The expected lists
        // below depend on this order, so new rows belong at the end.
        for (int i = 0; i < 5; ++i)
            rows.push_back(message(100, t0));
        rows.push_back(message(200, t0 + 1));
        rows.push_back(message(100, t0 + 2, EntryType::UL_Uniq));
        rows.push_back(message(100, t0 + 3, EntryType::ULAPP, 8));
        // This is row 9, with the highest id and the earliest time. Sorting by id alone would put
        // it last, while the first page expects 9, 1, 2.
        rows.push_back(message(100, t0 - 5)); // stored later, detected earlier
        repo->AddMessages(rows);
    }
    // Keeps the order of the page, so comparing the result checks the sorting as well as the
    // selection.
    static std::vector<qint64> rowIds(const std::vector<stored_ultr>& page)
    {
        std::vector<qint64> ids;
        for (const stored_ultr& s : page)
            ids.push_back(s.row_id);
        return ids;
    }

    std::shared_ptr<SqliteDatabaseDirect> storage;
    std::shared_ptr<IUltrRepository> repo;
};

} // namespace

TEST_F(HistoryPage, PagesAndFilters)
{
    using K = EntryType;
    struct Case {
        const char* name;
        // Together with after_row this forms the position a page continues from: later seconds
        // qualify whole, and in this same second only rows with a greater id. From (t0, 2) the
        // page is 3, 4, 5; from (t0, 5) it moves on to 6. Ids start at 1, so after_row 0 takes in
        // the whole starting second.
        qint64 after_time;
        qint64 after_row;
        qint64 to;
        // An empty list of modems, stations or kinds means no restriction on that field, and
        // filled lists must all match. In "two kinds", modem 100 drops row 6 and leaves 7 and 8.
        std::vector<int> modems;
        std::vector<int> stations;
        std::vector<EntryType> kinds;
        // A limit of -1 returns every matching row, while 0 returns an empty page.
        int limit;
        std::vector<qint64> rows;
    } cases[] = {
        {"first page: from included, time then row order", t0 - 10, 0, t0 + 10, {}, {}, {K::ULAPP}, 3, {9, 1, 2}},
        {"inside one second, after a row", t0, 2, t0 + 10, {}, {}, {K::ULAPP}, 3, {3, 4, 5}},
        {"after the second's last row", t0, 5, t0 + 10, {}, {}, {K::ULAPP}, 3, {6, 8}},
        {"to included", t0, 5, t0 + 1, {}, {}, {K::ULAPP}, 10, {6}},
        {"a modem", t0, 0, t0 + 10, {200}, {}, {K::ULAPP}, 10, {6}},
        {"a station", t0 - 10, 0, t0 + 10, {}, {8}, {K::ULAPP}, 10, {8}},
        {"two kinds", t0, 5, t0 + 10, {100}, {}, {K::ULAPP, K::UL_Uniq}, 10, {7, 8}},
        {"any kind", t0 + 1, 0, t0 + 10, {}, {}, {}, 10, {6, 7, 8}},
        {"no limit", t0 - 10, 0, t0 + 10, {100}, {}, {K::ULAPP}, -1, {9, 1, 2, 3, 4, 5, 8}},
        {"limit 0", t0 - 10, 0, t0 + 10, {}, {}, {K::ULAPP}, 0, {}},
    };
    for (const Case& c : cases) {
        const std::vector<stored_ultr> page =
            repo->GetMessagesAfter(at(c.after_time), c.after_row, at(c.to), c.modems, c.stations, c.kinds, c.limit);
        EXPECT_EQ(rowIds(page), c.rows) << c.name;
    }
}

TEST_F(HistoryPage, AMessageReadsBackAsStored)
{
    // Both bounds are the same second and both are inclusive, so row 8, the only one detected at
    // t0 + 3, is the whole page.
    const std::vector<stored_ultr> page = repo->GetMessagesAfter(at(t0 + 3), 0, at(t0 + 3), {}, {}, {}, 10);
    ASSERT_EQ(page.size(), 1u);
    const ultr_model& m = page[0].message;
    EXPECT_EQ(page[0].row_id, 8);
    EXPECT_EQ(m.modem_id, 100u);
    EXPECT_EQ(m.station_id, 8u);
    EXPECT_EQ(m.iterator, 3u);
    EXPECT_EQ(m.payload, QByteArray::number(t0 + 3));
    EXPECT_EQ(m.time_detected.toSecsSinceEpoch(), t0 + 3);
    EXPECT_EQ(m.time_saved.toSecsSinceEpoch(), t0 + 4);
    EXPECT_FLOAT_EQ(m.snr, 12.0f);
    EXPECT_FLOAT_EQ(m.rssi, -100.0f);
    EXPECT_EQ(m.freq, 868800000);
    EXPECT_EQ(static_cast<int>(m.phy), 21);
    EXPECT_EQ(m.type, EntryType::ULAPP);
    EXPECT_EQ(m.comment, QStringLiteral("c"));
    // The same fields as the other query gives.
    const std::vector<ultr_model> other = repo->GetMessages(at(t0 + 3), at(t0 + 3), {}, {}, {}, 10, true, false);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].payload, m.payload);
    EXPECT_EQ(other[0].iterator, m.iterator);
    EXPECT_EQ(other[0].station_id, m.station_id);
}

TEST_F(HistoryPage, AUserScopeSeesItsDevicesOnly)
{
    // Both modems exist as devices but client 5 is linked to 200 alone, so what is hidden later is
    // hidden by the missing link and not by a missing device.
    for (const char* sql : {"INSERT INTO clients (id, apikey, role) VALUES (5, 'k5', 1)",
                            "INSERT INTO radiomodems (id) VALUES (100)", "INSERT INTO radiomodems (id) VALUES (200)",
                            "INSERT INTO client_devices (client_id, device_id) VALUES (5, 200)"})
        ASSERT_TRUE(storage->connection()->exec(sql)) << sql;
    auto scoped = storage->CreateUltrRepository({client_model{"k5", 5, client_model::user}});
    // Row 6 is the only message of modem 200; the admin repository would return eight ULAPP rows
    // for the same range.
    EXPECT_EQ(rowIds(scoped->GetMessagesAfter(at(0), 0, at(t0 + 10), {}, {}, {EntryType::ULAPP}, 10)),
              std::vector<qint64>{6});
    // Asking for modem 100 by number does not widen the scope: the filter and the client's devices
    // both apply, and the result is empty rather than an error.
    EXPECT_TRUE(scoped->GetMessagesAfter(at(0), 0, at(t0 + 10), {100}, {}, {EntryType::ULAPP}, 10).empty());
}
