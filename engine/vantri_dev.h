#pragma once
// VantriDev: the engine of one radio device. It keeps the device's live model, judges each
// checked uplink (time rules, copies heard by several stations, per-station signal state),
// runs the device's protocol engine (VantriProt), has its stations rated and ranked for
// downlinks (StationRanking), chooses frequency, power and speed, and queues and completes
// the device's downlinks.
//
// Invariants: every member belongs to the engine thread; other threads reach the device only
// through the copying operations (model_copy, apikeyHasAccess), which run on that thread; at
// most 10 downlinks are queued and only the head is ever in process.
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include "client_model.h"
#include "copy_window.h"
#include "device_storage_state.h"
#include "dlapp_model.h"
#include "dltr.h"
#include "hb_model.h"
#include "station_ranking.h"
#include "ultr.h"
#include "vantri_dev_model.h"
#include "vantri_device_host.h"
#include "vantri_device_port.h"
#include "vantri_prot.h"

class VantriDev : public QObject, public VantriDevicePort {
    Q_OBJECT
public:
    static constexpr int kMaxQueuedDownlinks = 10;
    static constexpr qint64 kCopyWindowSecs = 120;

    // `host` may be null (a device alone, as in tests): it then keeps its outputs to itself.
    VantriDev(const vantri_dev_model& m, VantriDeviceHost* host);
    ~VantriDev() override;

    // --- the live model (engine thread) ---
    const vantri_dev_model& model() const override { return dev_model; }
    // Direct access for tests; the engine changes the model through named operations.
    vantri_dev_model& mutable_model() { return dev_model; }
    // A copy of the model, safe from any thread.
    vantri_dev_model model_copy() const;

    quint32 modemID() const { return dev_model.modem_id; }
    QString getProtocol() const { return dev_model.protocol; }
    QString getHWType() const { return dev_model.hw_type; }
    QDateTime getLastULTime() const { return last_ul_time; }
    // The last uplink storage held for the device when the engine took it up (the model's
    // time moves on with the engine's own hearings).
    QDateTime storedLastULTime() const { return stored_last_ul_time; }
    // Safe from any thread. An empty key never has access.
    bool apikeyHasAccess(const QString& key) const;
    quint32 get_instance_id() const override;
    bool isTimeSincLocked() const override;

    VantriProt& protocol() { return prot; }
    // The protocol settings: one copy, in the model, which the protocol engine works on.
    const vantri_prot_model& prot_settings() const { return dev_model.prot_model; }
    vantri_prot_model& protocolSettings() override { return dev_model.prot_model; }

    void delete_all_expired();
    void update_model(const vantri_dev_model& m);
    void emit_save_all_params();

    // --- storage questions (the manager asks; the device keeps where it stands) ---
    const DeviceStorageState& storage() const { return storage_state; }
    bool waitingForStorage() const { return storage_state.waitingForAnswer(); }
    void storageAsked();
    // Storage's answer: the stored parameters (when it knows the device) replace the model.
    void storageAnswered(const vantri_dev_model& stored, bool not_in_db);

    // --- writes the manager makes on behalf of clients and commands (vantri_dev_writes.cpp) ---
    void clearClientRelations();
    void addClientRelation(const QString& api_key, client_model::Role role);
    // One key's relation set to `role` (added when the device has none with it), or removed.
    void setClientRelation(const QString& api_key, client_model::Role role);
    void removeClientRelation(const QString& api_key);
    void markStationDataClearPending() { dev_model.bs_data_clear_pending = true; }
    // An operator's write of the whole device: the written model replaces the live one,
    // except the client relations, the station data and the live state the engine owns;
    // under the same key the key contexts and the uplink iterator stay and the downlink
    // iterator (20 bits) only moves forward. Logs the changes the write names.
    void applyOperatorWrite(const vantri_dev_model& written);
    // A bulk write of the radio settings and the key; logs what it applied.
    void applyExternalParameters(const vantri_dev_model& in);

