/*
 * Publishes station parameters, device parameters and the relations of clients to both, as JSON
 * messages in a common envelope. start and the publish overloads first go through runInOwnThread:
 * called from another thread they are posted and return at once, otherwise they carry on. Single
 * records go out as one message, the station and device maps pass through PublicationBatches, and
 * client relations take one message per client. All of it leaves through the one rabbit_man_dl
 * made in the constructor.
 */
#include "rabbit_device_publisher.h"

#include "json_man.h"
#include "logger.h"
#include "message_size_limit.h"
#include "publication_batches.h"
#include "publisher_views.h"
#include "pub_client_dev_model.h"
#include "queued_call.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUuid>
#include <climits>

const QString rabbit_device_publisher::msg_sender = QStringLiteral("cmd.in.ostrel");

namespace {
// The keys route a message at the broker, while the types below go inside it as "msg_type"; each
// kind of publication uses one of each.
const QByteArray kStationsKey = QByteArrayLiteral("bs.parameters");
const QByteArray kDevicesKey = QByteArrayLiteral("device.parameters");
const QByteArray kClientsKey = QByteArrayLiteral("clients.devices");
const QString kStationsType = QStringLiteral("bs_parameters");
const QString kDevicesType = QStringLiteral("device_parameters");
const QString kClientsType = QStringLiteral("clients_devices");
} // namespace

// The publisher is created with this object as its parent. A Qt child is deleted with its parent
// and moves along when the parent is moved to another thread, so both stay in the thread that
// runInOwnThread compares with.
rabbit_device_publisher::rabbit_device_publisher(const QString& url, const QString& exchange, const QString& vhost,
                                                 bool sendClientDevices, QObject* parent)
    : QObject(parent),
      url_(url),
      exchange_(exchange),
      vhost_(vhost),
      sendClientDevices_(sendClientDevices),
      publisher_(new rabbit_man_dl(url, exchange, vhost, this))
{
}

rabbit_device_publisher::~rabbit_device_publisher() = default;

