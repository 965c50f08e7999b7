/*
 * Supplies the radio tests with ready-made station, device and packet models, an engine built from
 * a config, and a recorder of the engine's signals. A test fills an EngineConfig, passes it to
 * makeEngine, attaches a Recorder and only then feeds packets in, since signals emitted earlier
 * are lost. Model time stamps come from tarvex::Clock, so the clock has to be set before the
 * models are made.
 */
#include "radio_support.h"

namespace radiotest {

QDateTime at(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Follows the test clock, so stamps move with Clock::advanceMs.
QDateTime now()
{
    return tarvex::Clock::nowUtc();
}

// The station is online, open for downlinks and has a heartbeat stamped at the moment of the call.
bs_model station(quint32 id, float)
{
    bs_model m;
    m.bs_id = id;
    m.online_status = 1;
    m.dl_status = 1;
    m.dl_base_freqs = {868800000};
    m.last_hb_time = now();
    m.ul_foreigh_access = 1;
    m.dl_foreigh_access = 1;
    return m;
}

// Starts without a key; a test that wants encryption must clear no_key and fill in the key itself.
vantri_dev_model device(quint32 id, int vantri_ver)
{
    vantri_dev_model m;
    m.modem_id = id;
    m.vantri_ver = vantri_ver;
    m.no_key = true;
    m.ul_base_freq = 868800000;
    m.dl_base_freq = 868800000;
    m.dl_strength = 14;
    return m;
}

// The header is split as a station would report it: 0x05 gives iterator 5 with no flags, 0x45 the
// same with f_ack set.
ultr uplink(quint32 modem, quint32 bs, quint8 header, const QByteArray& payload, float snr, vantri_phy_channel_t phy)
{
    ultr u;
    ultr_model& m = u.get_mutable_model();
    m.generation = 1;
    m.modem_id = modem;
    m.station_id = bs;
    m.f_system = header & 0x80;
    m.f_ack = header & 0x40;
    m.f_multi = header & 0x20;
    m.iterator = header & 0x1F;
    m.payload = payload;
    m.snr = snr;
    m.rssi = -100;
    m.phy = phy;
    m.freq = 868800000;
    m.time_detected = now();
    m.time_saved = now();
    return u;
}

// The lambdas capture this Recorder without a context object, so the connections last as long as
// the engine and no signal may arrive once the Recorder is gone.
void Recorder::attach(VantriMan& m)
{
    // Each part of a save set as a batch of its own kind (empty parts left out).
    QObject::connect(&m, &VantriMan::db_save_set, [this](SaveSet s) {
        // The whole set is kept too. A set with only messages and devices adds nothing to
        // saved_bs, so positions in the split lists need not match those in sets.
        sets.push_back(s);
        if (!s.messages.isEmpty())
            saved_ultrs.push_back(s.messages);
        if (!s.station_statuses.isEmpty())
            saved_bs.push_back(s.station_statuses);
        if (!s.devices.isEmpty())
            saved_devices.push_back(s.devices);
        if (!s.dl_statuses.isEmpty())
            saved_dl_statuses.push_back(s.dl_statuses);
    });
    QObject::connect(&m, &VantriMan::db_save_or_create_all_devices_params,
                     [this](dev_params_t b) { saved_or_created.push_back(b); });
    QObject::connect(&m, &VantriMan::db_update_all_device_params,
                     [this](quint32 id, dlapp_model dl) { questions.emplace_back(id, dl); });
    QObject::connect(&m, &VantriMan::check_if_message_is_uniq, [this](ultr u) { uniq_tests.push_back(u); });
    QObject::connect(&m, &VantriMan::ulapp_out,
                     [this](ultr_model u, vantri_dev_model d) { ulapps.emplace_back(u, d); });
    QObject::connect(&m, &VantriMan::dev_hb_out, [this](hb_model h, vantri_dev_model d) { dev_hbs.emplace_back(h, d); });
    // The signal passes a reference; the copy keeps the downlink as it was at that moment.
    QObject::connect(&m, &VantriMan::dltr_out, [this](dltr& d) { dltrs.push_back(d); });
    QObject::connect(&m, &VantriMan::rabbit_update_dl_statuses,
                     [this](dlapp_model dl, vantri_dev_model d) { statuses.emplace_back(dl, d); });
    QObject::connect(&m, &VantriMan::hb_out, [this](uint id) { hb_answers.push_back(id); });
    QObject::connect(&m, &VantriMan::ul_query_full, [this] { ++full; });
    QObject::connect(&m, &VantriMan::ul_query_ready, [this] { ++ready; });
    QObject::connect(&m, &VantriMan::request_all_device_client_relations, [this] { ++relation_rereads; });
    QObject::connect(&m, &VantriMan::db_add_or_update_client_info, [this](dev_clients_t, dev_clients_t) { ++client_infos; });
    QObject::connect(&m, &VantriMan::db_delete_devices, [this](dev_list_t l) { deleted_devices.push_back(l); });
    QObject::connect(&m, &VantriMan::db_delete_stations, [this](dev_list_t l) { deleted_stations.push_back(l); });
}

std::unique_ptr<VantriMan> makeEngine(const EngineConfig& c)
{
    // Works on a copy, so the caller's config stays unchanged. Zero counts as not set: a
    // max_mapped_dev_to_save of 0 becomes 1000, while 5 is kept.
    dbman_settings s = c.settings;
    if (s.max_mapped_dev_to_save == 0)
        s.max_mapped_dev_to_save = 1000;
    if (s.max_mapped_dev_live_time_msec == 0)
        s.max_mapped_dev_live_time_msec = 2000;
    return std::make_unique<VantriMan>(c.stations, c.devices, c.downlinks, c.keys_to_devices, c.keys_to_stations,
                                       c.admins, Shard{c.instances, c.instance}, false, s);
}

} // namespace radiotest