    // --- uplinks (engine thread) ---
    // Judges one checked, fresh uplink: time rules, copies heard by several stations,
    // per-station signal state, then the protocol engine. True: the uplink is classified
    // and goes to the message batch; false: it came too late for the held copies, and
    // storage's duplicate test must decide (takeUniquenessAnswer).
    bool judgeUplink(ultr& u);
    // Storage's verdict on an uplink judgeUplink could not classify: the packet is `unique`,
    // or a copy of one storage holds.
    void takeUniquenessAnswer(ultr& u, bool unique);
    // The legacy generation: deciphers the payload in place.
    void decipherLegacy(ultr& u);
    // Checks the packet's checksum and, when it holds, deciphers the payload in place.
    bool checkAndDecipher(ultr& u);
    bool is_copy_of_uniq(ultr& u);
    // Enciphers one downlink packet; true when the device changed and must be saved.
    bool encode_dl(dltr& d);
    // First hearings of the packets of the last kCopyWindowSecs, for the copy test.
    const CopyWindow& heldUplinks() const { return held_uls; }

    // --- station ratings and the downlink station (StationRanking) ---
    void increaseBSRating(quint32 bs_id, BS_RATING_CHANGE_REASONS reason) override
    {
        ranking.increase(bs_id, reason, last_sent_dl_phy);
    }
    void reduceBSRating(quint32 bs_id, BS_RATING_CHANGE_REASONS reason) override { ranking.reduce(bs_id, reason); }
    void mark_dl_success(bool delivered) override { ranking.markDownlinkOutcome(last_sent_dl_bs, delivered); }
    void set_last_dl_snr(float dl_snr, float noise) override
    {
        ranking.takeDownlinkSignal(last_sent_dl_bs, dl_snr, noise);
    }
    void schedule_increase_all_bs_ratings() override;
    quint32 BSAverBusyness(quint32 bs_id) override { return ranking.averageBusyness(bs_id); }
    QList<vantri_dev_model::bs_state> get_best_bs_list_for_dl(BS_ERRORS* err) override { return ranking.rank(err); }
    quint32 get_best_bs_for_dl(BS_ERRORS* err) override;
    quint32 get_best_bs_for_dl() { return get_best_bs_for_dl(nullptr); }

    // --- frequency, power and speed choice ---
    double get_dl_offset(const ultr& u) const;
    void update_freq_offset(ultr& u) override;
    quint32 dl_freq_for_bs(quint32 modem_id, quint32 bs_id) const;
    bool changeDLpower(int delta) override;
    bool setmaxDLpower() override;
    bool ul_speed_not_max(vantri_phy_channel_t* out) const;
    bool dl_speed_not_max(vantri_phy_channel_t* out) const;
    vantri_phy_channel_t lowest_ul_speed() const override;
    vantri_phy_channel_t lowest_dl_speed() const override;
    quint16 get_preferred_freq_plan(quint32 bs_id) override;
    bool is_device_phy_supported(quint32 bs_id, bool* ul, bool* dl) override;

    // --- downlinks ---
    quint32 queued_dlapps() const override;
    // Queues a request whose placeholder was filled with another device's key: `m` keeps the
    // placeholder text (it is what statuses and storage see); only the protocol engine gets
    // `filled`. Packets of such a request report lastPacketCarriesSecret() while they leave.
    void queue_dlapp_secret(const dlapp_model& m, const QByteArray& filled);
    bool lastPacketCarriesSecret() const { return last_packet_secret; }
    const QList<dlapp_model>& dlQueue() const { return dl_queue; }
    // Room for one more downlink in the queue.
    bool dlQueueHasRoom() const { return dl_queue.size() < kMaxQueuedDownlinks; }
    // The device is being deleted: every downlink still in its queue fails (its status is
    // reported) and the queue is left empty.
    void failQueuedDownlinks();
    void send_next() override;
    void send_dl(dltr& d) override;
    void update_crypto_iter(quint32 iter) override;

