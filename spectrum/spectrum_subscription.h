#pragma once
// What one WebSocket client watches: the station and the four figures it asks of it, read from
// the client's {"subscribe": {...}} message, and the two texts made from them: the spectrum
// request to the station and the "updateSpectrum" push of one frame to the client.
#include "spectrum_frame.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

struct spectrum_subscription {
    // A subscription is a few dozen bytes; anything near this is not one.
    static constexpr int kMaxMessageBytes = 64 * 1024;
    // AMQP caps a routing key at 255 bytes; a longer one would cost the publisher its channel.
    static constexpr int kMaxRoutingKeyBytes = 255;
    // What a station is asked at most: a display's frame rate and four times the 1,024 points
    // of a usual subscription. A station's capture serves every client watching it, so one
    // client must not drive it harder than a spectrum display needs.
    static constexpr quint32 kMaxFps = 25;
    static constexpr quint32 kMaxPoints = 4096;

    QString station; // text form ("bs"); empty when the client named none
    quint32 fps = 1;
    quint32 points = 1;
    quint32 bits = 8;
    quint32 widthkhz = 1;

    // Reads one client text message, through the reader of every request (codec_json::
    // parseRequest). nullopt, with `error` saying why (the reader's refusal, naming the field,
    // for a key given twice), for anything that is not a usable subscription (the caller
    // ignores it and logs the reason).
    static std::optional<spectrum_subscription> fromClientMessage(const QString& text, QString* error);

    // Brings "fps" and "points" into 1..kMaxFps and 1..kMaxPoints; says what it changed
    // ("fps 1000 lowered to 25"), nothing when both were within.
    QStringList keepWithinStationLimits();

    // "station_cmd.<station>", UTF-8.
    QByteArray routingKey() const;
    // Compact JSON with the keys in ascending order: cmd_id, msg_type "spectrum",
    // request "get/<fps>/<points>/<bits>/<widthkhz>", sender.
    QByteArray requestBody(const QString& cmdId, const QString& sender) const;
    // {"updateSpectrum": {...}} for one frame, 5-bit samples unpacked when bits is 5.
    QByteArray push(const spectrum_frame& frame) const;
    // The station as a signed 32-bit number; 0 when its text is no such number.
    int stationId() const;
};
