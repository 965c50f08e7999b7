#pragma once
// "device_write": changes stored devices' parameters. Each element of "device_array" names
// a device by "modem_id"; its present keys, and only they, change the device as the engine
// holds it when the write's turn comes there (operator_writes.h), so that writes to one
// device in flight together never undo each other; the engine saves it and the device
// publisher announces it as it then stands. A device of another instance refuses the whole
// request naming the instance that serves it (instance_rule.h), before anything. A device
// the caller may not access (refused naming it) or that is not stored (no_dev_in_db), like a
// field over its bound or an element that names no device (command_fields.h), refuses the
// whole request before any element takes effect; so does a device a command deleted after this
// one read it (no_dev_in_db), as the engine finds when it takes the write, before the answer. A
// device another program stored while the server runs is taken up by the engine from the row
// read. The answer names under "kept" the named fields left as the server holds them
// (write_answer.h): the last uplink's time always, the iterators unless the element changes the
// key the device is stored with (but a downlink iterator ahead of the stored one), a mode or phy
// named by the name a read shows for none ("INVALID", "UNKNOWN"), and whatever the device form
// does not write.
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"


class DeviceWriteApiHandler {
public:
    // `publisher` may be null: the server runs without a device publisher.
    DeviceWriteApiHandler(std::shared_ptr<pooled_connection> connection, std::shared_ptr<EngineApi> door,
                          std::shared_ptr<rabbit_device_publisher> publisher);
    static std::shared_ptr<DeviceWriteApiHandler> create(const command_services& s);

    bool filter(const QString& exchange) const;
    QJsonDocument exec(const model::command& command, const command_access& access);

private:
    std::shared_ptr<pooled_connection> connection;
    std::shared_ptr<EngineApi> door;
    std::shared_ptr<rabbit_device_publisher> publisher;
};
