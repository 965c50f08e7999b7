/*
 * Fills a storage database with a repeatable fleet and builds an engine from what the database
 * then holds. Each device is computed from its id alone, so runs with the same count store the
 * same devices. storeDevices() has to come before engineOverStorage(), because the engine gets its
 * devices by reading them back through a repository of the same administrator scope.
 */
#include "stored_fleet.h"

#include <QDateTime>

#include "env_number.h"
#include "environment.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "vantri_man.h"

namespace benchfleet {

const QList<client_model> kAdminScope{client_model{QStringLiteral("bench"), 0, client_model::admin}};

namespace {

// Id 10, for example, becomes hardware type "meter-3" with key bytes 10, 11, 12 and so on, and a
// last uplink at 1700000010. The cast wraps the key bytes at 256.
vantri_dev_model device(quint32 id)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.vantri_ver = 5;
    d.hw_type = QStringLiteral("meter-%1").arg(id % 7);
    d.protocol = QStringLiteral("water");
    d.ul_base_freq = 868800000;
    d.dl_base_freq = 869100000;
    d.ul_lasttime = QDateTime::fromSecsSinceEpoch(1700000000 + id, Qt::UTC);
    for (int i = 0; i < vantri_dev_model::key_size; ++i)
        d.key[size_t(i)] = quint8(id + i);
    for (quint32 bs : {11u, 12u, 13u}) {
        vantri_dev_model::bs_state s;
        s.bs_id = bs;
        s.rating = 100;
        s.aver_rssi = -101.5f;
        s.last_hb_ts = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        d.bs_data.insert(bs, s);
    }
    return d;
}

} // namespace

quint32 deviceCount()
{
    return quint32(envNumber("TARVEX_BENCH_DEVICES", 100000));
}

void storeDevices(IDatabase& db, quint32 count)
{
    auto devices = db.CreateDevRepository(kAdminScope);
    db.BeginTransaction();
    // Ids start at 1, so a count of 0 commits an empty transaction.
    for (quint32 id = 1; id <= count; ++id) {
        const vantri_dev_model d = device(id);
        devices->CreateDevice(d);
        devices->UpdateDevice(d);  // station data and last uplink
    }
    db.CommitTransaction();
}

std::shared_ptr<VantriMan> engineOverStorage(IDatabase& db, environment& env)
{
    return std::make_shared<VantriMan>(std::list<bs_model>(), db.CreateDevRepository(kAdminScope)->GetAllDevices(),
                                       std::list<dlapp_model>(), dev_clients_t(), dev_clients_t(), QList<QString>(),
                                       Shard{}, false, env.get_dbman_settings());
}

} // namespace benchfleet
