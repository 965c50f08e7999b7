#pragma once
// Registration of the shared models and signal payloads with Qt's meta-type system, under
// the exact names the signals declare: "bs_model", "ultr", "ultr_model", "dlapp_model",
// "vantri_dev_model", "QList<ultr_model>", "QList<EntryType>", "dev_params_t",
// "bs_params_t", "dev_clients_t", "dev_list_t", "dl_status_update_t", "SaveSet".
// "ultr", "StationDelivery" (with ultr) and "bs_model" register themselves at start-up;
// call register_meta_types() before the first queued connection or invocation that carries
// any of the others. It may be called any number of times from any thread. The protocol
// snapshot "vantri_prot_state" belongs to the radio engine, which registers it with its own
// type.
#include <QStringList>

namespace tarvex {

void register_meta_types();

// The names register_meta_types() registers, in the order above.
QStringList registered_meta_type_names();

} // namespace tarvex
