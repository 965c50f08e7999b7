#pragma once
// The caller integration: forwards each assembled application uplink and each finished
// downlink to one outside application as flat JSON on "backend.caller", and turns every
// "sendpayload" operation that application puts on its queue into a downlink request for
// the radio engine. It owns one publisher and one consumer of its own. With several server
// instances it takes only the operations for devices of its shard.
#include "dlapp_model.h"
#include "rabbit_man_dl.h"
#include "rabbit_man_ul.h"
#include "settings_records.h"
#include "shard.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

#include <QJsonObject>
#include <QObject>

class caller : public QObject {
    Q_OBJECT
public:
    caller(const ampq_api_settings& settings, bool quiet, Shard shard, QObject* parent = nullptr);
    ~caller() override;

    // The two outgoing messages as compact JSON; empty when nothing is to be sent.
    QByteArray ul_message(const ultr_model& message, const vantri_dev_model& dev) const;
    QByteArray dl_status_message(const dlapp_model& downlink, const vantri_dev_model& dev) const;

    // SNR normalised to the 50 bit/s phys: 10*log10(rate/50) + snr, in single precision.
    // A phy without a bit rate leaves the SNR as it is.
    static float normalised_snr(float snr, vantri_phy_channel_t phy);

    rabbit_man_dl& publisher() { return publisher_; }
    rabbit_man_ul& consumer() { return consumer_; }

    static const QByteArray routing_key; // "backend.caller"

signals:
    void dl_in(dlapp_model& downlink);

public slots:
    void ul_out(const ultr_model& message, const vantri_dev_model& dev);
    void dl_status_change(const dlapp_model& downlink, const vantri_dev_model& dev);

private slots:
    void listen(const QByteArray& json);

private:
    bool forwards(const vantri_dev_model& dev) const;
    bool belongsToThisInstance(const QJsonObject& op) const;
    bool parseOperation(const QJsonObject& op, dlapp_model& downlink) const;

    rabbit_man_dl publisher_;
    rabbit_man_ul consumer_;
    bool quiet_;
    Shard shard_;
};
