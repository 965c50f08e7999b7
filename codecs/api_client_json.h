#pragma once
// What the command API publishes to its clients about their devices: an application uplink
// ("ul_app"), a device heartbeat ("ul_hb") and a downlink status change. Pure functions, safe
// in any thread; they never throw. Bodies are JSON objects (keys in ascending order once
// written); a number that is not finite, or a signal value outside 32 bits, is written as null.
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "dlapp_model.h"
#include "hb_model.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

// The "ul_app" message of one assembled application uplink `m` of device `d`. For a
// "MULTIPORT" device the first payload byte names the protocol and is left out of "payload".
QJsonDocument toJson(const ultr_model& m, const vantri_dev_model& d);
// The "ul_hb" message of one device heartbeat `h` of device `d`.
QJsonDocument toJson(const hb_model& h, const vantri_dev_model& d);
// The same two messages as the compact text QJsonDocument::toJson writes for them, byte for
// byte, at a fraction of the cost: the client feed writes one per uplink.
QByteArray toJsonText(const ultr_model& m, const vantri_dev_model& d);
QByteArray toJsonText(const hb_model& h, const vantri_dev_model& d);
// One status change of the downlink `r` of device `d`, as instance `instance_id` reports it.
// "msg_type" (and the result fields) only for the statuses that have a name.
QJsonObject dl_status_json(const dlapp_model& r, const vantri_dev_model& d, int instance_id);

// The protocol each message names, in its body and in its routing key.
QString uplink_protocol(const ultr_model& m, const vantri_dev_model& d);
QString heartbeat_protocol(const vantri_dev_model& d);
QString dl_status_protocol(const dlapp_model& r, const vantri_dev_model& d);

// The measured SNR as if the packet had been sent at 50 bit/s: snr + 10*log10(rate(phy)/50),
// truncated toward zero. A phy without a bit rate adds nothing. Null when the value is not
// finite or does not fit 32 bits.
QJsonValue normalised_snr(float snr, vantri_phy_channel_t phy);
