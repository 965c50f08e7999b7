// A client write changes what the engine holds as it is handed to storage: the keys of the
// devices and stations it names (those its key leaves lose it, those it names gain it in its
// role), and the administrators' keys; a device or station taken up later finds its keys; a
// re-read of storage that a client write overtook is not taken.
#include "exceptions.h"
#include "radio_support.h"

using namespace radiotest;

namespace {

dev_clients_t keys(std::initializer_list<std::pair<const char*, std::pair<client_model::Role, QList<quint32>>>> entries)
{
    dev_clients_t out;
    for (const auto& e : entries)
        out.insert(QString::fromLatin1(e.first), qMakePair(e.second.first, e.second.second));
    return out;
}

class ClientWrites : public RadioTest {
protected:
    void SetUp() override
    {
        EngineConfig c;
        c.stations = {station(7), station(8)};
        c.devices = {device(1), device(2), device(3)};
        c.keys_to_devices = keys({{"k", {client_model::user, {1}}}, {"other", {client_model::user, {1, 3}}}});
        c.keys_to_stations = keys({{"k", {client_model::user, {7}}}});
        build(c);
    }
    QList<QString> keysOf(quint32 modem) { return dev(modem).model().apikeys; }
    QList<QString> stationKeys(quint32 bs_id) { return man->findStation(bs_id)->get_model().apikeys; }
};

} // namespace

