#pragma once
// One field of a command's request as the command declares it (request_fields.h): its key and
// a bound for each JSON form it is read in. A value of a form without a bound is left to its
// reader, which never refuses a field for its JSON type (command_params.h). The bounds:
//   text     at most max_bytes UTF-8 bytes; a name (an id, key or name the server keeps or
//            routes by) holds no control character (client_texts.h)
//   number   from min to max, so that no number is read as anything but itself (a reader
//            reads one it cannot hold as its default)
//   array    at most max_elements elements (an id list: different ids), each one within the
//            element bound: a text bound, a number rule, or the fields of a record; a text
//            read as a comma-separated list keeps it too
//   required (a downlink id) present and not null, the field must be a non-empty text
// A fault names the field, and where it stands ("element 2 of \"bs_array\""), and never quotes
// the value: it may be megabytes. Checking stops at the first fault and reads no more of a
// long text or array than its bound.
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>
#include <vector>

#include "client_texts.h"

namespace request_fields {

struct text_bound {
    int max_bytes = 0;
    client_text::Form form = client_text::Form::free;
};

struct number_bound {
    double min = 0;
    double max = 0;
};

// A rule for the numbers of an array, with what it asks for in a fault ("a phy channel").
struct element_rule {
    bool (*takes)(const QJsonValue& element) = nullptr;
    const char* wanted = "";
};

struct field;

struct array_bound {
    int max_elements = 0;
    bool different_ids = false;                // counts different ids, as an id list is read
    std::optional<text_bound> element_text;    // each element that is a text
    std::optional<element_rule> element;       // each element
    std::vector<field> record;                 // each element is a record with these fields
};

struct field {
    QString key;
    std::optional<text_bound> text;
    std::optional<number_bound> number;
    std::optional<array_bound> array;
    bool required_text = false;
    // A text its reader splits at commas (an api key list): its non-empty pieces keep the
    // array bound as the elements of an array would.
    bool text_is_list = false;
};

// What is wrong with `value` as field `f`, or an empty text; `where` follows the field's name.
QString fault(const field& f, const QJsonValue& value, const QString& where = QString());

// The first fault among the members of `object` that `fields` declare, in their order.
QString fault_in(const QJsonObject& object, const std::vector<field>& fields, const QString& where = QString());

} // namespace request_fields
