#pragma once
// bs: the engine's live object for one base station. It holds the station's model, its
// online status and since when it lasts, reports the station offline (through the status
// callback it is built with) every interval without a heartbeat, tells whether the station
// can serve a device's phys, and chooses the frequency-plan word a device should switch to.
// Lives in the engine's thread; its offline timer fires there, and so does the callback.
#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <functional>

#include "bs_model.h"
#include "vantri_dev_model.h"

class VantriDev;

class bs : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultOfflineMs = 300000;
    static constexpr int kOfflineMs = 120000;
    static constexpr quint16 kNoChange = 0x1008;

    // Where the station's status goes when it changes on its own (it went offline); may be empty.
    using StatusReport = std::function<void(const bs_model&)>;

    explicit bs(StatusReport report);
    bs(const bs_model& m, StatusReport report);
    ~bs() override;

    // Engine thread only; other threads read a copy through VantriMan::getBSModel.
    const bs_model& get_model() const { return model; }
    bs_model& get_mutable_model() { return model; }

    void set_online();
    bool is_online() const { return model.online_status == 1; }
    // 0: the station transmits on `frequency` (0: on any), 2: its downlinks are off, 3: it
    // does not transmit on that frequency.
    int dl_availability(quint32 frequency) const;
    // Whether the station carries a device's uplinks or downlinks: it lets every device
    // through, or it shares an API key with the device (null: an unknown device).
    bool lets_uplinks_of(const vantri_dev_model* dev) const;
    bool lets_downlinks_of(const vantri_dev_model* dev) const;
    bool is_device_phy_supported(VantriDev& dev, bool* ul, bool* dl);
    quint16 get_preferred_freq_plan(const VantriDev& dev) const;

    // The object's own copy of the online status (1 online, 2 offline).
    qint32 current_status() const { return status; }
    QDateTime since() const { return status_since; }
    const QTimer& offlineTimer() const { return offline_timer; }

public slots:
    void set_offline();

private:
    void startTimer(int intervalMs);

    StatusReport report_status;
    qint32 status = 2;
    QDateTime status_since;
    bs_model model;
    QTimer offline_timer;
};
