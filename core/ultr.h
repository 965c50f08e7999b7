#pragma once
// One uplink as the station codec decodes it: an ultr_model with a process-wide creation
// number, the station-link delivery that brought it, and the in-memory copy test.
// Also home of the phy name conversions and the SNR reduction the whole server uses.
#include <QMetaType>
#include <QString>
#include <atomic>

#include "phy.h"
#include "station_delivery.h"
#include "ultr_model.h"

class ultr {
public:
    // Marks false, a new record numbered from id_counter, time_received = now.
    ultr();
    // Marks false, a copy of the record (its sequence and time_received kept).
    explicit ultr(const ultr_model& model);

    const ultr_model& get_model() const { return model_; }
    ultr_model& get_mutable_model() { return model_; }

    // Same radio packet heard by another station: equal iterator, flags, phy and payload,
    // a different station and detection times close enough for the phy.
    bool operator==(const ultr& other) const;
    bool operator!=(const ultr& other) const { return !(*this == other); }
    // The widest spread of detection times (s) between two hearings of one packet on `phy`.
    static qint64 copySpreadSecs(vantri_phy_channel_t phy);

    static vantri_phy_channel_t vantri_fhy_from_str(const QString& name);
    static QString vantri_str_from_phy(const vantri_phy_channel_t& phy);
    static float snr_reduction(vantri_phy_channel_t a, vantri_phy_channel_t b);

    // Next creation number; starts at 1. Atomic: uplinks are made in more than one thread.
    static std::atomic<int> id_counter;

    // The station-link delivery that brought it (sequence 0: none). A redelivered one's
    // storage is asked first whether it holds the packet already.
    StationDelivery delivery;

private:
    ultr_model model_;
};

Q_DECLARE_METATYPE(ultr)
