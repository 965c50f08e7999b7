#pragma once
// The request fields of a command: a column of its row in the command table
// (command_table.cpp), each field with its JSON forms and their bounds (field_bounds.h), and
// the kinds of field the rows are made of (below). The runner checks a request against its
// row's fields once, before the handler runs and before storage is asked, on both APIs: the
// first field over its bound is refused with a request_refused that names it, and nothing
// of the request takes effect. Of the integration commands, whose data is an array of records
// an outside system sends, each record over a bound (one that is no object, or names no id,
// included) is left out alone, with an Error line naming the field; the handler sees the
// others. Handlers read checked values (command_params.h) and check none of them again.
//
// Every field a command reads is listed, with the forms it is read in; fields without a bound
// are listed too, so that the row shows the whole request. The bounds:
//   - texts the server keeps, routes by or echoes: the bound of their row (names 64 bytes,
//     keys 256, an address 1024, a comment 4096, a downlink id 128); texts it only compares
//     (filters, switches, look-ups) 4096 bytes, as long as the longest text a row keeps;
//   - API keys: at most 256 keys in one request, each at most 256 bytes (a stored key's bound);
//   - lists a request selects by: at most 30000 different ids (command_params.h); lists of
//     records a request writes: as many, each record an object naming its id; one client's
//     relations: at most 4,000,000 ids; each element an id by the one 32-bit id rule
//     (json_read.h); a single id stands for a list of that one, anything else that is no
//     array is refused (null too: a list is never read as "no filter" by mistake);
//   - a device's phy lists: at most as many elements as there are phy channels, each a channel;
//   - every number: a JSON number, whole where its reader keeps whole numbers, within the
//     range its reader reads as itself: a device or station id, a time and a count the server
//     compares unsigned from -2^31 to 2^32-1 (both forms of one 32-bit value), a position in
//     degrees within its range, the others in the signed 32-bit range; a fraction, a text, a
//     boolean or null is refused (an id also comes as a text of decimal digits, as in a list);
//   - the texts and lists a write stores: of their own kind (or null), nothing else;
//   - closed sets (modes, phys, antennas): exactly the names a read shows, a name for no
//     value ("UNKNOWN", "INVALID") where a read shows one; a device key: all its 64
//     hexadecimal digits, or empty to clear it; a downlink payload: hexadecimal digits of
//     whole bytes around at most one placeholder (downlink_payload.h); a flag stored as 0 or
//     1: 0 or 1.
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <vector>

#include "command.h"
#include "field_bounds.h"

namespace request_fields {

// A row's column.
struct command_fields {
    // A rule across several members, for what no single field's bound can say (a name made of
    // several of them): the fault, or an empty text.
    using rule_across = QString (*)(const QJsonObject& data);

    command_fields() = default;
    command_fields(std::vector<field> members_, std::vector<field> records_ = {}, rule_across across_ = nullptr)
        : members(std::move(members_)), records(std::move(records_)), across(across_)
    {
    }

    std::vector<field> members; // of a request whose data is an object
    std::vector<field> records; // of each record of a request whose data is an array
    rule_across across = nullptr;
};

// The request `cmd` as its handler may read it, checked against `fields` (none: unchecked):
// a member over its bound, or a fault across members, thrown as request_refused naming it,
// with its Warning line (log_refused); a record over a bound left out of `cmd.data`, with an
// Error line naming the command, the record's position and the field.
void check(const command_fields* fields, model::command& cmd);

// The line a refused request is logged with, whichever road it came by: its command and the
// fault, never the value.
void log_refused(const QString& msg_type, const QString& fault);

// --- the kinds of field ---

// Any value: a switch or a presence option, a value the reader takes in any form.
field any(const char* key);
// A text the server keeps, echoes or routes by; `form` says whether it is a name.
field text(const char* key, int max_bytes, client_text::Form form = client_text::Form::free);
// A name a row keeps (a type, a protocol, a time zone): 64 bytes.
field name(const char* key);
field name(const char* key, int max_bytes);
// A name of a closed set (a mode, a phy, an antenna): exactly one of `names`, the empty text
// only when it is among them; nothing but a text, not even null.
field one_of(const char* key, const QStringList& names);
// A device key: its 64 hexadecimal digits, or the empty text, which clears it; nothing else.
field device_key(const char* key);
// `f`, which a request must hold: absent is refused, naming it.
field required(field f);
// A text the server only compares.
field compared(const char* key);
// A client's API key as a row keeps it: a name of at most 256 bytes.
field client_key(const char* key);
// The same, which every record must give, not empty: no client is made for the empty key.
field required_client_key(const char* key);
// A whole number in the signed 32-bit range.
field whole(const char* key);
// A whole number from `min` to `max`.
field whole(const char* key, double min, double max);
// A device or station id by the one 32-bit id rule (json_read.h), as in an id list: a whole
// number from -2^31 to 2^32-1, both forms of an id above 2^31-1 naming it, given as a number
// or as a text of decimal digits.
field id(const char* key);
// A time in Unix seconds or a count the server compares unsigned: 32 bits given signed or
// unsigned, as an id is.
field bits32(const char* key);
// A whole number in the signed 32-bit range, or a boolean read as itself.
field whole_or_boolean(const char* key);
// A finite number from `min` to `max` (a position in degrees).
field real(const char* key, double min, double max);
// "api_key": one text of keys joined by commas, or an array of keys.
field api_keys();
// A list a request selects by: ids (or kinds, statuses) by the 32-bit id rule, each given as a
// number or as a text of decimal digits; at most 30000 different ones. One id in place of the
// list is a list of that one.
field ids(const char* key);
// One client's relations: ids, at most 4000000 of them; one id alike.
field relations(const char* key);
// Records a request writes, each an object with `record`'s fields; an array, or null for none.
field records(const char* key, std::vector<field> record);
// A downlink id a client names under `key` ("tag_id", "status_id"): absent or null, the
// server makes one; otherwise a non-empty text of at most 128 bytes without control
// characters (an id of another type would be stored as the empty one).
field downlink_id(const char* key);
// A downlink payload: hexadecimal digits of whole bytes around at most one bracketed
// placeholder (downlink_payload.h).
field payload();
// A flag stored as 0 or 1: one of them.
field flag(const char* key);

// The filters of a device list on a mode or a phy: a name a read shows, or empty for any.
field mode_filter(const char* key);
field phy_filter(const char* key);

// The device fields "device_write" and the integration's device records write, "modem_id"
// required; a text or a list of another kind (a number for a phy name) is refused, as every
// number field refuses one, and so is a name outside its closed set.
std::vector<field> device_record();
// The station fields "bs_write" and the integration's station records write, likewise, "bs_id"
// required; a latitude from -90 to 90, a longitude from -180 to 180.
std::vector<field> station_record();

} // namespace request_fields
