#pragma once
// One broker publisher with a connection of its own, tied to one exchange (which it never
// declares). `publish_string` sends at once when connected and otherwise drops the message
// with one Error line; it never buffers, retries or waits for a confirmation.
#include "amqp_client.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class rabbit_man_dl : public QObject {
    Q_OBJECT
public:
    // Connects at once unless `deferred`; a deferred publisher connects on start().
    rabbit_man_dl(QString url, QString exchange, QString vhost, QObject* parent = nullptr, bool deferred = false);
    ~rabbit_man_dl() override;

    bool isConnected() const { return client_->isConnected(); }
    const QString& exchange() const { return exchange_; }
    tarvex::broker::AmqpClient& client() { return *client_; }

public slots:
    void publish_string(QByteArray string, QByteArray routing_key);
    void connected();
    void disconnected();
    void start();

private:
    void open();

    tarvex::broker::AmqpClient* client_; // child: moves with this object to its thread
    QString url_;
    QString exchange_;
    QString vhost_;
    bool opened_ = false;
};
