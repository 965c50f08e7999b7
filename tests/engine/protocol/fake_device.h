/*
 * Drives the engine through a loop of calls: queue_dlapp appends a request, send_next marks the
 * head as in process and passes it to Vantri_Send, and the engine answers with dl_finished, which
 * removes the head and calls send_next again. The engine may give its verdict before Vantri_Send
 * returns, so these calls nest and several requests can end within one queue_dlapp. Packets on
 * their way to a station arrive in send_dl and are stored with the clock time. Tests fill the
 * public fields first and read the recorded calls afterwards. The prot pointer must be set before
 * a request can start.
 */
#pragma once
// A device engine stand-in for the protocol engine: it keeps a device model and a downlink
// queue with the real device's rules (one request in process at a time, the verdict applies
// to the head only), answers the station questions from a configurable table, and records
// every call the engine makes.
#include <QList>
#include <QMap>
#include <QString>
#include <vector>

#include "clock.h"
#include "vantri_device_port.h"
#include "vantri_prot.h"

// Raising and lowering share one list, told apart by `increase`, so their relative order is kept.
struct RatingCall {
    quint32 bs;
    VantriDevicePort::BS_RATING_CHANGE_REASONS reason;
    bool increase;
};

class FakeDevice : public VantriDevicePort {
public:
    explicit FakeDevice(quint32 modem_id = 0x1A2B3C)
    {
        dev_model.modem_id = modem_id;
        // Starts below the ceiling of 26, so changeDLpower has room both ways: up by 6 or down by
        // 20 before it stops having an effect.
        dev_model.dl_strength = 20;
    }

    // Not owned here. While it is null, send_next does nothing but count the call, and requests
    // stay queued.
    VantriProt* prot = nullptr;  // set by the fixture

    // --- state the tests set ---------------------------------------------------------------
    vantri_dev_model dev_model;
    qint32 prev_ul_snr = 0;
    quint32 prev_ul_bs = 0;
    qint32 prev_ul_rssi = 0;
    qint32 prev_ul_freq = 0;
    quint32 last_sent_dl_bs = 0;
    qint32 last_dl_noise = 0;
    qint32 dl_freq_shift = 0;
    QList<vantri_dev_model::bs_state> stations;     // candidates, best last
    BS_ERRORS station_error = BS_NO_ONLINE;         // reported when `stations` is empty
    QMap<quint32, quint32> aver_busyness;
    quint16 preferred_freq_plan = 0x1008;
    // While false, is_device_phy_supported returns false and leaves its outputs untouched, so
    // faster_ul and faster_dl have no effect.
    bool phy_supported = false;
    bool faster_ul = false;
    bool faster_dl = false;
    quint32 instance_id = 0;
    bool time_locked = false;
    vantri_phy_channel_t lowest_dl = DL_PSK_200;
    vantri_phy_channel_t lowest_ul = UL_DBPSK_50_PROT_D;

    // --- what the engine did ---------------------------------------------------------------
    std::vector<RatingCall> ratings;
    std::vector<bool> dl_success_marks;
    std::vector<std::pair<float, float>> dl_snr_reports;
    int rating_passes = 0;
    std::vector<int> power_changes;
    int max_power_calls = 0;
    int freq_offset_updates = 0;
    std::vector<dltr> sent;
    // Filled together with `sent`, so the same index in both belongs to the same packet.
    std::vector<qint64> sent_at;                    // tarvex::Clock time of each send_dl
    std::vector<ultr_model> messages;
    std::vector<hb_model> heartbeats;
    // Counts attempts, including those that found the downlink busy or the queue empty.
    int send_next_calls = 0;
    std::vector<dlapp_model> finished;              // requests that left the queue, in order
    // Longer than `finished` when a verdict arrived with no request in process; comparing the two
    // sizes reveals such stray verdicts.
    std::vector<dlapp_model::DLAppStatus> verdicts; // every dl_finished call, also ignored ones
    QList<dlapp_model> queue;

    // The device's downlink queue (the real device's rules).
    void queue_dlapp(dlapp_model m)
    {
        // Overrides whatever status the caller set, in the copy only; the caller's request is
        // unchanged.
        m.status = dlapp_model::dl_queued;
        queue.append(m);
        send_next();
    }

