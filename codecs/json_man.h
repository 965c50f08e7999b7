#pragma once
// JSONMan: the one gateway between the radio engine and the base stations. It decodes every
// station body (JSON first, else a protocol-buffer ComplexMessage) into an uplink or a
// station heartbeat, and encodes downlinks and heartbeat answers for the stations. It keeps
// no state between messages: a downlink's encoding travels with it (binary_mark), and a
// station-link delivery's identity goes into every uplink decoded from its body, followed by
// delivery_decoded once the body has given all it holds.
// It also carries the static JSON converters of the shared models (toJson / fromJson); those
// are pure functions that never throw and never fail on any JSON object.
#include <QByteArray>
#include <QJsonObject>
#include <QObject>

#include "bs_model.h"
#include "dltr.h"
#include "station_fields.h"
#include "station_delivery.h"
#include "ultr.h"
#include "vantri_dev_model.h"
#include "pub_client_dev_model.h"

struct pub_device_model;
struct pub_bs_model;
struct StatData;

class JSONMan : public QObject {
    Q_OBJECT
public:
    explicit JSONMan(bool quiet, QObject* parent = nullptr);

    // JSON forms of the shared models; only the explicit specialisations below exist.
    template <class T>
    static QJsonObject toJson(const T& value);
    // The compact text QJsonDocument writes for toJson(value), byte for byte, written without
    // the document model (for models listed in long replies).
    template <class T>
    static QByteArray toJsonText(const T& value);
    template <class T>
    static T fromJson(const QJsonObject& object);
    template <class T>
    static void fromJson(const QJsonObject& object, T& target);
    // The station fields fromJson<bs_model>(object, station) sets: those `object` names.
    static station_fields stationFieldsNamed(const QJsonObject& object);

public slots:
    // Decodes one station body and emits ul_ready or bs_ready, or logs why it could not.
    void parse(const QByteArray& body);
    // The same for the body of a station-link delivery: its uplinks carry `delivery`, and
    // delivery_decoded(sequence) follows on every way out.
    void parse_delivery(const QByteArray& body, StationDelivery delivery);
    // Unless quiet: encodes the downlink (Ack for a binary-marked station, else JSON).
    void send_dl(dltr dl);
    // Unless quiet: the heartbeat answer for that station.
    void send_hb(uint bs_id);

signals:
    void ul_ready(ultr ul);
    void bs_ready(bs_model bs);
    // Everything the delivery's body held has been emitted (nothing, when it held nothing usable).
    void delivery_decoded(quint64 sequence);
    void send_to_bs(QByteArray str, QByteArray key);

private:
    void decode(const QByteArray& body, const StationDelivery& delivery);
    bool parseJSON(const QByteArray& body, const StationDelivery& delivery);
    bool parseBinary(const QByteArray& body, const StationDelivery& delivery);
    void emitUplink(const ultr_model& model, const StationDelivery& delivery);

    bool quiet;
};

// Station link (uplink JSON, heartbeat JSON, downlink JSON).
template <> ultr_model JSONMan::fromJson<ultr_model>(const QJsonObject& object);
template <> bs_model JSONMan::fromJson<bs_model>(const QJsonObject& object);
template <> QJsonObject JSONMan::toJson<dltr>(const dltr& dl);

// Devices for the API.
template <> QJsonObject JSONMan::toJson<vantri_dev_model>(const vantri_dev_model& device);
template <> QByteArray JSONMan::toJsonText<vantri_dev_model>(const vantri_dev_model& device);
template <> vantri_dev_model JSONMan::fromJson<vantri_dev_model>(const QJsonObject& object);
template <> void JSONMan::fromJson<vantri_dev_model>(const QJsonObject& object, vantri_dev_model& device);

// Stations for the API.
template <> QJsonObject JSONMan::toJson<bs_model>(const bs_model& station);
template <> void JSONMan::fromJson<bs_model>(const QJsonObject& object, bs_model& station);

// Publisher views, client relations and the server statistics.
template <> QJsonObject JSONMan::toJson<pub_device_model>(const pub_device_model& view);
template <> QJsonObject JSONMan::toJson<pub_bs_model>(const pub_bs_model& view);
template <> QJsonObject JSONMan::toJson<pub_client_dev_model>(const pub_client_dev_model& relation);
template <> pub_client_dev_model JSONMan::fromJson<pub_client_dev_model>(const QJsonObject& object);
template <> QJsonObject JSONMan::toJson<StatData>(const StatData& stats);
