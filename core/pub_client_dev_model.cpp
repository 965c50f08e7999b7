/*
 * Flattens two role-and-ids pairs into one record, keeping each list's order and any duplicates.
 */
#include "pub_client_dev_model.h"

pub_client_dev_model::pub_client_dev_model(const QString& key, const relation& devices,
                                           const relation& stations)
    : api_key(key)
    , role(devices.first)
    , modem_ids(devices.second)
    , station_ids(stations.second)
{
}
