#pragma once
// What the device publisher sends to outside consumers: a device with its manufacturer text,
// and a station. Both are full copies of the models; their JSON forms (JSONMan::toJson) carry
// only the configuration fields, not the live radio state.
#include <QString>

#include "bs_model.h"
#include "vantri_dev_model.h"

struct pub_device_model : public vantri_dev_model {
    pub_device_model() = default;
    // Every field of the device; the manufacturer is always the network operator's.
    pub_device_model(const vantri_dev_model& device) : vantri_dev_model(device) {}

    QString man_type = QStringLiteral("Zelkor");
};

struct pub_bs_model : public bs_model {
    pub_bs_model() = default;
    pub_bs_model(const bs_model& station) : bs_model(station) {}
};