    // --- port accessors for the protocol engine ---
    qint32 get_prev_ul_snr() const override { return prev_ul_snr; }
    quint32 get_prev_ul_bs() const override { return prev_ul_bs; }
    qint32 get_prev_ul_rssi() const override { return prev_ul_rssi; }
    qint32 get_prev_ul_freq() const override { return prev_ul_freq; }
    quint32 get_last_sent_dl_bs() const override { return last_sent_dl_bs; }
    void set_last_dl_noise(qint32 noise) override { last_dl_noise = noise; }
    qint32 get_dl_freq_shift() const override { return dl_freq_shift; }
    void set_dl_freq_shift(qint32 shift) override { dl_freq_shift = shift; }
    void keep_dl_freq_shift_as_offset(quint32 bs_id) override;
    void set_vantri_ver(qint32 version) override { dev_model.vantri_ver = version; }
    void set_freq_plan(quint16 plan) override { dev_model.freq_plan = plan; }
    void set_ul_base_freq(qint32 hz) override { dev_model.ul_base_freq = hz; }
    void set_dl_base_freq(qint32 hz) override { dev_model.dl_base_freq = hz; }
    void set_manufacturer(const QString& name) override { dev_model.manufacturer = name; }
    void set_hw_type(const QString& name) override { dev_model.hw_type = name; }
    void set_protocol(const QString& name) override { dev_model.protocol = name; }
    void set_multiport_protocol(const QString& name) override { dev_model.multiport_protocol = name; }
    // Each road out goes to the signal's listeners and then straight to the manager: a
    // direct call, so a registered device costs no connection objects (hundreds of
    // thousands of devices).
    void emit_ulapp_out(ultr_model& message) override;
    void emit_dev_hb_out(hb_model& heartbeat) override;

    // Reception groups and downlink bookkeeping (read by tests and the protocol engine).
    qint32 currentUlSnr() const { return ul_snr; }
    quint32 currentUlBs() const { return ul_bs; }
    qint32 currentUlRssi() const { return ul_rssi; }
    qint32 prevUlDelay() const { return prev_ul_delay; }
    qint32 lastSentDlPhy() const { return last_sent_dl_phy; }
    void setLastSentDl(quint32 bs_id, qint32 phy) { last_sent_dl_bs = bs_id; last_sent_dl_phy = phy; }

signals:
    void ulapp_out(ultr_model& message);
    void dev_hb_out(hb_model& heartbeat);
    void dltr_out(dltr& dl);

public slots:
    void queue_dlapp(dlapp_model m, bool dontsend = false);
    void dl_finished(dlapp_model::DLAppStatus st) override;
    void clear_bs_data();
    // The pass over all station ratings that schedule_increase_all_bs_ratings() asked for.
    void increaseAllBSRatings() { ranking.ratingPass(last_sent_dl_phy); }

private:
    // A new key: the contexts derived from the old one are void and must be made again.
    void resetKeyContexts();
    void logUplink(const ultr& u, const char* verdict) const;
    void updateStationSignal(ultr& u);
    QString idText() const;
    // What a finished head reads back of its station and phy (the flags' low six bits).
    void recordOutcome(dlapp_model& head) const;

    qint32 prev_ul_snr = 0;
    quint32 prev_ul_bs = 0;
    qint32 prev_ul_rssi = 0;
    qint32 prev_ul_freq = 0;
    quint32 last_sent_dl_bs = 0;
    qint32 last_dl_noise = 0;
    qint32 last_sent_dl_phy = 0;
    qint32 dl_freq_shift = 0;
    CopyWindow held_uls;
    QList<dlapp_model> dl_queue;
    QList<QByteArray> dl_secrets;  // aligned with dl_queue; empty: nothing secret
    bool sending_secret = false;
    bool last_packet_secret = false;
    bool head_handed_over = false; // a packet went to a station since the head was sent
    qint32 ul_snr = 0;
    quint32 ul_bs = 0;
    qint32 ul_rssi = 0;
    qint32 ul_freq = 0;
    VantriProt prot;
    VantriDeviceHost* host;
    DeviceStorageState storage_state;
    vantri_dev_model dev_model;
    StationRanking ranking;  // over dev_model
    QDateTime last_ul_time;
    const QDateTime stored_last_ul_time;
    qint32 prev_ul_delay = 0;
};
