#pragma once
// One row of a station's heartbeat history, as IStationHistoryRepository::GetHistory
// returns it across the plugin boundary. A plain value compiled into both deliverables.
#include <QDateTime>
#include <QString>
#include <QtGlobal>

struct bs_history {
    quint32 bs_id = 0;
    qint32 bs_state = 0;
    qint32 dl_status = 2;          // 1 transmitter on, 2 off
    qint32 dl_busyness = 0;
    qint32 dl_aver_busyness = 0;
    qint32 noise = 0;
    qint32 max_power = 0;
    qint32 max_duty_cycle = 0;
    bool lbt = false;
    QString sim_number;
    float balance = 0.0f;          // SIM balance; 0 unless a SIM number is stored
    float rssi = 0.0f;             // GSM level; 0 unless a SIM number is stored
    qint32 temperature = 0;
    qint32 fpga_temperature = 0;
    double latitude = 0.0;         // 0 unless a GPS time is stored
    double longitude = 0.0;
    QDateTime last_hb_time;        // the heartbeat time
    QDateTime gps_lasttime;        // last GPS fix; invalid when none is stored
};
