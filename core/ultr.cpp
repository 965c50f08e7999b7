#include "ultr.h"

#include <cstdlib>

#include "clock.h"

std::atomic<int> ultr::id_counter{1};

namespace {

// Registered at start-up: the engine queues uplinks before anything else could register them,
// and the station link hands bodies on with their delivery.
const int ultrMetaTypeId = qRegisterMetaType<ultr>("ultr");
const int stationDeliveryMetaTypeId = qRegisterMetaType<StationDelivery>("StationDelivery");

} // namespace

ultr::ultr()
{
    (void)ultrMetaTypeId;
    (void)stationDeliveryMetaTypeId;
    model_.sequence = id_counter.fetch_add(1);
    model_.time_received = tarvex::Clock::nowUtc();
}

ultr::ultr(const ultr_model& model)
    : model_(model)
{
}

bool ultr::operator==(const ultr& other) const
{
    const ultr_model& a = model_;
    const ultr_model& b = other.model_;
    if (a.iterator != b.iterator)
        return false;
    if (a.f_system != b.f_system || a.f_ack != b.f_ack || a.f_multi != b.f_multi)
        return false;
    if (a.phy != b.phy)
        return false;
    if (a.payload != b.payload)
        return false;
    if (a.station_id == b.station_id)
        return false;
    // secsTo gives 0 when either time is invalid.
    const qint64 apart = std::llabs(a.time_detected.secsTo(b.time_detected));
    return apart <= copySpreadSecs(a.phy);
}

qint64 ultr::copySpreadSecs(vantri_phy_channel_t phy)
{
    // Fast phys are heard within a shorter spread of detection times.
    return (phy == UL_DBPSK_3200_PROT_D || phy == UL_DBPSK_25600_PROT_D) ? 10 : 30;
}

vantri_phy_channel_t ultr::vantri_fhy_from_str(const QString& name)
{
    return phy_from_name(name);
}

QString ultr::vantri_str_from_phy(const vantri_phy_channel_t& phy)
{
    return packet_phy_name(phy);
}

float ultr::snr_reduction(vantri_phy_channel_t a, vantri_phy_channel_t b)
{
    return phy_snr_reduction(a, b);
}
