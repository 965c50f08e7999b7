#pragma once
// The named containers that carry shared models between components in queued signals.
// Each name is also its registered meta-type name (see meta_types.h): a signal declared
// with one of these names only queues once that exact name is registered.
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QtGlobal>

#include "bs_model.h"
#include "client_model.h"
#include "dlapp_model.h"
#include "vantri_dev_model.h"

// Devices by modem id.
typedef QMap<quint32, vantri_dev_model> dev_params_t;
// Stations by station id.
typedef QMap<quint32, bs_model> bs_params_t;
// API key -> (the key's role, its related device ids or station ids).
typedef QMap<QString, QPair<client_model::Role, QList<quint32>>> dev_clients_t;
// Device or station ids to delete.
typedef QList<quint32> dev_list_t;
// Downlink status changes, each with a copy of its device.
typedef QList<QPair<dlapp_model, vantri_dev_model>> dl_status_update_t;
