#pragma once
// Which server instance serves a request when several share one network and one store: one
// rule for both APIs. The devices are the instances' own (the engine of the instance whose
// number is the id modulo the count holds each, shard.h); the stations, the clients and the
// store are everyone's.
// - A command on devices ("dl", "send_dl", "prot", "device_write", "deletedevice") is served
//   by the instance that holds them. Any other instance refuses it, naming the instance that
//   serves the device (served_elsewhere), on both roads; so does the serving one for a request
//   that also names another instance's device: a request is done whole by one instance or not
//   at all, never answered for the part one instance holds.
// - Over the broker every instance receives every request, and exactly one answers each: the
//   instance that holds the first device a device command names (instance 0 when it names
//   none, to refuse it), and instance 0 for the writes of what all instances share (stations,
//   clients, messages). The others neither run nor answer it; they learn of a shared change
//   from the instance that wrote it (instance_changes.h). A request carrying "sharded" is
//   answered by the instance it names instead (shard_rule.h). Every other request (reads,
//   statistics, the integration's device parameters) is answered by each instance for its own
//   part, as its envelope's "instance_id" tells.
// Pure functions of the request; safe on any thread.
#include <QJsonDocument>
#include <QString>
#include <optional>
#include <vector>

#include "exceptions.h"
#include "shard.h"

// A command naming a device another instance serves. The client's fault: HTTP answers 421
// (Misdirected Request), the broker as any error, both with the same text.
class served_elsewhere : public MessageException {
public:
    explicit served_elsewhere(const QString& text) : MessageException(text) {}
    ~served_elsewhere() override;
    void raise() const override;
    served_elsewhere* clone() const override;
};

namespace instance_rule {

// The instance whose engine holds device `id`: its number modulo `instances` (the id read
// unsigned, as the engine and the station link read it).
int owner_of(quint32 id, int instances);

// The one instance that answers `msg_type` with `data` (the request's "data", or the request
// itself when it has none) over the broker; none when each instance answers for its own part.
std::optional<int> answering_instance(const QString& msg_type, const QJsonDocument& data, int instances);

// Throws served_elsewhere for the first device `data` names under `msg_type` that `shard` does
// not serve, naming the instance that does. Nothing for a command on no device.
void refuse_devices_served_elsewhere(const QString& msg_type, const QJsonDocument& data, const Shard& shard);

// What a write changes of what every instance holds in its engine besides the file: the
// stations it names (their fields clients set, or that they are gone) and whether the client
// relations. Empty for any other command.
struct shared_change {
    std::vector<quint32> stations;
    bool relations = false;
    bool empty() const { return stations.empty() && !relations; }
};
shared_change change_of(const QString& msg_type, const QJsonDocument& data);
// Whether a write of `msg_type` changes such things: once committed, the other instances are told.
bool tells_other_instances(const QString& msg_type);

} // namespace instance_rule
