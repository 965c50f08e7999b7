#pragma once
// Publishes device parameters, station parameters and API-client relations to outside
// consumers as JSON envelopes {msg_type, msg_sender, cmd_id, data} on "device.parameters",
// "bs.parameters" and "clients.devices" of one exchange, through a publisher of its own. Every
// message fits the largest message the server publishes; a row too large for any is left out.
// It lives in its own thread; a slot entered from any other thread re-posts itself there,
// so every publication runs in the publisher's thread, in call order.
#include "rabbit_man_dl.h"
#include "signal_payloads.h"

#include <QJsonArray>
#include <QObject>

class rabbit_device_publisher : public QObject {
    Q_OBJECT
public:
    rabbit_device_publisher(const QString& url, const QString& exchange, const QString& vhost, bool sendClientDevices,
                            QObject* parent = nullptr);
    ~rabbit_device_publisher() override;

    static constexpr int devices_per_message = 1000;
    static const QString msg_sender; // "cmd.in.ostrel"

    // One compact envelope with a fresh cmd_id.
    static QByteArray envelope(const QString& msgType, const QJsonArray& data);

    rabbit_man_dl& publisher() { return *publisher_; }

public slots:
    void start();
    void publish(dev_params_t devParams);
    void publish(vantri_dev_model dev_model);
    void publish(dev_clients_t apikeysANDdevices, dev_clients_t apikeysANDstations);
    void publish(bs_model bs);
    void publish(bs_params_t stations);

private:
    template <class F>
    bool runInOwnThread(F&& call);
    void logLeftOut(const char* what, quint32 id, qint64 bytes);

    QString url_;
    QString exchange_;
    QString vhost_;
    bool sendClientDevices_;
    rabbit_man_dl* publisher_; // child: moves with this object into its thread
};