    // --- VantriDevicePort ----------------------------------------------------------------
    const vantri_dev_model& model() const override { return dev_model; }
    // Hands out a reference into dev_model, so changes made through it are also visible through
    // model().
    vantri_prot_model& protocolSettings() override { return dev_model.prot_model; }
    void set_vantri_ver(qint32 version) override { dev_model.vantri_ver = version; }
    void set_freq_plan(quint16 plan) override { dev_model.freq_plan = plan; }
    void set_ul_base_freq(qint32 hz) override { dev_model.ul_base_freq = hz; }
    void set_dl_base_freq(qint32 hz) override { dev_model.dl_base_freq = hz; }
    void set_manufacturer(const QString& name) override { dev_model.manufacturer = name; }
    void set_hw_type(const QString& name) override { dev_model.hw_type = name; }
    void set_protocol(const QString& name) override { dev_model.protocol = name; }
    void set_multiport_protocol(const QString& name) override { dev_model.multiport_protocol = name; }
    void keep_dl_freq_shift_as_offset(quint32 bs) override
    {
        // Moves the shift into the station's stored offset: offset 100 and shift 30 become 130 and
        // 0. Without the reset, a second call would add the same shift twice.
        dev_model.bs_data[bs].f_offset += dl_freq_shift;
        dl_freq_shift = 0;
    }
    qint32 get_prev_ul_snr() const override { return prev_ul_snr; }
    quint32 get_prev_ul_bs() const override { return prev_ul_bs; }
    qint32 get_prev_ul_rssi() const override { return prev_ul_rssi; }
    qint32 get_prev_ul_freq() const override { return prev_ul_freq; }
    quint32 get_last_sent_dl_bs() const override { return last_sent_dl_bs; }
    void set_last_dl_noise(qint32 noise) override { last_dl_noise = noise; }
    qint32 get_dl_freq_shift() const override { return dl_freq_shift; }
    void set_dl_freq_shift(qint32 shift) override { dl_freq_shift = shift; }
    void increaseBSRating(quint32 bs, BS_RATING_CHANGE_REASONS r) override { ratings.push_back({bs, r, true}); }
    void reduceBSRating(quint32 bs, BS_RATING_CHANGE_REASONS r) override { ratings.push_back({bs, r, false}); }
    void mark_dl_success(bool delivered) override { dl_success_marks.push_back(delivered); }
    void set_last_dl_snr(float snr, float noise) override { dl_snr_reports.emplace_back(snr, noise); }
    void schedule_increase_all_bs_ratings() override { ++rating_passes; }
    quint32 get_best_bs_for_dl(BS_ERRORS* err) override
    {
        // The caller may pass null when it does not need the reason. With no stations the result
        // is 0 and the reason is station_error.
        if (err)
            *err = stations.isEmpty() ? station_error : BS_OK;
        return stations.isEmpty() ? 0 : stations.last().bs_id;
    }
    QList<vantri_dev_model::bs_state> get_best_bs_list_for_dl(BS_ERRORS* err) override
    {
        if (err)
            *err = stations.isEmpty() ? station_error : BS_OK;
        // Keeps the table's order, so the best station is the last one here, matching what
        // get_best_bs_for_dl picks.
        return stations;
    }
    quint32 BSAverBusyness(quint32 bs) override { return aver_busyness.value(bs, 0); }
    quint16 get_preferred_freq_plan(quint32) override { return preferred_freq_plan; }
    bool is_device_phy_supported(quint32, bool* ul, bool* dl) override
    {
        if (!phy_supported)
            return false;
        if (ul)
            *ul = faster_ul;
        if (dl)
            *dl = faster_dl;
        return true;
    }
    quint32 get_instance_id() const override { return instance_id; }
    bool isTimeSincLocked() const override { return time_locked; }
    bool changeDLpower(int delta) override
    {
        // Records the step asked for, even if the limit swallows it.
        power_changes.push_back(delta);
        const int old = dev_model.dl_strength;
        dev_model.dl_strength = qBound(0, old + delta, 26);
        // Tells whether the power really moved: 25 + 3 is cut to 26 and gives true, while 26 + 3
        // stays at 26 and gives false.
        return old != dev_model.dl_strength;
    }
    bool setmaxDLpower() override
    {
        ++max_power_calls;
        const bool changed = dev_model.dl_strength != 26;
        dev_model.dl_strength = 26;
        return changed;
    }
    vantri_phy_channel_t lowest_dl_speed() const override { return lowest_dl; }
    vantri_phy_channel_t lowest_ul_speed() const override { return lowest_ul; }
    void update_freq_offset(ultr&) override { ++freq_offset_updates; }
    void update_crypto_iter(quint32 iter) override { dev_model.crypto_iter_dl = iter; }
    // The head no longer counts once it is in process, so this is the number of requests still
    // waiting behind it.
    quint32 queued_dlapps() const override
    {
        quint32 n = 0;
        for (const auto& d : queue)
            if (d.status == dlapp_model::dl_queued)
                ++n;
        return n;
    }
    void send_next() override
    {
        ++send_next_calls;
        // The null check must come first, as dl_free is asked through the pointer. A busy downlink
        // leaves the queue as it is; dl_finished tries again later.
        if (!prot || !prot->dl_free() || queue.isEmpty())
            return;
        // A DRX device that is not online keeps its request queued until a later send_next finds
        // it online.
        if (prot->model()->dl_mode == vantri_mode_t::DRX && !prot->DRX_dev_online())
            return;
        // Must be set before Vantri_Send: the engine can refuse or finish the request inside that
        // call, and dl_finished accepts a verdict just for a head in process.
        queue.first().status = dlapp_model::dl_inprocess;
        prot->Vantri_Send(queue.first());
    }
    void dl_finished(dlapp_model::DLAppStatus st) override
    {
        // Stored before any check, so verdicts that change nothing are recorded too.
        verdicts.push_back(st);
        if (queue.isEmpty())
            return;
        if (queue.first().status == dlapp_model::dl_inprocess) {
            queue.first().status = st;
            // The head leaves the queue before send_next runs, so the next request becomes the
            // head and can start straight away.
            finished.push_back(queue.takeFirst());
        }
        send_next();
    }
    void send_dl(dltr& d) override
    {
        // Feeds get_last_sent_dl_bs, so the engine later sees the station of its own latest
        // packet.
        last_sent_dl_bs = d.get_model().station_id;
        sent.push_back(d);
        sent_at.push_back(tarvex::Clock::nowMs());
    }
    void emit_ulapp_out(ultr_model& m) override { messages.push_back(m); }
    void emit_dev_hb_out(hb_model& hb) override { heartbeats.push_back(hb); }

    // A station entry for `stations`.
    static vantri_dev_model::bs_state station(quint32 id, quint32 rating = 100)
    {
        vantri_dev_model::bs_state s;
        s.bs_id = id;
        s.rating = rating;
        return s;
    }
};