TEST_F(ClientWrites, AKeyMovedToOtherDevicesAndStationsCountsAtOnce)
{
    man->update_devices_api_keys_external(keys({{"k", {client_model::user, {2, 3}}}}),
                                          keys({{"k", {client_model::user, {8}}}}));
    struct Row {
        const char* what;
        QList<QString> got;
        QList<QString> expected;
    } rows[] = {
        {"device the key left", keysOf(1), {"other"}},
        {"device the key reaches now", keysOf(2), {"k"}},
        {"device another key reached too", keysOf(3), {"other", "k"}},
        {"station the key left", stationKeys(7), {}},
        {"station the key reaches now", stationKeys(8), {"k"}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.expected) << r.what;
    EXPECT_FALSE(dev(1).apikeyHasAccess("k"));
    EXPECT_TRUE(dev(2).apikeyHasAccess("k"));
    EXPECT_EQ(rec.client_infos, 1) << "storage is handed the write in the same step";
}

TEST_F(ClientWrites, ARoleNamedIsTheKeysRoleEverywhereAtOnce)
{
    man->update_devices_api_keys_external(keys({{"boss", {client_model::admin, {2}}}}), {});
    EXPECT_TRUE(man->isApiKeyAdmin("boss"));
    EXPECT_EQ(dev(2).model().client_roles.value("boss"), client_model::admin);
    man->update_devices_api_keys_external(keys({{"boss", {client_model::user, {2}}}}), {});
    EXPECT_FALSE(man->isApiKeyAdmin("boss")) << "a key written as a user's is no administrator's any more";
    EXPECT_EQ(dev(2).model().client_roles.value("boss"), client_model::user);
    EXPECT_TRUE(man->isApiKeyAdmin("admin-key")) << "keys the write does not name keep their role";
}

TEST_F(ClientWrites, ADeviceOrStationTakenUpLaterFindsItsKeys)
{
    man->update_devices_api_keys_external(keys({{"late", {client_model::user, {40}}}}),
                                          keys({{"late", {client_model::user, {50}}}}));
    vantri_dev_model stored = device(40);
    stored.apikeys.clear();
    dev_params_t outside;
    outside.insert(40, stored);
    man->update_devices_external(outside);
    EXPECT_EQ(keysOf(40), QList<QString>{"late"});
    bs_model heard = station(50);
    man->handle_bs(heard);
    EXPECT_EQ(stationKeys(50), QList<QString>{"late"});
}

TEST_F(ClientWrites, AReReadOvertakenByAClientWriteIsNotTaken)
{
    man->update_devices_api_keys_external(keys({{"k", {client_model::user, {2}}}}), {});
    man->relations_timer_fired();
    // A client write reaches the engine before storage's answer to the re-read.
    man->update_devices_api_keys_external(keys({{"k", {client_model::user, {3}}}}), {});
    man->update_all_devices_api_keys(keys({{"k", {client_model::user, {2}}}}));
    man->update_admin_api_keys({});
    EXPECT_EQ(keysOf(3), (QList<QString>{"other", "k"})) << "the answer was read before the last write";
    EXPECT_TRUE(keysOf(2).isEmpty());
    EXPECT_TRUE(man->isApiKeyAdmin("admin-key"));

    // The next re-read, asked after the last write, is taken.
    man->relations_timer_fired();
    man->update_all_devices_api_keys(keys({{"k", {client_model::user, {2}}}}));
    EXPECT_EQ(keysOf(2), QList<QString>{"k"});
}

namespace {

client_device_write hwTypeWrite(quint32 id, const char* hw)
{
    vantri_dev_model stored = device(id);
    stored.hw_type = QStringLiteral("STORED");
    return {stored, [hw](vantri_dev_model& d) { d.hw_type = QString::fromLatin1(hw); }};
}

client_station_write commentWrite(quint32 id, const char* comment)
{
    bs_model stored = station(id);
    stored.comment = QStringLiteral("STORED");
    return {stored, [comment](bs_model& s) { s.comment = QString::fromLatin1(comment); }, station_field::comment};
}

} // namespace

// A device or station another program stored is taken up from the record the command read; one a
// command deleted refuses the whole write naming it, unless the command read it after the
// delete's commit was confirmed (another program stored it again since).
TEST_F(ClientWrites, AWriteTakesUpARecordStoredSinceAndFindsADeletedOneGone)
{
    man->write_devices({hwTypeWrite(40, "NEW")}, nullptr, 0);
    ASSERT_TRUE(man->findDevice(40));
    EXPECT_EQ(dev(40).model().hw_type, QString("NEW"));
    man->write_stations({commentWrite(60, "NEW")}, nullptr, 0);
    ASSERT_TRUE(man->findStation(60));
    EXPECT_EQ(man->findStation(60)->get_model().comment, QString("NEW"));

    // Deleted by a command: the commit that holds the deletes is the next one asked for.
    const quint64 deleteCommit = man->commandCommits()->upcoming();
    man->delete_devices({2, 41});
    man->delete_stations({8});
    struct Row {
        const char* what;
        std::function<void()> write;
        const char* refusal;
    } rows[] = {
        {"a held device deleted", [&] { man->write_devices({hwTypeWrite(1, "A"), hwTypeWrite(2, "B")}, nullptr, 0); },
         "no dev in db 2"},
        {"a device deleted that the engine never held", [&] { man->write_devices({hwTypeWrite(41, "C")}, nullptr, 0); },
         "no dev in db 41"},
        {"a station deleted", [&] { man->write_stations({commentWrite(7, "D"), commentWrite(8, "E")}, nullptr, 0); },
         "no bs in db 8"},
        {"read before the delete's commit was confirmed",
         [&] { man->write_devices({hwTypeWrite(2, "F")}, nullptr, deleteCommit - 1); }, "no dev in db 2"},
    };
    for (const Row& r : rows) {
        try {
            r.write();
            ADD_FAILURE() << r.what << ": taken";
        } catch (const MessageException& e) {
            EXPECT_STREQ(e.what(), r.refusal) << r.what;
        }
    }
    EXPECT_NE(dev(1).model().hw_type, QString("A")) << "a write refused is refused whole";
    EXPECT_NE(man->findStation(7)->get_model().comment, QString("D"));
    EXPECT_FALSE(man->findDevice(2));
    EXPECT_FALSE(man->findStation(8));

    // Read once the delete's commit was confirmed: stored again since, and taken up.
    man->write_devices({hwTypeWrite(2, "AGAIN")}, nullptr, deleteCommit);
    ASSERT_TRUE(man->findDevice(2));
    EXPECT_EQ(dev(2).model().hw_type, QString("AGAIN"));
}

// A deleted device's downlinks fail with it: each one its queue held is reported failed.
TEST_F(ClientWrites, ADeletedDevicesQueuedDownlinksFail)
{
    dev(3).mutable_model().prot_model.dl_mode = vantri_mode_t::DRX; // never heard: they stay queued
    for (int i = 0; i < 3; ++i) {
        dlapp_model dl;
        dl.tag_id = QStringLiteral("q%1").arg(i);
        dl.modem_id = 3;
        dl.payload = QByteArray::fromHex("0102");
        dl.status = dlapp_model::dl_queued;
        man->queue_dlapp(dl);
    }
    ASSERT_EQ(dev(3).dlQueue().size(), 3);
    rec.statuses.clear();
    man->delete_devices({3});
    QStringList reported;
    for (const auto& s : rec.statuses)
        reported << QStringLiteral("%1:%2").arg(s.first.tag_id).arg(int(s.first.status));
    EXPECT_EQ(reported, (QStringList{"q0:5", "q1:5", "q2:5"}));
    man->flush_all_batches();
    int storedFailed = 0;
    for (const SaveSet& set : rec.sets)
        for (const auto& s : set.dl_statuses)
            storedFailed += s.first.modem_id == 3 && s.first.status == dlapp_model::dl_fault ? 1 : 0;
    EXPECT_EQ(storedFailed, 3) << "each failure goes to storage too";
}
