#pragma once
// The client relations a "clients" request asks for: per API key the client's role and the
// exact devices and stations it may see, read from "clients_devices" and handed on as the two
// maps the engine, the storage manager and the device publisher take. A later element for
// the same key replaces the earlier one whole; an element without a key creates nothing. A
// key over its bound or holding a control character refuses the whole request before it is
// read (the runner's field check, command_fields.h).
#include <QJsonObject>

#include "signal_payloads.h"

class EngineApi;
class rabbit_device_publisher;

struct client_relations {
    dev_clients_t devices;   // key -> (role, device ids)
    dev_clients_t stations;  // key -> (role, station ids), the same keys
    int without_key = 0;     // elements skipped for an empty or missing key
    int administrators = 0;  // keys given the role "admin"

    static client_relations read(const QJsonObject& data);

    // The engine restarts its reload timer and has storage replace each listed client.
    void postToEngine(EngineApi& engine) const;
    // The publisher announces the relations when its client-relation publishing is on.
    void postPublication(rabbit_device_publisher& publisher) const;
};
