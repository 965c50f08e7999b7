#pragma once
// KeyRelations: which API keys reach which devices and stations, and in which role, as the
// engine holds them: read from storage at start, changed by a client write in the same step
// that hands the write to storage, and replaced by a re-read of storage (a repair for what
// another program changed). The live devices and stations carry their own keys (apikeys); this
// book is where a device or station the engine takes up later finds its keys, and where a
// client's change finds the ones its key leaves, so that neither walks every device.
//
// Invariants: per key, the ids are ascending and different; a client write replaces a key's
// role, devices and stations together, as storage replaces the client. Engine thread only.
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <vector>

#include "client_model.h"
#include "signal_payloads.h"

class KeyRelations {
public:
    using Ids = std::vector<quint32>; // ascending, different
    using Keys = QList<QPair<QString, client_model::Role>>;

    // What one client write does to one key: the ids its key leaves, and those it reaches now
    // (all of them, so a changed role reaches the ones it kept).
    struct Change {
        QString key;
        client_model::Role role = client_model::user;
        Ids devices_left, devices;
        Ids stations_left, stations;
    };

    // Storage's whole map of devices (or stations) by key.
    void replaceDevices(const dev_clients_t& relations) { replace(devices_, relations); }
    void replaceStations(const dev_clients_t& relations) { replace(stations_, relations); }

    // A client write, as storage takes it: each key of `devices` replaced whole, its stations
    // being those `stations` names for it (none when it names none). Returns what changed.
    std::vector<Change> apply(const dev_clients_t& devices, const dev_clients_t& stations);

    // The keys that reach one device or station, in key order.
    Keys keysOfDevice(quint32 modem_id) const { return keysOf(devices_, modem_id); }
    Keys keysOfStation(quint32 bs_id) const { return keysOf(stations_, bs_id); }

private:
    using Book = QMap<QString, QPair<client_model::Role, Ids>>;

    static Ids sorted(const QList<quint32>& ids);
    static void replace(Book& book, const dev_clients_t& relations);
    static Keys keysOf(const Book& book, quint32 id);
    // The ids of `before` that `after` does not hold.
    static Ids left(const Ids& before, const Ids& after);

    Book devices_;
    Book stations_;
};
