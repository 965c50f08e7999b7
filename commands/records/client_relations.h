#pragma once
// The client relations a "clients" request asks for: per API key the client's role and the
// exact devices and stations it may see, read from "clients_devices" and handed on as the two
// maps the engine, the storage manager and the device publisher take. A later element for
// the same key replaces the earlier one whole. An element that is no object or names no key,
// a key over its bound or holding a control character, refuses the whole request before it
// is read (the runner's field check, command_fields.h).
#include <QJsonObject>

#include "signal_payloads.h"

class EngineApi;
class IDatabase;
class rabbit_device_publisher;

struct client_relations {
    dev_clients_t devices;   // key -> (role, device ids)
    dev_clients_t stations;  // key -> (role, station ids), the same keys
    int administrators = 0;  // keys given the role "admin"

    static client_relations read(const QJsonObject& data);

    // Every device and station named is stored; else no_dev_in_db or no_bs_in_db for the
    // first one that is not, in key order. One storage question per different id.
    void requireStored(IDatabase& storage) const;

    // The engine restarts its reload timer and has storage replace each listed client.
    void postToEngine(EngineApi& engine) const;
    // The publisher announces the relations when its client-relation publishing is on.
    void postPublication(rabbit_device_publisher& publisher) const;
};
