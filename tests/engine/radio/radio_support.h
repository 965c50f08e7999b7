#pragma once
// Shared pieces of the radio-engine tests: a frozen clock, a manager built from small
// stored lists, a recorder standing in for the storage manager and the station codec, and
// builders for uplinks, stations and devices.
#include <gtest/gtest.h>

#include <QList>
#include <QString>
#include <list>
#include <memory>
#include <vector>

#include "bs.h"
#include "clock.h"
#include "vantri_dev.h"
#include "vantri_man.h"

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace radiotest {

constexpr qint64 kNow = 1700000000000;  // ms since the epoch; every test starts here

QDateTime at(qint64 ms);
QDateTime now();

// A station that is online, transmits, hears on 868.8 MHz and lets every device through.
bs_model station(quint32 id, float snr_unused = 0);
// A device without a key (its packets pass the checks unchanged), revision 5.
vantri_dev_model device(quint32 id, int vantri_ver = 5);
// An uplink of a device as station `bs` heard it now.
ultr uplink(quint32 modem, quint32 bs, quint8 header = 0x05, const QByteArray& payload = QByteArray(8, '\x11'),
            float snr = 10.0f, vantri_phy_channel_t phy = UL_DBPSK_50_PROT_D);

// Records what the engine hands to its peers (the storage manager, codec and APIs).
struct Recorder {
    std::vector<SaveSet> sets; // as handed to storage, each one transaction
    std::vector<QList<ultr>> saved_ultrs;
    std::vector<QList<bs_model>> saved_bs;
    std::vector<dev_params_t> saved_devices;
    std::vector<dev_params_t> saved_or_created;
    std::vector<dl_status_update_t> saved_dl_statuses;
    std::vector<std::pair<quint32, dlapp_model>> questions;
    std::vector<ultr> uniq_tests;
    std::vector<std::pair<ultr_model, vantri_dev_model>> ulapps;
    std::vector<std::pair<hb_model, vantri_dev_model>> dev_hbs;
    std::vector<dltr> dltrs;
    std::vector<std::pair<dlapp_model, vantri_dev_model>> statuses;
    std::vector<uint> hb_answers;
    int full = 0, ready = 0, relation_rereads = 0, client_infos = 0;
    std::vector<dev_list_t> deleted_devices, deleted_stations;

    void attach(VantriMan& m);
};

struct EngineConfig {
    std::list<bs_model> stations;
    std::list<vantri_dev_model> devices;
    std::list<dlapp_model> downlinks;
    dev_clients_t keys_to_devices;
    dev_clients_t keys_to_stations;
    QList<QString> admins{QStringLiteral("admin-key")};
    int instances = 1;
    int instance = 0;
    dbman_settings settings;
};

std::unique_ptr<VantriMan> makeEngine(const EngineConfig& c);

class RadioTest : public ::testing::Test {
protected:
    tarvex::FixedClockScope clock{kNow};
    Recorder rec;
    std::unique_ptr<VantriMan> man;

    void build(const EngineConfig& c)
    {
        man = makeEngine(c);
        rec.attach(*man);
    }
    VantriDev& dev(quint32 id) { return *man->findDevice(id); }
};

} // namespace radiotest
