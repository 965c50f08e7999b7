#pragma once
// "bs_write": changes the user-settable settings of stored stations (time zone, position,
// address, comment, foreign-access flags). Each element of "bs_array" names a station by
// "bs_id"; its present keys, and only they, change the station as the engine holds it when
// the write's turn comes there (operator_writes.h), so that writes to one station in flight
// together never undo each other; the engine saves it and the device publisher announces it
// as it then stands. A station the caller may not access (refused naming it) or that is not
// stored (no_bs_in_db), like a field over its bound or an element that names no station
// (command_fields.h), refuses the whole request before any element takes effect; so does a
// station a command deleted after this one read it (no_bs_in_db), as the engine finds when it
// takes the write, before the answer: a deleted station never comes back through a write. The
// answer names under "kept" the named fields the station form does not write (write_answer.h).
#include <QJsonDocument>
#include <QString>
#include <memory>

#include "access_rules.h"
#include "command.h"
#include "command_services.h"

class BsWriteApiHandler {
public:
    // `publisher` may be null: the server runs without a device publisher.
    BsWriteApiHandler(std::shared_ptr<pooled_connection> connection, std::shared_ptr<EngineApi> door,
                      std::shared_ptr<rabbit_device_publisher> publisher);
    static std::shared_ptr<BsWriteApiHandler> create(const command_services& s);

    bool filter(const QString&) const { return true; }
    QJsonDocument exec(const model::command& command, const command_access& access);

private:
    std::shared_ptr<pooled_connection> connection;
    std::shared_ptr<EngineApi> door;
    std::shared_ptr<rabbit_device_publisher> publisher;
};
