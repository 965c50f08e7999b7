#pragma once
// Names of what the storage worker's writes change, for the Error line that names every change
// still waiting for storage when the server stops: each item by its id (a downlink by its tag,
// a device by its modem id, a station by its id), messages by their count and devices, a
// client relation by its size alone (an API key is a secret). Pure: safe on any thread.
#include <QList>
#include <QString>
#include <vector>

#include "bs_model.h"
#include "save_set.h"
#include "signal_payloads.h"
#include "ultr.h"

namespace held_change_names {

QString ofSets(const std::vector<SaveSet>& sets);
QString ofMessages(const QList<ultr>& messages);
QString ofStations(const QList<bs_model>& statuses);
QString ofDevices(const dev_params_t& devices);
QString ofDownlinks(const dl_status_update_t& statuses);
// `what`: "devices" or "stations".
QString ofDeletions(const QString& what, const dev_list_t& ids);
QString ofClientRelations(const dev_clients_t& devices, const dev_clients_t& stations);

} // namespace held_change_names
