#pragma once
// One field of a command's request as the command declares it (command_fields.h): its key, the
// JSON forms it is read in, and a bound for each. A value of a form the field does not declare
// is left to its reader, except at a number field, whose value is read as the number written,
// and at a field a write stores (only_its_forms), which refuses it:
//   number   a JSON number: a whole one from min to max, or a finite one (a real number) from
//            min to max when they differ; a text, a boolean, null or a fraction is refused, so
//            that no number is read as anything but itself (a boolean only counts where the
//            field says so, as itself; a text of decimal digits only at an id, by the one id
//            rule of json_read.h)
//   text     at most max_bytes UTF-8 bytes; a name (an id, key or name the server keeps or
//            routes by) holds no control character (client_texts.h)
//   text rule a text within its bound that must also keep a rule of its own: one name of a
//            closed set, a device key, a downlink payload
//   array    at most max_elements elements (an id list: different ids), each one within the
//            element bound: a text bound, a number rule, or the fields of a record (each
//            element an object); a text read as a comma-separated list keeps it too. A list
//            that takes one element in its place (an id list: a single id) refuses every
//            other value, null included: it is never read as no list
//   required a text that, present and not null, must be a non-empty text (a downlink id: the
//            server makes one for an absent one), or that must be so in any case (a
//            client's key, of which no client is made for the empty one); any other field
//            that must be present (the id of a record a write names)
// A fault names the field, and where it stands ("element 2 of \"bs_array\""), and never quotes
// the value: it may be megabytes. Checking stops at the first fault and reads no more of a
// long text or array than its bound.
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "client_texts.h"

namespace request_fields {

struct text_bound {
    int max_bytes = 0;
    client_text::Form form = client_text::Form::free;
};

struct number_bound {
    bool whole = true;     // a whole number from min to max; else a finite number, from min to
                           // max when they differ
    double min = 0;
    double max = 0;
    bool booleans = false; // a JSON boolean counts too, as itself
    bool id_texts = false; // a text counts too when it is an id by codec_json::readUInt32Id
};

// A rule for the elements of an array, with what it asks for in a fault ("a phy channel").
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
    // One element in place of the list stands for a list of that one (an id for a list of
    // ids), as a query gives it; any other value that is no array is refused.
    bool single_element = false;
};

// What is wrong with a text within its bound, said of `subject`; empty when nothing is.
using text_rule = std::function<QString(const QString& subject, const QString& text)>;

struct field {
    QString key;
    std::optional<text_bound> text;
    std::optional<number_bound> number;
    std::optional<array_bound> array;
    text_rule rule = nullptr; // a rule the text keeps besides its bound
    bool required_text = false;
    bool required_present = false; // absent is refused (with required_text: null too)
    // A text its reader splits at commas (an api key list): its keys keep the array bound as
    // the elements of an array would.
    bool text_is_list = false;
    // A value of none of the field's forms is refused, null aside (it reads as the empty text
    // or as no list): a write would store it as something it does not say.
    bool only_its_forms = false;
    // With only_its_forms: null is refused too, where it would read as a name it does not say
    // (a mode, a phy, the empty key that clears a device's key).
    bool null_refused = false;
};

// What is wrong with `value` as field `f`, or an empty text; `where` follows the field's name.
QString fault(const field& f, const QJsonValue& value, const QString& where = QString());

// The first fault among the members of `object` that `fields` declare, in their order.
QString fault_in(const QJsonObject& object, const std::vector<field>& fields, const QString& where = QString());

// A number field's value written in a URL's query, where every value is a text: the JSON
// number it is written as (decimal digits with an optional sign, fraction and exponent), the
// boolean "true" or "false" where the field takes one, or the text itself when it is none of
// them, for the field's bound to refuse.
QJsonValue number_from_query(const number_bound& b, const QString& text);

} // namespace request_fields
