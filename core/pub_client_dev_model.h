#pragma once
// One API key's client relations as sent to outside consumers of device and station
// parameters: the key, its role and the related device and station ids.
#include <QList>
#include <QPair>
#include <QString>
#include <QtGlobal>

#include "client_model.h"

struct pub_client_dev_model {
    using relation = QPair<client_model::Role, QList<quint32>>;

    // Empty key and lists; the role is "user", the least the record can grant.
    pub_client_dev_model() = default;
    // The role comes from the device pair; the station pair gives only its ids.
    pub_client_dev_model(const QString& key, const relation& devices, const relation& stations);

    QString api_key;
    client_model::Role role = client_model::user;
    QList<quint32> modem_ids;
    QList<quint32> station_ids;
};
