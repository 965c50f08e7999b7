#pragma once
// The fleet the in-process command and HTTP API benchmarks store through the storage plugin:
// devices 1..N, each with a key of its own, a hardware type of seven and three stations that
// heard it, as a device page reads them; and the engine the server would build over what is
// stored, holding every stored device.
#include <QList>
#include <memory>

#include "client_model.h"

class IDatabase;
class VantriMan;
class environment;

namespace benchfleet {

// An administrator's scope, for the benchmark's own reads and writes.
extern const QList<client_model> kAdminScope;

// TARVEX_BENCH_DEVICES, else 100,000.
quint32 deviceCount();
// Devices 1..count in one transaction.
void storeDevices(IDatabase& db, quint32 count);
// The engine holding every device `db` holds (no stations, clients or downlinks), on this thread.
std::shared_ptr<VantriMan> engineOverStorage(IDatabase& db, environment& env);

} // namespace benchfleet
