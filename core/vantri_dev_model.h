#pragma once
// The complete record of one radio device: identity and radio settings, key and the cipher
// state derived from it, live state (last downlink, time stamps, crypto iterators), its view
// of every station that hears it, and the API keys that may see it. The device engine owns
// the live copy; every other component works on copies (a copy shares nothing mutable).
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QtGlobal>
#include <array>

#include "client_model.h"
#include "key_context.h"
#include "phy.h"
#include "vantri_prot_model.h"

class vantri_dev_model {
public:
    // The device's view of one station. A station looked up for the first time gets exactly
    // these defaults; the device engine sets a newly heard station's rating itself.
    struct bs_state {
        quint32 bs_id = 0;               // equal to the map key
        quint32 rating = 0;              // the engine's downlink rating of this station
        double f_offset = 0.0;           // device frequency offset as this station hears it, Hz
        float aver_snr = 0.0f;           // uplink SNR normalised to 50 bit/s, dB
        float aver_rssi = -120.0f;       // dBm
        float aver_dl_rssi = -120.0f;    // downlink level the device reports for this station
        QDateTime last_hb_ts;            // last time this station heard the device
        QDateTime last_success_dl_ts;    // last acknowledged downlink through this station
        QDateTime last_unsuccess_dl_ts;  // last failed downlink through this station
        float aver_dl_nsnr = 0.0f;       // downlink SNR the device reports, normalised, dB
        qint32 bs_tz = 0;                // station time-zone offset from its last uplink, s
    };

    static constexpr int key_size = 32;

    quint32 modem_id = 0;
    qint32 dl_strength = 0;              // downlink transmit power, dBm
    qint32 ul_base_freq = 0;             // Hz
    qint32 dl_base_freq = 0;             // Hz
    quint16 freq_plan = 0;               // frequency-plan word the device reported
    qint32 vantri_ver = 0;               // protocol revision; 5+ is the ciphered protocol
    quint32 batch_id = 0;
    QString manufacturer;
    QString protocol;                    // "MULTIPORT": each message carries its own protocol byte
    QString multiport_protocol;          // protocol of the last message of a MULTIPORT device
    QString hw_type;
    quint32 last_dl_bs = 0;
    quint32 last_dl_bs_busyness = 0;
    quint32 last_dl_bs_aver_busyness = 0;
    float last_dl_snr = 0.0f;
    double latitude = 0.0;
    double longitude = 0.0;
    double geo_prec = 0.0;
    bool no_key = false;                 // no usable key: nothing enciphered or checked with it
    qint32 tz_mismatch = 0;              // uplinks left during which a mismatch is reported
    QDateTime last_success_dl_time;      // any station
    QDateTime last_unsuccess_dl_time;    // any station
    QDateTime ul_lasttime;
    vantri_prot_model prot_model;
    std::array<quint8, key_size> key{};  // first two bytes make the PIN
    vantri_key_ctx_box key_ctx;          // valid only while key_ctx_ready
    qint64 last_mic_success_ms = 0;      // ms since the epoch (UTC)
    qint64 last_full_scan_ms = 0;        // ms since the epoch (UTC)
    quint32 crypto_iter_ul = 0;          // 20 bits used
    quint32 crypto_iter_dl = 0;          // 20 bits used
    quint32 dl_preamble = 0;             // 0: not yet generated
    bool key_ctx_ready = false;
    bool mic_synced = false;
    QMap<quint32, bs_state> bs_data;     // by station id, ascending
    bool bs_data_clear_pending = false;  // readers see no stations until the clear is done
    QList<QString> apikeys;
    QMap<QString, client_model::Role> client_roles;
    QString changes;                     // fields the last external update changed (for the log)

    // The stations a reader sees: bs_data, or nothing while a clear is pending.
    QMap<quint32, bs_state> visible_bs_data() const;

    // The device's PIN: first key byte * 256 + second.
    quint16 pin() const { return static_cast<quint16>(key[0] * 256 + key[1]); }

    // Serving-station choice over bs_data; `minutes` is the recency window, `excluded`
    // stations are ignored throughout. See serving_station.cpp.
    quint32 calc_work_bs_for_device(quint32 minutes, float& snr, const QList<quint32>& excluded) const;
    quint32 calc_work_bs_for_device_byRSSI(quint32 minutes, float& rssi,
                                           const QList<quint32>& excluded) const;
    quint32 calc_work_bs_for_device_by2SNR(quint32 minutes, float& metric,
                                           const QList<quint32>& excluded) const;
    // Newest successful (true) or failed (false) downlink over the stations; the epoch means never.
    QDateTime calc_last_success_dl_time(bool success) const;
};

Q_DECLARE_METATYPE(vantri_dev_model)
