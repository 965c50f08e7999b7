#pragma once
// One broker publisher with a connection of its own, tied to one exchange (which it never
// declares). `publish_string` hands a message to the connection when connected; a message the
// connection accepted is written, or kept across a lost connection and written on the next
// one, unless it cannot go on the wire or is larger than the broker takes: that one is refused
// alone with an Error line (amqp_wire_limits.h), and the channel stays up for the rest. While disconnected it drops messages, counted and logged once per interval instead of
// one line each (see PublishDropTally). It never waits for a confirmation.
//
// A long run of publishing (a history replay) paces itself by `has_room()`: the messages
// accepted and not yet written stay below `kRoomMark`, so memory stays flat and a reply or a
// live message published meanwhile waits behind a bounded backlog only.
#include "amqp_client.h"
#include "publish_drop_tally.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class rabbit_man_dl : public QObject {
    Q_OBJECT
public:
    static constexpr int kRoomMark = 4000;

    // Connects at once unless `deferred`; a deferred publisher connects on start(). `purpose`,
    // when given, follows the exchange in the connection's name ("rabbit_man_dl <exchange>").
    rabbit_man_dl(QString url, QString exchange, QString vhost, QObject* parent = nullptr, bool deferred = false,
                  QString purpose = QString());
    ~rabbit_man_dl() override;

    bool isConnected() const { return client_->isConnected(); }
    const QString& exchange() const { return exchange_; }
    tarvex::broker::AmqpClient& client() { return *client_; }

    // Connected, with fewer than kRoomMark messages waiting to be written.
    bool has_room() const;
    // Asks for one room_available() once there is room (half the mark, so a paced run does not
    // wake for every message written).
    void watch_room();

signals:
    void room_available();

public slots:
    void publish_string(QByteArray string, QByteArray routing_key);
    void connected();
    void disconnected();
    void start();

private:
    void open();
    void backlogLow();

    tarvex::broker::AmqpClient* client_; // child: moves with this object to its thread
    QString url_;
    QString exchange_;
    QString vhost_;
    QString purpose_;
    bool opened_ = false;
    bool watching_ = false;
    tarvex::broker::PublishDropTally dropped_;
};
