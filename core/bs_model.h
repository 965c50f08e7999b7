#pragma once
// One base station: what its last heartbeat reported (status, noise, temperatures,
// transmitter limits, revisions, bands, phys, statistics, GSM data) and what the server keeps
// about it (online state, position and time zone, address, comment, client relations, the
// binary mark). Plain copyable values; assignment replaces every field, relations included.
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include "client_model.h"
#include "phy.h"

// One receiver or transmitter band of a station.
struct ul_and_dl_band {
    // Receiver band: plan number in bits 6-15; transmitter band: plan in bits 0-5.
    quint16 freq_plan = 0;
    QList<vantri_phy_channel_t> bitrates;
    float noise = 0.0f;  // receiver bands only, dBm
};

// Frequency-plan words of a band as a heartbeat reports the plan number.
quint16 ul_band_freq_plan(quint32 reported_plan);  // plan << 6
quint16 dl_band_freq_plan(quint32 reported_plan);  // plan & 0x3F

// One statistics record of a station; counts over one period.
struct bs_stats {
    QDateTime ts;                 // start of the period
    quint32 bs_id = 0;
    qint32 period = 0;            // seconds: 60, 3600 and 86400 occur
    qint32 ul_total = 0;
    qint32 ul_modems_total = 0;
    qint32 ul_aver_rssi = 0;
    qint32 aver_noise = 0;
    qint32 dl_total = 0;
    qint32 dl_modems_total = 0;
    qint32 dl_aver_power = 0;
    float dl_busyness = 0.0f;
};

class bs_model {
public:
    bs_model();

    static constexpr qint32 unknown_temperature = -1000;

    quint32 bs_id = 0;
    quint32 online_status = 0;        // 1 online, 2 offline, 0 not yet known
    quint32 dl_status = 2;            // 1 transmitter enabled, 2 disabled
    quint32 status_duration = 0;      // seconds in the current online status
    qint32 noise = 0;                 // first receiver band, dBm
    qint32 temperature = unknown_temperature;
    qint32 fpga_temperature = unknown_temperature;
    quint32 dl_busyness = 0;
    qint32 dl_aver_busyness = 0;
    qint32 max_power = 0;
    qint32 max_duty_cycle = 0;
    bool lbt = false;                 // listen-before-talk
    qint32 bs_state = 0;              // station state code as reported
    QList<QString> rev_list;          // component revisions, in the order reported
    qint32 ax_build = 0;              // last "."-separated part of the receiver revision
    QString hw_rev;
    QList<vantri_phy_channel_t> ul_bitrates;  // first receiver band
    QList<vantri_phy_channel_t> dl_bitrates;  // first transmitter band
    QList<quint32> ul_base_freqs;     // Hz
    QList<quint32> dl_base_freqs;     // Hz
    QList<ul_and_dl_band> ul_bands;
    QList<ul_and_dl_band> dl_bands;
    QList<bs_stats> stats;            // carried by the last heartbeat
    QString sim_number;
    float gsm_balance = 0.0f;
    float gsm_rssi = 0.0f;
    QDateTime last_hb_time;           // publication time of the last heartbeat
    QString bs_type;
    QString mode;
    qint32 timezone_offset = 10800;   // seconds
    QString timezone;                 // "Europe/Moscow" by default
    double latitude = 0.0;
    double longitude = 0.0;
    QString address;
    QString comment;
    QDateTime gps_lasttime;           // the epoch by default (valid)
    QList<QString> apikeys;           // API keys whose clients may see the station
    QMap<QString, client_model::Role> clients;
    // 1: carries uplinks (downlinks) of every device; 0: only of devices sharing an API key.
    // Spelled as the JSON keys are.
    quint8 ul_foreigh_access = 1;
    quint8 dl_foreigh_access = 1;
    bool binary_mark = false;         // last uplink came as protocol buffers
};

Q_DECLARE_METATYPE(bs_model)
Q_DECLARE_METATYPE(bs_stats)
