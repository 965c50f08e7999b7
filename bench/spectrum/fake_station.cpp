/*
 * Answers station requests on a thread of its own: run() sets up a private queue, then echoes each
 * request's cmd_id with the same prebuilt frame to the routing key named in its sender field.
 */
#include "fake_station.h"

#include "bench_amqp.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <utility>

FakeStation::FakeStation(const QUrl& url, QByteArray exchange, QByteArray station, int samples)
    : url_(url), exchange_(std::move(exchange)), station_(std::move(station)), samples_(samples)
{
    thread_ = std::thread([this] { run(); });
}

FakeStation::~FakeStation()
{
    // The loop tests the flag between messages; joining here keeps the members alive until run()
    // has finished with them.
    stop_ = true;
    thread_.join();
}

void FakeStation::run()
{
    BenchAmqp amqp(url_);
    const QByteArray queue = "bench_station_" + QUuid::createUuid().toByteArray(QUuid::Id128);
    amqp.declareQueue(queue);
    amqp.bind(queue, exchange_, "station_cmd." + station_);
    amqp.consume({queue}, 200);
    // Nine header bytes, then one byte a sample: 4096 samples give 4105 bytes, 5476 characters in
    // base64.
    const QByteArray frame = QByteArray::fromHex("000000002a0000c8c2") + QByteArray(samples_, '\x11');
    const QString reply = QString::fromLatin1(frame.toBase64());
    // Set only after the bind, since a request published earlier would have no queue to reach.
    ready_ = true;
    while (!stop_) {
        const std::optional<BenchMessage> m = amqp.nextAcked(50);
        if (!m)
            continue;
        ++requests;
        const QJsonObject r = QJsonDocument::fromJson(m->body).object();
        amqp.publish(exchange_, r.value("sender").toString().toUtf8(),
                     QJsonDocument(QJsonObject{{"cmd_id", r.value("cmd_id")}, {"data", QJsonObject{{"reply", reply}}}})
                         .toJson(QJsonDocument::Compact));
    }
    amqp.deleteQueue(queue);
}
