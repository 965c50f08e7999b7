#pragma once
// What the protocol engine of one device (VantriProt) needs from its device engine
// (VantriDev): the device model to read, the protocol settings it runs on, named writes for
// what the device reports about itself, the receptions and downlink bookkeeping, the station
// ratings and choice, the downlink power and speed helpers, and the roads out of the engine
// (downlink packets, request verdicts, application messages and device heartbeats).
// VantriDev implements it; tests drive the engine through a fake.
//
// The protocol settings have one home, the device model's prot_model: the engine works on
// them in place, so what storage, the APIs and the engine see is always the same.
#include <QList>
#include <QString>
#include <QtGlobal>

#include "dlapp_model.h"
#include "dltr.h"
#include "hb_model.h"
#include "phy.h"
#include "ultr.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"
#include "vantri_prot_model.h"

class VantriDevicePort {
public:
    // Why a station's downlink rating changes; only DL_LOST lowers it.
    enum BS_RATING_CHANGE_REASONS : quint32 {
        DL_LOST = 0,
        DL_DELIVERED = 1,
        UL_SNR_GOOD = 2,
        UL_SNR_HIGH = 3,
        UL_SNR_BEST = 4,
        DL_SNR_BEST = 5,
        RATING_LOW = 6,
    };

    // Why the downlink station choice came back empty.
    enum BS_ERRORS : quint32 {
        BS_OK = 0,
        BS_NO_ONLINE = 1,
        BS_DL_DISABLED = 3,
        BS_ALL_STALE = 4,
        BS_NO_DL_FREQ = 5,
        BS_OTHER = 100,
    };

    virtual ~VantriDevicePort() = default;

    // The live device model, to read.
    virtual const vantri_dev_model& model() const = 0;
    // The device's protocol settings (model().prot_model), which the engine keeps up to date.
    virtual vantri_prot_model& protocolSettings() = 0;

    // What the device reports about itself.
    virtual void set_vantri_ver(qint32 version) = 0;
    virtual void set_freq_plan(quint16 plan) = 0;
    virtual void set_ul_base_freq(qint32 hz) = 0;
    virtual void set_dl_base_freq(qint32 hz) = 0;
    virtual void set_manufacturer(const QString& name) = 0;
    virtual void set_hw_type(const QString& name) = 0;
    virtual void set_protocol(const QString& name) = 0;
    // The application protocol of the last message of a "MULTIPORT" device.
    virtual void set_multiport_protocol(const QString& name) = 0;

    // Best reception of the device's previous unique uplink.
    virtual qint32 get_prev_ul_snr() const = 0;
    virtual quint32 get_prev_ul_bs() const = 0;
    virtual qint32 get_prev_ul_rssi() const = 0;
    virtual qint32 get_prev_ul_freq() const = 0;

    // Downlink bookkeeping: station of the last downlink handed over, the noise the device
    // reported last, and the frequency shift applied between retries.
    virtual quint32 get_last_sent_dl_bs() const = 0;
    virtual void set_last_dl_noise(qint32 noise) = 0;
    virtual qint32 get_dl_freq_shift() const = 0;
    virtual void set_dl_freq_shift(qint32 shift) = 0;
    // The retry's frequency shift reached the device through `bs_id`: it becomes part of
    // that station's frequency offset and the shift starts again from 0.
    virtual void keep_dl_freq_shift_as_offset(quint32 bs_id) = 0;

    // Station ratings and downlink outcome.
    virtual void increaseBSRating(quint32 bs_id, BS_RATING_CHANGE_REASONS reason) = 0;
    virtual void reduceBSRating(quint32 bs_id, BS_RATING_CHANGE_REASONS reason) = 0;
    virtual void mark_dl_success(bool delivered) = 0;
    virtual void set_last_dl_snr(float dl_snr, float noise) = 0;
    // Runs increaseAllBSRatings() on the device 500 ms from now (single shot).
    virtual void schedule_increase_all_bs_ratings() = 0;

    // Station choice and station questions.
    virtual quint32 get_best_bs_for_dl(BS_ERRORS* err) = 0;
    virtual QList<vantri_dev_model::bs_state> get_best_bs_list_for_dl(BS_ERRORS* err) = 0;
    virtual quint32 BSAverBusyness(quint32 bs_id) = 0;
    virtual quint16 get_preferred_freq_plan(quint32 bs_id) = 0;
    virtual bool is_device_phy_supported(quint32 bs_id, bool* ul, bool* dl) = 0;
    virtual quint32 get_instance_id() const = 0;
    virtual bool isTimeSincLocked() const = 0;

    // Radio parameters.
    virtual bool changeDLpower(int delta) = 0;
    virtual bool setmaxDLpower() = 0;
    virtual vantri_phy_channel_t lowest_dl_speed() const = 0;
    virtual vantri_phy_channel_t lowest_ul_speed() const = 0;
    virtual void update_freq_offset(ultr& u) = 0;
    // The device's next downlink crypto block.
    virtual void update_crypto_iter(quint32 iter) = 0;

    // Downlink queue: requests still waiting (status 1), start the next one, the verdict on
    // the request in process, and one radio packet to complete and send.
    virtual quint32 queued_dlapps() const = 0;
    virtual void send_next() = 0;
    virtual void dl_finished(dlapp_model::DLAppStatus status) = 0;
    virtual void send_dl(dltr& d) = 0;

    // Roads out of the engine: one assembled application message, one device heartbeat.
    virtual void emit_ulapp_out(ultr_model& message) = 0;
    virtual void emit_dev_hb_out(hb_model& heartbeat) = 0;
};
