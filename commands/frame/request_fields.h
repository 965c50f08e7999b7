#pragma once
// The request fields of every command, each with its JSON form and its bound (request_field.h),
// in one table beside the command table. The runner checks a request against its command's
// fields before the handler runs and before storage is asked, on both APIs, and refuses the
// first field over its bound with a MessageException that names it: nothing of the request
// takes effect. The integration commands, whose data is an array of records an outside
// system sends, are checked record by record by their handlers against the same table: a
// record over a bound is left out alone, with a line naming the field.
//
// Every field a command reads is listed, with the forms it is read in; fields without a bound
// are listed too, so that the table shows the whole request. The bounds (request_fields.cpp
// gives them per field):
//   - texts the server keeps, routes by or echoes: the bound of their row (names 64 bytes,
//     keys 256, an address 1024, a comment 4096, a downlink id 128); texts it only compares
//     (filters, switches, look-ups) 4096 bytes, as long as the longest text a row keeps;
//   - API keys: at most 256 keys in one request, each at most 256 bytes (a stored key's bound);
//   - lists a request selects by: at most 30000 different ids (command_params.h); lists of
//     records a request writes: as many; one client's relations: at most 4,000,000 ids;
//   - a device's phy lists: at most as many elements as there are phy channels, each a channel;
//   - numbers a command acts on or keeps: the range their reader reads as themselves (a modem
//     id from -2^31 to 2^32-1, modem_id_field.h; others the signed 32-bit range), so that none
//     is silently read as 0; numbers that only shape a query keep their readers' rules.
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <vector>

#include "request_field.h"

namespace request_fields {

struct command_fields {
    QString msg_type;
    std::vector<field> members; // of a request whose data is an object
    std::vector<field> records; // of each record of a request whose data is an array
};

// Every command's fields, in the command table's order.
const std::vector<command_fields>& table();

// The fields of `msg_type`; null for a name the table does not hold.
const command_fields* of(const QString& msg_type);

// The first fault of `data`'s members against `fields` thrown as MessageException; nothing
// when `fields` is null or `data` is no object (every member is then absent).
void require_within(const command_fields* fields, const QJsonDocument& data);

// The first fault of one record of an array request, or an empty text.
QString record_fault(const command_fields& fields, const QJsonObject& record);

// A downlink id a client names under `key` ("tag_id", "status_id"): absent or null, the
// server makes one; otherwise a non-empty text of at most 128 bytes without control
// characters (an id of another type would be stored as the empty one). The table's field,
// for the one reader of downlink ids (downlink_checks.h).
field downlink_id(const QString& key);

} // namespace request_fields