QByteArray rabbit_device_publisher::envelope(const QString& msgType, const QJsonArray& data)
{
    QJsonObject o;
    o.insert(QStringLiteral("msg_type"), msgType);
    o.insert(QStringLiteral("msg_sender"), msg_sender);
    // Each message gets a new identifier, but its text always has the same length. That lets the
    // batching overloads measure an empty envelope once and use its size for every message they
    // build.
    o.insert(QStringLiteral("cmd_id"), QUuid::createUuid().toString());
    o.insert(QStringLiteral("data"), data);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// A call made directly from another thread (the "publishall" handler) is turned into a
// queued invocation, so the publisher and its connection are only ever used in their thread.
template <class F>
bool rabbit_device_publisher::runInOwnThread(F&& call)
{
    // False tells the caller to do the work itself, true that it has been posted and there is
    // nothing left to do. The posted lambda calls the same method again, which then runs in the
    // right thread and gets false here.
    if (QThread::currentThread() == thread())
        return false;
    tarvex::post_queued(this, std::forward<F>(call));
    return true;
}

void rabbit_device_publisher::start()
{
    if (runInOwnThread([this] { start(); }))
        return;
    publisher_->start();
}

void rabbit_device_publisher::publish(bs_model bs)
{
    // The lambda holds its own copy of the record, since the caller may have returned and dropped
    // the original by the time it runs.
    if (runInOwnThread([this, bs] { publish(bs); }))
        return;
    QElapsedTimer elapsed;
    elapsed.start();
    publisher_->publish_string(envelope(kStationsType, QJsonArray{JSONMan::toJson<pub_bs_model>(pub_bs_model(bs))}),
                               kStationsKey);
    log_operator(_logger(), DEBUG) << "Publish bs parameter updates for bs: " << bs.bs_id << ", elapsed "
                                   << elapsed.elapsed();
}

void rabbit_device_publisher::publish(vantri_dev_model dev_model)
{
    if (runInOwnThread([this, dev_model] { publish(dev_model); }))
        return;
    QElapsedTimer elapsed;
    elapsed.start();
    publisher_->publish_string(
        envelope(kDevicesType, QJsonArray{JSONMan::toJson<pub_device_model>(pub_device_model(dev_model))}),
        kDevicesKey);
    log_operator(_logger(), DEBUG) << "Publish device parameter updates for device: " << dev_model.modem_id
                                   << ", elapsed " << elapsed.elapsed();
}

void rabbit_device_publisher::publish(bs_params_t stations)
{
    if (runInOwnThread([this, stations] { publish(stations); }))
        return;
    QElapsedTimer elapsed;
    elapsed.start();
    // All stations go in one message; only a map past the message bound is split.
    tarvex::broker::PublicationBatches batches(envelope(kStationsType, {}).size(), INT_MAX, [this](const QJsonArray& data) {
        // Runs inside batches.add and batches.finish, so one call may send several messages, each
        // with an envelope and a cmd_id of its own.
        publisher_->publish_string(envelope(kStationsType, data), kStationsKey);
    });
    for (const bs_model& bs : stations) { // ascending station id
        qint64 bytes = 0;
        // `bytes` is filled even when the object is refused, which is how the log line knows its
        // size; the loop then goes on with the next station.
        if (!batches.add(JSONMan::toJson<pub_bs_model>(pub_bs_model(bs)), &bytes))
            logLeftOut("Station", bs.bs_id, bytes);
    }
    // With true, an empty map still sends one message with an empty data array, and so does a map
    // whose stations were all left out.
    batches.finish(true);
    log_operator(_logger(), DEBUG) << "Publish bs parameter updates for " << stations.size() << " stations, elapsed "
                                   << elapsed.elapsed();
}

void rabbit_device_publisher::publish(dev_params_t devParams)
{
    if (runInOwnThread([this, devParams] { publish(devParams); }))
        return;
    QElapsedTimer total;
    total.start();
    QElapsedTimer chunk;
    chunk.start();
    // A batch closes at devices_per_message devices or earlier, when the next one would pass the
    // byte bound. Capturing `chunk` by reference is sound because `batches` is declared after it
    // and goes out of scope first.
    tarvex::broker::PublicationBatches batches(envelope(kDevicesType, {}).size(), devices_per_message,
                                               [this, &chunk](const QJsonArray& data) {
                                                   publisher_->publish_string(envelope(kDevicesType, data), kDevicesKey);
                                                   log_operator(_logger(), DEBUG)
                                                       << "Publish 1000 device parameter updates elapsed "
                                                       << chunk.restart();
                                               });
    for (const vantri_dev_model& device : devParams) { // ascending modem id
        qint64 bytes = 0;
        if (!batches.add(JSONMan::toJson<pub_device_model>(pub_device_model(device)), &bytes))
            logLeftOut("Device", device.modem_id, bytes);
    }
    // Unlike the stations, an empty device map sends nothing at all.
    batches.finish(false);
    log_operator(_logger(), DEBUG) << "Publish device parameter updates for total " << devParams.size()
                                   << " devices, elapsed " << total.elapsed();
}

// A row stored before its texts were bounded can be larger than any message; it alone stays
// out, and the line says so without quoting it.
void rabbit_device_publisher::logLeftOut(const char* what, quint32 id, qint64 bytes)
{
    log_operator(_logger(), ERROR) << what << " " << id << " parameters left out of the publication: " << bytes
                                   << " bytes, above the maximum message size of " << tarvex::max_message_bytes()
                                   << " bytes";
}

void rabbit_device_publisher::publish(dev_clients_t apikeysANDdevices, dev_clients_t apikeysANDstations)
{
    if (runInOwnThread([this, apikeysANDdevices, apikeysANDstations] { publish(apikeysANDdevices, apikeysANDstations); }))
        return;
    if (!sendClientDevices_) {
        log_operator(_logger(), DEBUG) << "Publish client_devices denied!";
        return;
    }
    QElapsedTimer total;
    total.start();
    long long deviceRelations = 0;
    long long stationRelations = 0;
    // The device map decides which clients get a message; the station map is only looked up by the
    // same key.
    for (auto it = apikeysANDdevices.cbegin(); it != apikeysANDdevices.cend(); ++it) {
        QElapsedTimer one;
        one.start();
        // A client without an entry in the station map gets role 0 and an empty list, so its
        // device relations are still published.
        const auto stations = apikeysANDstations.value(it.key(), qMakePair(client_model::Role(0), QList<quint32>()));
        const pub_client_dev_model relation(it.key(), it.value(), stations);
        publisher_->publish_string(envelope(kClientsType, QJsonArray{JSONMan::toJson<pub_client_dev_model>(relation)}),
                                   kClientsKey);
        // Counted from the relation that was sent, not from the input maps, so the totals match
        // the messages.
        deviceRelations += relation.modem_ids.size();
        stationRelations += relation.station_ids.size();
        log_operator(_logger(), DEBUG) << "Publish " << relation.modem_ids.size() << " client_device and "
                                       << relation.station_ids.size() << " client_station relations elapsed "
                                       << one.elapsed();
    }
    log_operator(_logger(), DEBUG) << "Publish total " << deviceRelations << " client_device and " << stationRelations
                                   << " client_station relations for " << apikeysANDdevices.size()
                                   << " clients, elapsed " << total.elapsed();
}
